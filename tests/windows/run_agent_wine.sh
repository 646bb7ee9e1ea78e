#!/usr/bin/env bash
# The Windows agent under wine64 on a private X display, against the fake service on loopback:
# one whole pass, the log file's line ends, the icon in Wine's notification area, its menu,
# the log and settings window, the interval saved from it with a balloon, deletions held back
# and then allowed from the menu, and "Exit" chosen from the menu.
#
#   tests/windows/run_agent_wine.sh BUILD_DIR SOURCE_DIR [SCREENSHOT.png]
#
# BUILD_DIR is the Windows build (zarvo-infrakit.exe, fake-infrakit.exe and the Wine prefix
# wine/). The fake service is ZARVO_FAKE_INFRAKIT when set (a Linux build's fake-infrakit),
# else the Windows one under Wine. Exits 77 (skipped) when Xvfb, xdotool, ImageMagick's import,
# curl, jq or wine64 is missing.
set -euo pipefail

build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
screenshot=${3:-}

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

. "$(dirname "$0")/wine_lane.sh"
for tool in Xvfb xdotool import curl jq; do command -v "$tool" >/dev/null || skip "$tool is missing"; done
[ -x "$wine" ] || skip "wine64 is missing"
[ -f "$build/zarvo-infrakit.exe" ] || fail "no $build/zarvo-infrakit.exe (scripts/build-windows build)"
add_root_cert=$build/tests/windows/add_root_cert.exe
[ -f "$add_root_cert" ] || fail "no $add_root_cert (scripts/build-windows build)"

