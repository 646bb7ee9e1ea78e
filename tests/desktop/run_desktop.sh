#!/usr/bin/env bash
# The desktop side on a real X display: Xvfb, a session bus, a notification daemon (dunst) and
# an XEmbed tray host (trayer), the agent against the fake cloud service with a whole site. It
# checks that the tray icon is embedded; that icon and tool tip go idle -> failing (the fake
# service stopped) -> idle (started again) -> syncing, where "Sync now" asks for the next pass at once;
# that the mass-deletion guard's menu entry, when the deletion step holds deletions back,
# applies them at the next pass; that the toasts, read back from the notification daemon, come
# once per change of state and a repeated one replaces the one still shown; then it opens
# "Config", fills and saves the settings form, chooses "Exit" and expects exit code 0.
# Screenshots of the menu, the window and each state (icon with its tool tip) go to OUT_DIR.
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
src=$(cd "$here/../.." && pwd)
# The demo site: its user, this PC's serial and the machine-control files of tools/demo.
user=mika@example.com
password='demo-pass-1'
project="B12 Bypass Nord"
interval=4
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

# --- no tray host yet: one WARNING, the window instead ------------------------------------------
# A first agent of its own (own working folder and lock, no settings, no service) starts before
# the tray host; SIGTERM then ends it as "Exit" does.
mkdir -p "$tmp/alone" "$tmp/alone-home"
for f in logo.png favicon_new.ico AmazonRootCA1.pem; do
  cp "$(dirname "$agent")/$f" "$tmp/alone/" 2>/dev/null || cp "$here/../../data/$f" "$tmp/alone/"
done
(
  cd "$tmp/alone" &&
  exec env HOME="$tmp/alone-home" XDG_CONFIG_HOME="$tmp/alone-home/.config" QT_QPA_PLATFORM=xcb \
    ZARVO_BASE_URL=http://127.0.0.1:9/kuura ZARVO_DATA_ROOT="$tmp/alone-data" ZARVO_HOSTS_FILE="$tmp/alone-hosts" \
    ZARVO_LOCK_FILE="$tmp/alone.lock" ZARVO_SERIAL=ALONE1 \
    "$agent"
) >"$tmp/alone.out" 2>&1 &
alone_pid=$!
pids+=($alone_pid)
alone_window() { xdotool search --onlyvisible --name "^ZARVO Infrakit Sync - " >/dev/null; }
wait_for 20 alone_window || fail "without a tray host the window was not shown ($(cat "$tmp/alone.out"))"
alone_warnings() { grep -ac 'WARNING - No system tray found' "$tmp"/alone/logs/log_*.log 2>/dev/null; }
has_alone_warning() { [ "$(alone_warnings)" -ge 1 ]; }
wait_for 5 has_alone_warning || fail "without a tray host no WARNING was logged"
kill -TERM "$alone_pid"
alone_ended() { ! kill -0 "$alone_pid" 2>/dev/null; }
wait_for 20 alone_ended || fail "SIGTERM did not end the agent"
wait "$alone_pid"
alone_status=$?
[ "$alone_status" -eq 0 ] || fail "after SIGTERM the agent ended with status $alone_status"
[ "$(alone_warnings)" -eq 1 ] || fail "without a tray host $(alone_warnings) WARNINGs, not one"
grep -aq 'Stop requested by the system' "$tmp"/alone/logs/log_*.log || fail "no log line for SIGTERM"
echo "ok: no tray host: one WARNING and the window; SIGTERM ended the agent with status 0"
dunstctl close-all

trayer --edge top --align right --widthtype request --height 32 --transparent false \
  >"$tmp/trayer.out" 2>&1 &
pids+=($!)
wait_for 10 xdotool search --class '^trayer$' || fail "trayer did not start"
tray_hosts=$(xdotool search --class '^trayer$')  # the panel and its inner windows

