#!/usr/bin/env bash
# The Windows agent under wine64 on a private X display, against the fake service on loopback:
# one whole pass, the log file's line ends, the icon in Wine's notification area, its menu,
# the log and settings window, and "Exit" chosen from the menu.
#
#   tests/windows/run_agent_wine.sh BUILD_DIR SOURCE_DIR [SCREENSHOT.png]
#
# BUILD_DIR is the Windows build (zarvo-infrakit.exe, fake-infrakit.exe and the Wine prefix
# wine/). The fake service is ZARVO_FAKE_INFRAKIT when set (a Linux build's fake-infrakit),
# else the Windows one under Wine. Exits 77 (skipped) when Xvfb, xdotool, ImageMagick's import
# or wine64 is missing.
set -euo pipefail

build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
screenshot=${3:-}

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
for tool in Xvfb xdotool import; do command -v "$tool" >/dev/null || skip "$tool is missing"; done
[ -x "$wine" ] || skip "wine64 is missing"
[ -f "$build/zarvo-infrakit.exe" ] || fail "no $build/zarvo-infrakit.exe (scripts/build-windows build)"

tmp=$(mktemp -d)
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$status" -ne 0 ]; then
    echo "--- agent output"; tail -n 20 "$tmp/agent.out" 2>/dev/null || true
    for f in "$tmp"/work/logs/*.log; do [ -f "$f" ] && { echo "--- agent log"; tail -n 30 "$f"; }; done
    echo "--- fake service"; tail -n 20 "$tmp/fake.out" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# wait_for SECONDS COMMAND...: true as soon as the command succeeds.
wait_for() {
  local until=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$until" ]; do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}

# The Windows form of a path of this machine (Wine's drive Z: is the root folder).
winpath() { echo "Z:${1//\//\\}"; }

export WINEPREFIX=$build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || "$wine" wineboot -i >/dev/null 2>&1 || true

# --- a private X display --------------------------------------------------------------------
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$tmp/xvfb.out" 2>&1 &
pids+=($!)
exec 3>&-
wait_for 10 test -s "$tmp/display" || fail "Xvfb did not start: $(cat "$tmp/xvfb.out")"
export DISPLAY=:$(head -n1 "$tmp/display")

# --- the fake service with the demo site ----------------------------------------------------
mkdir -p "$tmp/tls" "$tmp/data/current/Baustelle" "$tmp/work" "$tmp/run"
cp -r "$src/tools/demo/pc/." "$tmp/data/"
if [ -n "${ZARVO_FAKE_INFRAKIT:-}" ]; then
  "$ZARVO_FAKE_INFRAKIT" --port 0 --seed "$src/tools/demo/site.json" --tls-dir "$tmp/tls" \
    --url-file "$tmp/url.txt" --final-state AVAILABLE --quiet >"$tmp/fake.out" 2>&1 &
else
  "$wine" "$build/fake-infrakit.exe" --port 0 --seed "$(winpath "$src/tools/demo/site.json")" \
    --tls-dir "$(winpath "$tmp/tls")" --url-file "$(winpath "$tmp/url.txt")" --final-state AVAILABLE --quiet \
    >"$tmp/fake.out" 2>&1 &
fi
pids+=($!)
wait_for 60 test -s "$tmp/url.txt" || fail "the fake service did not start"
base_url=$(head -n1 "$tmp/url.txt" | tr -d '\r')

# --- the agent in a working folder of its own -----------------------------------------------
cp "$build/zarvo-infrakit.exe" "$tmp/work/"
cp "$src/data/logo.png" "$src/data/favicon_new.ico" "$src/data/AmazonRootCA1.pem" "$tmp/work/"
printf 'mika@example.com;demo-pass-1;3600' >"$tmp/work/config.txt"
printf '127.0.0.1 localhost\r\n' >"$tmp/hosts"
(
  cd "$tmp/work" &&
  exec env ZARVO_BASE_URL="$base_url" ZARVO_CA_BUNDLE="$(winpath "$tmp/tls/ca.pem")" \
    ZARVO_DATA_ROOT="$(winpath "$tmp/data")" ZARVO_SERIAL=DEMO0001 ZARVO_GNSS_PORT=9 \
    ZARVO_HOSTS_FILE="$(winpath "$tmp/hosts")" ZARVO_LOCK_FILE="$(winpath "$tmp/run/agent.lock")" \
    "$wine" ./zarvo-infrakit.exe
) >"$tmp/agent.out" 2>&1 &
agent=$!
pids+=($agent)

log_has() { grep -qF -- "$1" "$tmp"/work/logs/log_*.log 2>/dev/null; }
wait_for 180 log_has " - INFO - end of sync" || fail "no pass completed"
[ -d "$tmp/data/current/Baustelle/B12 Bypass Nord" ] || fail "the pass did not lay out the project folder"
echo "ok: one whole pass"

log=$(ls "$tmp"/work/logs/log_*.log)
lines=$(wc -l <"$log")
crlf=$(grep -c $'\r$' "$log" || true)
[ "$lines" -gt 0 ] && [ "$crlf" -eq "$lines" ] || fail "$((lines - crlf)) of $lines log lines do not end in CR LF"
echo "ok: all $lines lines of the log file end in CR LF"

# --- the icon, its menu and the window ------------------------------------------------------
# Without a notification area on the display, Wine shows the icons in a window of its own.
tray_window() { xdotool search --name '^Wine System Tray$' 2>/dev/null | head -n1; }
wait_for 30 test -n "$(tray_window)" || fail "no notification area window of Wine"
eval "$(xdotool getwindowgeometry --shell "$(tray_window)")"
icon_x=$((X + 8)) icon_y=$((Y + 10))

# open_menu: a right click on the (first) icon, then the popup menu's geometry in MX, MY, MW,
# MH: the visible window without a name that appeared at the pointer.
open_menu() {
  xdotool mousemove "$icon_x" "$icon_y" click 3
  local id
  for _ in $(seq 1 20); do
    sleep 0.5
    for id in $(xdotool search --onlyvisible --name '' 2>/dev/null); do
      [ -z "$(xdotool getwindowname "$id" 2>/dev/null)" ] || continue
      eval "$(xdotool getwindowgeometry --shell "$id")"
      if [ "$X" -ge "$((icon_x - 4))" ] && [ "$X" -le "$((icon_x + 4))" ] && [ "$HEIGHT" -lt 400 ]; then
        MX=$X MY=$Y MW=$WIDTH MH=$HEIGHT
        return 0
      fi
    done
  done
  return 1
}
# choose INDEX: clicks entry INDEX (from 0) of the open menu of the driver's five entries, all
# of one height within a border of 3 pixels.
choose() {
  local y=$((MY + 3 + (2 * $1 + 1) * (MH - 6) / 10))
  xdotool mousemove "$((MX + MW / 3))" "$y" click 1
}

open_menu || fail "a click on the icon opened no menu"
choose 2  # Config
window_of() { xdotool search --name "^ZARVO Infrakit Sync - " 2>/dev/null | head -n1; }
wait_for 15 test -n "$(window_of)" || fail "\"Config\" did not open the log and settings window"
xdotool windowmove "$(window_of)" 240 160
echo "ok: the icon's menu opened the log and settings window"

open_menu || fail "a second click on the icon opened no menu"
if [ -n "$screenshot" ]; then
  import -window root "$screenshot"
  echo "ok: screenshot in $screenshot"
fi
choose 4  # Exit

status=""
for _ in $(seq 1 40); do
  if ! kill -0 "$agent" 2>/dev/null; then
    wait "$agent" && status=0 || status=$?
    break
  fi
  sleep 0.5
done
[ -n "$status" ] || fail "\"Exit\" did not end the agent within 20 s"
[ "$status" -eq 0 ] || fail "the agent ended with status $status after \"Exit\""
echo "ok: \"Exit\" from the menu ended the agent with status 0"
