#!/usr/bin/env bash
# A private desktop for one scenario: Xvfb, a session bus, a notification daemon (dunst) and an
# XEmbed tray host (trayer), and the two things a scenario does with it: choose an entry of the
# agent's tray menu, and read back the toasts.
#
#   desktop.sh start DIR           runs the desktop until it gets SIGTERM; writes DIR/desktop.env
#                                  (DISPLAY=..., DBUS_SESSION_BUS_ADDRESS=...) once it is ready
#   desktop.sh choose DIR LABEL    right-clicks the agent's tray icon and chooses LABEL
#                                  ("Config", "Sync now" or "Exit")
#   desktop.sh toasts DIR          prints the summary of every toast shown so far, one a line
#
# Exit status: 0 done, 1 failed (with a message on standard error).
set -uo pipefail

cmd=${1:?usage: desktop.sh start|choose|toasts DIR [LABEL]}
dir=${2:?usage: desktop.sh start|choose|toasts DIR [LABEL]}

# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds.
wait_for() {
  local limit=$(( $1 * 10 )); shift
  for ((n = 0; n < limit; n++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

load_env() {
  [ -s "$dir/desktop.env" ] || { echo "desktop.sh: no desktop in $dir" >&2; exit 1; }
  set -a
  . "$dir/desktop.env"
  set +a
}

case $cmd in
start)
  if [ -z "${ZARVO_SCENARIO_BUS:-}" ]; then
    ZARVO_SCENARIO_BUS=1 exec dbus-run-session -- bash "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
  fi
  pids=()
  stop() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
    wait 2>/dev/null
    exit 0
  }
  trap stop TERM INT
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display.txt" 2>"$dir/xvfb.err" &
  pids+=($!)
  wait_for 10 test -s "$dir/display.txt" || { echo "Xvfb did not start: $(cat "$dir/xvfb.err")" >&2; stop; }
  export DISPLAY=":$(head -n1 "$dir/display.txt")"
  dbus-update-activation-environment DISPLAY
  bus_has_notifications() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications | grep -q 'boolean true'
  }
  # Toasts stay in the daemon until closed; a long timeout keeps them from expiring unseen.
  mkdir -p "$dir/dunst"
  printf '[global]\n    font = Monospace 9\n[urgency_normal]\n    timeout = 120\n' >"$dir/dunst/dunstrc"
  dunst -config "$dir/dunst/dunstrc" >"$dir/dunst.out" 2>&1 &
  pids+=($!)
  wait_for 10 bus_has_notifications || echo "desktop.sh: dunst did not take the notification bus name" >&2
  # The tray host must run before the agent starts, or the agent sees no tray.
  trayer --edge top --align right --widthtype request --height 32 --transparent false >"$dir/trayer.out" 2>&1 &
  pids+=($!)
  wait_for 10 xdotool search --class '^trayer$' || echo "desktop.sh: trayer did not start" >&2
  printf 'DISPLAY=%s\nDBUS_SESSION_BUS_ADDRESS=%s\n' "$DISPLAY" "$DBUS_SESSION_BUS_ADDRESS" >"$dir/desktop.env.tmp"
  mv "$dir/desktop.env.tmp" "$dir/desktop.env"
  while :; do sleep 1 & wait $!; done
  ;;

choose)
  label=${3:?usage: desktop.sh choose DIR LABEL}
  load_env
  # The first two entries (version, user) are disabled, so keyboard navigation starts below them;
  # "Open project folder" and "Open backup folder" follow "Config" (no case here holds
  # deletions back, whose entry would sit above "Exit").
  case $label in
    Config) downs=1 ;;
    "Sync now") downs=4 ;;
    Exit) downs=5 ;;
    *) echo "desktop.sh: no menu entry \"$label\"" >&2; exit 1 ;;
  esac
  agent_windows() { xdotool search --onlyvisible --class '^zarvo-infrakit$' 2>/dev/null | sort; }
  has_agent_window() { [ -n "$(agent_windows)" ]; }
  wait_for 20 has_agent_window || { echo "desktop.sh: the agent shows no tray icon" >&2; exit 1; }
  icon=$(agent_windows | head -n1)
  for attempt in 1 2 3 4; do
    before=$(agent_windows)
    xdotool mousemove --window "$icon" 8 8 click 3
    menu=""
    for _ in $(seq 30); do
      menu=$(comm -13 <(echo "$before") <(agent_windows) | head -n1)
      [ -n "$menu" ] && break
      sleep 0.1
    done
    if [ -n "$menu" ]; then
      sleep 0.2
      for ((k = 0; k < downs; k++)); do xdotool key --clearmodifiers Down; sleep 0.05; done
      xdotool key --clearmodifiers Return
      exit 0
    fi
    xdotool key Escape
    sleep 0.3
  done
  echo "desktop.sh: the tray menu did not open" >&2
  exit 1
  ;;

toasts)
  load_env
  dunstctl close-all
  dunstctl history | jq -r '.data[][] | .summary.data, .body.data | select(. != "")'
  ;;

*)
  echo "desktop.sh: unknown command $cmd" >&2
  exit 1
  ;;
esac