tmp=$(mktemp -d)
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "${wineserver:-}" ]; then stop_wine; fi
  if [ "$status" -ne 0 ]; then
    for w in work untrusted; do
      [ -f "$tmp/$w/agent.out" ] && { echo "--- agent output ($w)"; tail -n 20 "$tmp/$w/agent.out"; }
      for f in "$tmp/$w"/logs/*.log; do [ -f "$f" ] && { echo "--- agent log ($w)"; tail -n 30 "$f"; }; done
    done
    echo "--- fake service"; tail -n 20 "$tmp/fake.out" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

export WINEPREFIX=$build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# (add_root_cert.exe puts the fake service's CA into the prefix's ROOT store)

# --- a private X display --------------------------------------------------------------------
start_display

# Wine's desktop belongs to one explorer.exe per Wine server, started with the display of
# the first process that needed it (wineboot, or a program of a test run just before), and
# it stays while the server lingers after its last program; on another display or none the
# agent cannot make a window. So this run has a server of its own, on this display, ended
# again at the end.
stop_wine() {
  if [ -n "${ca_in_store:-}" ]; then
    clean_wine "$wine" "$add_root_cert" --remove "$(winpath "$tmp/tls/ca.pem")" || echo "could not take the test CA out of the store"
    ca_in_store=""
  fi
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
}
stop_wine
[ -d "$WINEPREFIX" ] || clean_wine "$wine" wineboot -i >/dev/null 2>&1 || true

# --- the fake service with the demo site ----------------------------------------------------
mkdir -p "$tmp/data/current/Baustelle" "$tmp/work" "$tmp/run"
cp -r "$src/tools/demo/pc/." "$tmp/data/"
start_fake_service "$build" "$src"

# --- the agent in a working folder of its own -----------------------------------------------
cp "$build/zarvo-infrakit.exe" "$tmp/work/"
cp "$src/data/logo.png" "$src/data/favicon_new.ico" "$src/data/AmazonRootCA1.pem" "$tmp/work/"
printf 'mika@example.com;demo-pass-1;3600' >"$tmp/work/config.txt"
printf '127.0.0.1 localhost\r\n' >"$tmp/hosts"
# start_agent FOLDER: the agent in its working folder FOLDER, in the background ($agent).
start_agent() {
  (
    cd "$1" &&
    exec env -i ZARVO_BASE_URL="$base_url" ZARVO_DATA_ROOT="$(winpath "$tmp/data")" ZARVO_SERIAL=DEMO0001 \
      ZARVO_GNSS_PORT=9 ZARVO_HOSTS_FILE="$(winpath "$tmp/hosts")" ZARVO_LOCK_FILE="$(winpath "$1/agent.lock")" \
      WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" PATH=/usr/local/bin:/usr/bin:/bin \
      LANG=C.UTF-8 DISPLAY="$DISPLAY" "$wine" ./zarvo-infrakit.exe
  ) >"$1/agent.out" 2>&1 &
  agent=$!
  pids+=($agent)
}

mkdir -p "$tmp/untrusted"
cp -r "$tmp/work/." "$tmp/untrusted/"
clean_wine "$wine" "$add_root_cert" "$(winpath "$tmp/tls/ca.pem")" || fail "add_root_cert could not put the test CA into the store"
ca_in_store=yes
start_agent "$tmp/work"

log_has() { grep -qF -- "$1" "$tmp"/work/logs/log_*.log 2>/dev/null; }
wait_for 180 log_has " - INFO - end of sync" || fail "no pass completed"
log_has " - INFO - windows-root-store OK" || fail "the agent did not take the Windows root store"
! log_has "The CA bundle could not be built" || fail "the CA bundle could not be built"
# Both kinds of trust at work: the blocking calls (sign-in) and the phases' pools (downloads,
# uploads), with the test CA in the store alone.
log_has " - INFO - Upload done successfully: " || fail "the first pass uploaded nothing"
[ -f "$tmp/data/current/Baustelle/B12 Bypass Nord/Erdbau/Bodenklassen.pdf" ] || fail "the first pass downloaded nothing"
[ -d "$tmp/data/current/Baustelle/B12 Bypass Nord" ] || fail "the pass did not lay out the project folder"
echo "ok: one whole pass, signed in, with downloads and uploads, trusting the Windows root store"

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
# MH: the agent's visible window without a name that appeared at the pointer (the icon's tool
# tip is one of Wine's explorer, and may stand there too).
open_menu() {
  xdotool mousemove "$icon_x" "$icon_y" click 3
  local id
  for _ in $(seq 1 20); do
    sleep 0.5
    for id in $(xdotool search --onlyvisible --class '^zarvo-infrakit\.exe$' 2>/dev/null); do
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
# entries: how many entries the open menu has, all of one height within a border of 3 pixels
# (entry_height: taken from the first menu, which has the driver's five).
entries() { echo $(((MH - 6 + entry_height / 2) / entry_height)); }
# choose INDEX: clicks entry INDEX (from 0) of the open menu.
choose() {
  local n
  n=$(entries)
  xdotool mousemove "$((MX + MW / 3))" "$((MY + 3 + (2 * $1 + 1) * (MH - 6) / (2 * n)))" click 1
}

open_menu || fail "a click on the icon opened no menu"
entry_height=$(((MH - 6) / 5))
choose 2  # Config
window_of() { xdotool search --name "^ZARVO Infrakit Sync - " 2>/dev/null | head -n1; }
wait_for 15 test -n "$(window_of)" || fail "\"Config\" did not open the log and settings window"
xdotool windowmove "$(window_of)" 240 160
echo "ok: the icon's menu opened the log and settings window"

# --- saving from the window, and its balloon -------------------------------------------------
# Wine shows a balloon as a window of its explorer without a name, made anew for each one; so
# is the icon's tool tip, which shows only while the pointer rests on the icon.
balloons() {
  local id
  for id in $(xdotool search --onlyvisible --class '^explorer\.exe$' 2>/dev/null); do
    [ -n "$(xdotool getwindowname "$id" 2>/dev/null)" ] || echo "$id"
  done | sort
}
before=$(balloons)
new_balloon() { [ -n "$(comm -13 <(echo "$before") <(balloons))" ]; }
# The window opens with the focus in the user name; Tab moves it on to the interval with its
# text selected, the new value replaces it, and Enter saves.
xdotool windowfocus --sync "$(window_of)"
sleep 1
xdotool key --delay 200 Tab Tab
xdotool type --delay 100 1800
xdotool key Return
saved() { grep -q ';1800$' "$tmp/work/config.txt" 2>/dev/null; }
wait_for 15 saved || fail "Enter in the window did not save the interval: $(cat "$tmp/work/config.txt")"
# (the file ends without a line end: read reports its end)
IFS=";" read -r saved_user saved_password saved_interval <"$tmp/work/config.txt" || true
[ "$saved_user" = mika@example.com ] || fail "the saved user name is \"$saved_user\""
case $saved_password in
  dpapi1:*) ;;
  *) fail "the password was saved without DPAPI: \"$saved_password\"" ;;
esac
[ "${saved_password#*demo-pass-1}" = "$saved_password" ] || fail "the password was saved in the clear"
echo "ok: Enter in the window saved the interval $saved_interval with the password under DPAPI"
wait_for 15 new_balloon || fail "saving showed no balloon"
echo "ok: saving showed a balloon"

# --- deletions held back, then allowed from the menu -----------------------------------------
# Every document of the device folder leaves the cloud: the next pass would delete all their
# copies on the PC, so it holds them back, and the menu offers to allow them.
control=${base_url%/kuura}/_control
ctl() { curl -fsS --cacert "$tmp/tls/ca.pem" "$@"; }
kept="$tmp/data/current/Baustelle/B12 Bypass Nord/Erdbau/Bodenklassen.pdf"
[ -f "$kept" ] || fail "the pass did not download Erdbau/Bodenklassen.pdf"
gone=0
for id in $(ctl "$control/model" | jq -r '.projects[] | select(.name == "B12 Bypass Nord") | .documents[] |
    select(.folderPath | startswith("/00 ZARVO-PILOT-DATA/mika_DEMO0001")) | .uuid'); do
  ctl -X DELETE "$control/documents/$id" >/dev/null
  gone=$((gone + 1))
done
[ "$gone" -gt 0 ] || fail "no document of the device folder in the fake service"
open_menu || fail "the icon opened no menu for \"Sync now\""
choose 3  # Sync now
# (taken with the pointer away from the icon, whose tool tip is a window of the same kind)
before=$(balloons)
wait_for 120 log_has " - WARNING - mass deletion held back: this pass would delete " ||
  fail "\"Sync now\" held no deletion back after $gone documents left the cloud"
[ -f "$kept" ] || fail "a held-back deletion removed $kept"
wait_for 15 new_balloon || fail "the held-back deletions showed no balloon"
echo "ok: \"Sync now\" held the deletions back (the cloud lost $gone documents), with a balloon"
passes_ended() { [ "$(grep -cF -- " - INFO - end of sync." "$log" || true)" -ge "$1" ]; }
wait_for 60 passes_ended 2 || fail "the pass that held the deletions back did not end"
open_menu || fail "the icon opened no menu while deletions were held back"
[ "$(entries)" -eq 6 ] || fail "while deletions are held back the menu has $(entries) entries, not 6"
if [ -n "$screenshot" ]; then
  import -window root "$screenshot"
  echo "ok: screenshot in $screenshot"
fi
choose 5  # Allow N held-back deletions
open_menu || fail "the icon opened no menu after the deletions were allowed"
[ "$(entries)" -eq 5 ] || fail "after allowing, the menu has $(entries) entries, not 5"
choose 3  # Sync now
wait_for 120 log_has " - INFO - applying " || fail "the allowed deletions were not applied"
wait_for 30 test ! -e "$kept" || fail "the allowed deletion left $kept"
[ -n "$(find "$tmp/work/backup" -name "Bodenklassen.pdf.*" 2>/dev/null)" ] || fail "the deleted copy is not in the backup area"
wait_for 60 passes_ended 3 || fail "the pass with the allowed deletions did not end"
echo "ok: the menu's \"Allow\" entry let the next pass delete the copies (kept in the backup area)"

open_menu || fail "a second click on the icon opened no menu"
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

# --- without the test CA in the store -------------------------------------------------------
# The fake service is trusted through the store alone: once its CA has left the store, the
# start-up probe fails on the certificate (and so would the sign-in).
clean_wine "$wine" "$add_root_cert" --remove "$(winpath "$tmp/tls/ca.pem")" || fail "add_root_cert could not take the test CA out"
ca_in_store=""
start_agent "$tmp/untrusted"
probe_failed() { grep -F -- " → Error:" "$tmp"/untrusted/logs/log_*.log 2>/dev/null; }
wait_for 60 probe_failed >/dev/null || fail "the agent without the test CA in the store logged no failed probe"
probe_failed | grep -q "certificate" || fail "the probe without the test CA failed otherwise: $(probe_failed)"
kill "$agent" 2>/dev/null || true
wait_for 20 eval '! kill -0 "$agent" 2>/dev/null' || kill -9 "$agent" 2>/dev/null || true
wait "$agent" 2>/dev/null || true
grep -q " - INFO - windows-root-store OK" "$tmp"/untrusted/logs/log_*.log || fail "the second agent did not take the Windows root store"
echo "ok: without the test CA in the ROOT store the agent's probe fails on the certificate"
