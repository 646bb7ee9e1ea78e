#!/usr/bin/env bash
# The desktop side on a real X display: Xvfb, a session bus, a notification daemon (dunst) and
# an XEmbed tray host (trayer), the agent against the fake cloud service. It checks that the
# tray icon is embedded, opens the menu and chooses "Config", fills and saves the settings form,
# reads the toasts back from the notification daemon, chooses "Exit" and expects exit code 0.
# Screenshots of the menu and the window go to OUT_DIR.
#
#   run_desktop.sh AGENT FAKE_SERVICE OUT_DIR
#
# Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb on this machine).
set -uo pipefail

agent=${1:?usage: run_desktop.sh AGENT FAKE_SERVICE OUT_DIR}
fake=${2:?usage: run_desktop.sh AGENT FAKE_SERVICE OUT_DIR}
out=${3:?usage: run_desktop.sh AGENT FAKE_SERVICE OUT_DIR}
here=$(cd "$(dirname "$0")" && pwd)
agent=$(realpath "$agent") && fake=$(realpath "$fake") || exit 1
mkdir -p "$out" && out=$(realpath "$out") || exit 1

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "SKIP: Xvfb is not installed (scripts/setup installs it)"
  exit 77
fi
for tool in dbus-run-session dbus-send dbus-update-activation-environment dunst dunstctl trayer \
            xdotool xwininfo import jq; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is missing (run scripts/setup)"; exit 1; }
done

# Everything below runs inside its own session bus, so the daemons it starts are private.
if [ -z "${ZARVO_DESKTOP_BUS:-}" ]; then
  ZARVO_DESKTOP_BUS=1 exec dbus-run-session -- bash "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
fi

version=1.1.0.18.6
title="ZARVO Infrakit Sync - $version"
user=max@example.com
password='pw-Secret 1'
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zarvo-desktop.XXXXXX")
mkdir -p "$out"
pids=()

cleanup() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  [ -n "${DISPLAY:-}" ] && import -window root "$out/failure.png" 2>/dev/null
  if [ -f "$tmp/agent.out" ]; then
    echo "--- agent output"; tail -n 40 "$tmp/agent.out"
  fi
  if compgen -G "$tmp/work/logs/*.log" >/dev/null; then
    echo "--- agent log"; tail -n 40 "$tmp"/work/logs/*.log
  fi
  exit 1
}

# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds.
wait_for() {
  local limit=$(( $1 * 10 )); shift
  for ((n = 0; n < limit; n++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# --- X display, notification daemon, tray host -----------------------------------------------
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display.txt" 2>"$tmp/xvfb.err" &
pids+=($!)
wait_for 10 test -s "$tmp/display.txt" || fail "Xvfb did not start: $(cat "$tmp/xvfb.err")"
export DISPLAY=":$(head -n1 "$tmp/display.txt")"
dbus-update-activation-environment DISPLAY

bus_has_notifications() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications | grep -q 'boolean true'
}
# Toasts stay in the daemon until closed; a long timeout keeps them from expiring unseen.
mkdir -p "$tmp/dunst"
printf '[global]\n    font = Monospace 9\n[urgency_normal]\n    timeout = 60\n' >"$tmp/dunst/dunstrc"
dunst -config "$tmp/dunst/dunstrc" >"$tmp/dunst.out" 2>&1 &
pids+=($!)
wait_for 10 bus_has_notifications || fail "dunst did not take the notification bus name"

trayer --edge top --align right --widthtype request --height 32 --transparent false \
  >"$tmp/trayer.out" 2>&1 &
pids+=($!)
wait_for 10 xdotool search --class '^trayer$' || fail "trayer did not start"
tray_hosts=$(xdotool search --class '^trayer$')  # the panel and its inner windows

# --- the fake cloud -----------------------------------------------------------------------
mkdir -p "$tmp/tls" "$tmp/work" "$tmp/data/current/Baustelle" "$tmp/home" "$tmp/xdg"
cat >"$tmp/site.json" <<EOF
{"users": [{"username": "$user", "password": "$password"}], "projects": []}
EOF
"$fake" --port 0 --seed "$tmp/site.json" --tls-dir "$tmp/tls" --url-file "$tmp/url.txt" --quiet \
  >"$tmp/fake.out" 2>&1 &
pids+=($!)
wait_for 10 test -s "$tmp/url.txt" || fail "the fake service did not start: $(cat "$tmp/fake.out")"
base_url=$(head -n1 "$tmp/url.txt")

# --- the agent's working folder -----------------------------------------------------------
agent_dir=$(dirname "$agent")
for f in logo.png favicon_new.ico AmazonRootCA1.pem; do
  cp "$agent_dir/$f" "$tmp/work/" 2>/dev/null || cp "$here/../../data/$f" "$tmp/work/"
done
cp "$tmp/tls/ca.pem" "$tmp/work/amazon_cert.pem"
printf '127.0.0.1 localhost\n' >"$tmp/hosts"
# A settings file as an older version left it, with the password still in the clear.
printf '%s;%s;%s' "$user" "$password" 600 >"$tmp/work/config.txt"

(
  cd "$tmp/work" &&
  exec env HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/xdg" QT_QPA_PLATFORM=xcb \
    ZARVO_BASE_URL="$base_url" ZARVO_DATA_ROOT="$tmp/data" ZARVO_HOSTS_FILE="$tmp/hosts" \
    ZARVO_LOCK_FILE="$tmp/agent.lock" ZARVO_SERIAL=DESKTOP1 \
    "$agent"
) >"$tmp/agent.out" 2>&1 &
agent_pid=$!
pids+=($agent_pid)

# --- the tray icon ------------------------------------------------------------------------
agent_windows() { xdotool search --onlyvisible --class '^zarvo-infrakit$' 2>/dev/null | sort; }
has_agent_window() { [ -n "$(agent_windows)" ]; }
wait_for 20 has_agent_window || fail "the agent showed no tray icon"
icon=$(agent_windows | head -n1)

# Embedded: a window of trayer is among the icon window's ancestors.
embedded_in_tray_host() {
  local w=$1 parent
  for _ in 1 2 3 4 5 6 7 8; do
    parent=$(timeout 5 xwininfo -id "$w" -tree | sed -n 's/^ *Parent window id: \(0x[0-9a-f]*\).*/\1/p')
    # 0x0 is above the root window (and xwininfo -id 0 would wait for a mouse click).
    [ -z "$parent" ] || [ $((parent)) -eq 0 ] && return 1
    grep -qx "$((parent))" <<<"$tray_hosts" && return 0
    w=$parent
  done
  return 1
}
wait_for 10 embedded_in_tray_host "$icon" || fail "the tray icon is not embedded in the tray host"
echo "ok: tray icon $icon embedded in the tray host"