# --- the fake cloud -----------------------------------------------------------------------
mkdir -p "$tmp/tls" "$tmp/work" "$tmp/data" "$tmp/home" "$tmp/xdg"
cp -r "$src/tools/demo/pc/." "$tmp/data/"
mkdir -p "$tmp/data/current/Baustelle"
# start_fake PORT: the fake service with the demo site on PORT (0: any), the same TLS files
# each time, so the agent's trust holds across a restart.
start_fake() {
  rm -f "$tmp/url.txt"
  "$fake" --port "$1" --seed "$src/tools/demo/site.json" --tls-dir "$tmp/tls" --url-file "$tmp/url.txt" \
    --final-state AVAILABLE --quiet >>"$tmp/fake.out" 2>&1 &
  fake_pid=$!
  pids+=($fake_pid)
  wait_for 10 test -s "$tmp/url.txt" || fail "the fake service did not start: $(cat "$tmp/fake.out")"
}
start_fake 0
base_url=$(head -n1 "$tmp/url.txt")
fake_port=$(sed -n 's|^https://127\.0\.0\.1:\([0-9]*\)/kuura$|\1|p' "$tmp/url.txt")
[ -n "$fake_port" ] || fail "no port in the fake's address $base_url"
control() {  # control METHOD PATH [JSON]: one call of the fake's control API
  curl -sS --fail-with-body --cacert "$tmp/tls/ca.pem" -X "$1" -H 'Content-Type: application/json' \
    ${3:+--data "$3"} "${base_url%/kuura}/_control$2"
}

# --- the agent's working folder -----------------------------------------------------------
agent_dir=$(dirname "$agent")
for f in logo.png favicon_new.ico AmazonRootCA1.pem; do
  cp "$agent_dir/$f" "$tmp/work/" 2>/dev/null || cp "$here/../../data/$f" "$tmp/work/"
done
cp "$tmp/tls/ca.pem" "$tmp/work/amazon_cert.pem"
printf '127.0.0.1 localhost\n' >"$tmp/hosts"
# A settings file as an older version left it, with the password still in the clear.
printf '%s;%s;%s' "$user" "$password" "$interval" >"$tmp/work/config.txt"

(
  cd "$tmp/work" &&
  exec env HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/xdg" QT_QPA_PLATFORM=xcb \
    ZARVO_BASE_URL="$base_url" ZARVO_DATA_ROOT="$tmp/data" ZARVO_HOSTS_FILE="$tmp/hosts" \
    ZARVO_LOCK_FILE="$tmp/agent.lock" ZARVO_SERIAL=DEMO0001 ZARVO_GNSS_PORT=9 \
    "$agent" --debug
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
# entries (version, user) are disabled: one Down lands on "Config", two on "Open project
# folder", three on "Open backup folder", four on "Sync now", five on "Exit" (on "Allow N
# held-back deletions" while it is shown, six on "Exit" then). The driver installs a fresh menu at every pass, which may close an open menu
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

# --- the state on the tray -------------------------------------------------------------------
# The tray logs its tool tip (DEBUG) at every change: "Tray: Vuzire|State: idle|Last pass: ...".
log_file() { ls "$tmp"/work/logs/log_*.log 2>/dev/null | head -n1; }
tray_lines() { grep -a ' - DEBUG - Tray: ' "$(log_file)" 2>/dev/null; }
last_tip() { tray_lines | tail -n1 | sed 's/^.* - DEBUG - Tray: //'; }
# set_mark, then wait_state SECONDS STATE: a tool tip of STATE logged after the mark.
set_mark() { mark=$(tray_lines | wc -l); }
state_since_mark() { tray_lines | tail -n +"$((mark + 1))" | grep -q "|State: $1|"; }
wait_state() { wait_for "$1" state_since_mark "$2"; }

# The badge colour of each state's icon (scripts/make-icons draws them).
declare -A badge=([idle]='#2e9d3a' [syncing]='#1f6fd1' [stopped]='#6d6d6d' [failing]='#d12a1f')
# shown_state: the state whose badge colour covers most of the embedded icon.
shown_state() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$icon")" || return 1
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$tmp/icon.png" 2>/dev/null || return 1
  local best="" best_share=0 share st
  for st in "${!badge[@]}"; do
    share=$(convert "$tmp/icon.png" -alpha off -fuzz 12% -fill black +opaque "${badge[$st]}" \
              -fill white -opaque "${badge[$st]}" -format '%[fx:mean]' info:)
    if awk -v a="$share" -v b="$best_share" 'BEGIN { exit !(a > b) }'; then best=$st; best_share=$share; fi
  done
  echo "$best"
}
icon_shows() { [ "$(shown_state)" = "$1" ]; }
# shoot STATE: the tray corner with the icon's tool tip (the pointer rests on the icon).
shoot() {
  # Qt shows a tool tip after the pointer rests a moment on the icon, following a move into it.
  xdotool mousemove --window "$icon" 6 6
  sleep 0.2
  xdotool mousemove --window "$icon" 9 9
  sleep 1.5
  import -window root -crop 900x150+380+0 +repage "$out/tray-$1.png" 2>/dev/null || true
  xdotool mousemove 10 700
}
# expect_state SECONDS STATE WHAT: the tool tip in the log and the icon on the screen show STATE.
expect_state() {
  wait_state "$1" "$2" || fail "the tray did not turn $2 $3 (last tool tip: $(last_tip))"
  wait_for 5 icon_shows "$2" || fail "the icon does not show $2 $3 (it shows $(shown_state))"
  shoot "$2"
  echo "ok: $2 $3: $(last_tip)"
}