# open_menu: right-clicks the icon and prints the id of the menu window that opens.
open_menu() {
  local before menu
  before=$(agent_windows)
  xdotool mousemove --window "$icon" 8 8 click 3
  for _ in $(seq 50); do
    menu=$(comm -13 <(echo "$before") <(agent_windows) | head -n1)
    [ -n "$menu" ] && { echo "$menu"; return 0; }
    sleep 0.1
  done
  return 1
}

# menu_choice DOWNS SHOT DONE...: opens the menu, saves a screenshot to SHOT (unless empty),
# walks DOWNS entries down and presses Return, then waits until DONE succeeds. The first two
# entries (version, user) are disabled: one Down lands on "Config", two on "Sync now", three
# on "Exit". The driver installs a fresh menu at every pass, which may close an open menu
# under the pointer; then the choice is made again.
menu_choice() {
  local downs=$1 shot=$2; shift 2
  for attempt in 1 2 3 4; do
    if open_menu >/dev/null; then
      sleep 0.3
      # The panel and the menu sit in the top right corner of the 1280x800 screen.
      [ -n "$shot" ] && import -window root -crop 440x140+840+0 +repage "$shot"
      for ((k = 0; k < downs; k++)); do xdotool key --clearmodifiers Down; sleep 0.05; done
      xdotool key --clearmodifiers Return
      wait_for 10 "$@" && return 0
    fi
    echo "note: menu choice attempt $attempt did not take effect, again"
    xdotool key Escape
    sleep 0.5
  done
  return 1
}

# The toasts the daemon has shown, as "appname|summary|body" lines.
toasts() {
  dunstctl close-all
  dunstctl history | jq -r '.data[][] | "\(.appname.data)|\(.summary.data)|\(.body.data)"'
}
# A toast of the agent whose text line (the summary, or the body under a summary) is $1.
has_toast() {
  toasts | awk -F'|' -v app="ZARVO-Infrakit - $version" -v text="$1" \
    '$1 == app && ($2 == text || $3 == text) { found = 1 } END { exit !found }'
}

wait_for 30 has_toast "Sync started." || fail "no toast \"Sync started.\" (seen: $(toasts | tr '\n' ';'))"
echo "ok: toast \"Sync started.\""

# --- "Config" -----------------------------------------------------------------------------
# The menu's "User: " entry follows the settings once a pass has rebuilt it; give it a moment.
sleep 1
window_shown() { xdotool search --onlyvisible --name "^$title\$"; }
menu_choice 1 "$out/tray-menu.png" window_shown || fail "\"Config\" showed no window titled \"$title\""
window=$(xdotool search --onlyvisible --name "^$title\$" | head -n1)
echo "ok: window \"$title\" shown"

# The form: the user name entry has the focus, Tab walks password, interval, "Save config".
xdotool windowfocus --sync "$window" 2>/dev/null || true
sleep 0.3
type_field() {
  xdotool key --clearmodifiers ctrl+a BackSpace
  xdotool type --delay 20 -- "$1"
}
type_field "$user";  xdotool key Tab
type_field "$password"; xdotool key Tab
type_field 900; xdotool key Tab
sleep 0.5
import -window "$window" "$out/window.png" || fail "no screenshot of the window"
xdotool key space
wait_for 10 has_toast "Saved!" || fail "no toast \"Saved!\" (seen: $(toasts | tr '\n' ';'))"
echo "ok: toast \"Saved!\""

saved=$(cat "$tmp/work/config.txt")
IFS=';' read -r f_user f_password f_interval f_rest <<<"$saved"
[ "$f_user" = "$user" ] || fail "config.txt user is \"$f_user\""
[ "$f_interval" = 900 ] || fail "config.txt interval is \"$f_interval\""
[ -z "$f_rest" ] || fail "config.txt has more than three fields"
case $f_password in enc1:*) ;; *) fail "the password is not stored in protected form" ;; esac
grep -qF -- "$password" "$tmp/work/config.txt" && fail "config.txt holds the password in the clear"
echo "ok: config.txt saved with the password protected"

# --- "Exit" -------------------------------------------------------------------------------
agent_ended() { ! kill -0 "$agent_pid" 2>/dev/null; }
# The orderly exit pauses 3 s for its toast before the process ends.
menu_choice 3 "" agent_ended || fail "the agent did not end after \"Exit\""
wait "$agent_pid"
status=$?
[ "$status" -eq 0 ] || fail "the agent ended with status $status"
has_toast "Exit app." || fail "no toast \"Exit app.\""
echo "ok: \"Exit\" ended the agent with status 0"
echo "PASS (screenshots in $out)"