mark=0
expect_state 60 idle "after a pass"
last_tip | grep -q '|Last pass: [0-9-]* [0-9:]*|Next pass: [0-9-]* [0-9:]*|' ||
  fail "the idle tool tip names no last and next pass: $(last_tip)"

# --- the mass-deletion guard ---------------------------------------------------------------------
# Every synced file of the device folder disappears from the cloud. A deletion step with the
# guard holds the local deletions back: the icon turns to its attention (failing) badge, the
# tool tip says so and the menu offers "Allow N held-back deletions" above "Exit" (five Downs);
# choosing it asks for a confirmation that lists the files, and "Yes" lets the next pass
# delete them.
local_project=$tmp/data/current/Baustelle/$project
local_files() { find "$local_project" -type f | wc -l; }
before=$(local_files)
docs=$(control GET /model | jq -r --arg p "$project" '.projects[] | select(.name == $p) | .documents[]
  | select(.folderPath | startswith("/00 ZARVO-PILOT-DATA/mika_DEMO0001")) | .uuid')
[ -n "$docs" ] || fail "the fake's site has no documents in the device folder"
for d in $docs; do control DELETE "/documents/$d" >/dev/null || fail "cannot delete document $d"; done
for _ in 1 2; do
  set_mark
  wait_state 60 idle || fail "no pass after the cloud deletions (last tool tip: $(last_tip))"
done
[ "$(local_files)" -eq "$before" ] ||
  fail "the mass deletion was not held back ($before -> $(local_files) local files)"
fewer_files() { [ "$(local_files)" -lt "$before" ]; }
held_tip() { last_tip | grep -q '|[0-9]* deletions held back: see the menu'; }
wait_for 10 held_tip || fail "the tool tip names no held-back deletions: $(last_tip)"
wait_for 5 icon_shows failing || fail "the icon does not ask for attention (it shows $(shown_state))"
shoot held-back
confirmation() { xdotool search --onlyvisible --name '^Allow held-back deletions$' | head -n1; }
has_confirmation() { [ -n "$(confirmation)" ]; }
menu_choice 5 "$out/tray-menu-guard.png" has_confirmation ||
  fail "\"Allow N held-back deletions\" asked for no confirmation"
box=$(confirmation)
sleep 0.5
import -window "$box" "$out/held-back-confirmation.png" || fail "no screenshot of the confirmation"
# "Yes" sits left of "No" in the box's lower right corner ("No" is the default button).
eval "$(xdotool getwindowgeometry --shell "$box")" || fail "the confirmation has no geometry"
xdotool mousemove --window "$box" $((WIDTH - 137)) $((HEIGHT - 24)) click 1
wait_for 90 fewer_files ||
  fail "the confirmed allowance did not let a pass delete the files ($(local_files) of $before left)"
grep -aq 'Held-back deletions allowed: the next pass applies' "$(log_file)" || fail "no log line for the allowance"
echo "ok: the guard held the deletions back and its menu entry let the next pass apply them"

# --- the service down, and up again ---------------------------------------------------------------
set_mark
kill "$fake_pid" && wait "$fake_pid" 2>/dev/null
expect_state 120 failing "with the service stopped"
last_tip | grep -q '|Last error: [^|]' || fail "the failing tool tip names no error: $(last_tip)"
wait_for 40 has_toast "Cloud service not reachable. The agent keeps trying." ||
  fail "no toast for the unreachable service (seen: $(toasts | tr '\n' ';'))"
set_mark
start_fake "$fake_port"
expect_state 120 idle "with the service started again"
wait_for 10 has_toast "Cloud service reachable again." || fail "no toast for the service reachable again"

# --- "Sync now" during a pass ------------------------------------------------------------------------
# The project listing answers slowly, so that a pass lasts long enough to be caught.
control POST /faults '{"endpoint": "GET /v1/projects", "kind": "delay", "delay": 10, "times": -1}' >/dev/null ||
  fail "cannot slow the fake service down"
set_mark
expect_state 60 syncing "during a pass"
last_tip | grep -q "|Loop: running (Sync now: one more pass after this)|" ||
  fail "the tool tip of a pass does not say what \"Sync now\" does: $(last_tip)"
pass_toast() { has_toast "Sync now: the next pass starts right after the running one."; }
menu_choice 4 "" pass_toast || fail "\"Sync now\" during the pass showed no toast"
# Twice more (reading the toasts back closed the first): the second replaces the first instead
# of stacking.
shown_before=$(dunstctl count displayed)
menu_choice 4 "" true
menu_choice 4 "" true
sleep 1
shown_after=$(dunstctl count displayed)
[ $((shown_after - shown_before)) -eq 1 ] ||
  fail "toasts of one text stack ($shown_before -> $shown_after shown) instead of replacing the one shown"
echo "ok: a repeated toast replaces the one still shown"
# The loop goes on: another pass follows (the unit tests check that it comes without the interval wait).
pass_count() { grep -ac 'INFO - username:' "$(log_file)"; }
passes_before=$(pass_count)
another_pass() { [ "$(pass_count)" -gt "$passes_before" ]; }
wait_for 60 another_pass ||
  fail "no pass followed the one during which \"Sync now\" was chosen"
grep -aq 'No more iteration. The sync has been stopped.' "$(log_file)" && fail "\"Sync now\" during a pass stopped the loop"
has_toast "Wait for the last iteration to complete. Then CLICK 'Sync Now' again." &&
  fail "\"Sync now\" during a pass announced a stop"
echo "ok: \"Sync now\" during a pass asked for the next pass and the loop goes on"
control DELETE /faults >/dev/null

# --- one toast per change of state --------------------------------------------------------------------
count_toast() { toasts | awk -F'|' -v text="$1" '$2 == text || $3 == text' | wc -l; }
for t in "Sync started." "Cloud service not reachable. The agent keeps trying." "Cloud service reachable again."; do
  n=$(count_toast "$t")
  [ "$n" -eq 1 ] || fail "the toast \"$t\" came $n times, not once"
done
echo "ok: one toast per change of state"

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
menu_choice 5 "" agent_ended || fail "the agent did not end after \"Exit\""
wait "$agent_pid"
status=$?
[ "$status" -eq 0 ] || fail "the agent ended with status $status"
has_toast "Exit app." || fail "no toast \"Exit app.\""
# An agent that is gone tells of no stopped sync.
for t in "Synchronisation stopped. Click 'Sync now' to start it again." "Synchronisation finished!"; do
  has_toast "$t" && fail "the toast \"$t\" came from an agent that ended"
done
echo "ok: \"Exit\" ended the agent with status 0, without a toast of a stopped sync"
echo "PASS (screenshots in $out)"
