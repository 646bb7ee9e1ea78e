#!/usr/bin/env bash
# The installer's round trip under wine64 in a fresh Wine prefix: a silent install that
# presets the service address, the organisation and the data root; one whole pass of the
# installed agent, started as its Start menu entry starts it, against the fake service,
# trusting the prefix's ROOT store alone; installs over it (settings and state kept, the start
# at sign-in left out and back); a silent uninstall and what stays (settings, state, logs,
# backup area) and what is gone (program, Start menu entry, Run and Uninstall keys); an install
# beside a data root whose folder cannot be written. Prints the time of each step.
#
#   tests/windows/run_installer_wine.sh BUILD_DIR SOURCE_DIR
#
# BUILD_DIR is the Windows build with the installer (scripts/build-windows installer),
# fake-infrakit.exe and tests/windows/add_root_cert.exe. Exits 77 (skipped) when Xvfb or
# wine64 is missing.
set -euo pipefail

build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

. "$(dirname "$0")/wine_lane.sh"
command -v Xvfb >/dev/null || skip "Xvfb is missing"
[ -x "$wine" ] || skip "wine64 is missing"
setup=$(ls "$build"/zarvo-infrakit-*-setup.exe 2>/dev/null | head -n 1)
[ -n "$setup" ] || fail "no installer in $build (scripts/build-windows installer)"
add_root_cert=$build/tests/windows/add_root_cert.exe
[ -f "$add_root_cert" ] || fail "no $add_root_cert (scripts/build-windows build)"

tmp=$(mktemp -d)
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  WINEPREFIX=$WINEPREFIX "$wineserver" -k 2>/dev/null || true
  WINEPREFIX=$WINEPREFIX "$wineserver" -w 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    [ -f "$tmp/agent.out" ] && { echo "--- agent output"; tail -n 20 "$tmp/agent.out"; }
    for f in "$tmp"/data/ZARVO-Infrakit/logs/*.log; do [ -f "$f" ] && { echo "--- agent log"; tail -n 30 "$f"; }; done
    echo "--- fake service"; tail -n 20 "$tmp/fake.out" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# A prefix of its own, made here: what a PC has before the installer runs. Wine makes no menu
# entries of this machine's desktop for it.
export WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
t0=$SECONDS
step_start=$SECONDS
times=()
step_done() { times+=("$1 $((SECONDS - step_start)) s"); step_start=$SECONDS; }

start_display
clean_wine "$wine" wineboot -i >/dev/null 2>&1 || true
[ -d "$WINEPREFIX/drive_c" ] || fail "wineboot made no prefix"
step_done "fresh prefix"

# --- the fake service with the demo site, its CA in the prefix's store ---------------------------
mkdir -p "$tmp/data/current/Baustelle"
cp -r "$src/tools/demo/pc/." "$tmp/data/"
start_fake_service "$build" "$src"
clean_wine "$wine" "$add_root_cert" "$(winpath "$tmp/tls/ca.pem")" || fail "add_root_cert could not put the test CA into the store"
step_done "fake service"

# --- silent install ---------------------------------------------------------------------------
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\ZARVO-Infrakit'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
# reg_value KEY NAME: the value's data, or nothing (status 1) when it is not there.
reg_value() {
  local out
  out=$(clean_wine "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r') || return 1
  printf '%s\n' "$out" | sed -n "s/^ *$2 *REG_[A-Z_]* *//p" | grep . || return 1
}
org=9c1d0e4a-0000-4000-8000-00000000a11c
# (Wine's own notes of the installers go to a file)
clean_wine "$wine" "$setup" /S /SERVICE="$base_url" /ORG="$org" /DATAROOT="$(winpath "$tmp/data")" 2>>"$tmp/setup.out" ||
  fail "the silent install failed"
step_done "install"

install_location=$(reg_value "$key" InstallLocation) || fail "the installer wrote no InstallLocation"
[ "$install_location" = "$(winpath "$tmp/data")\\ZARVO-Infrakit" ] ||
  fail "installed into $install_location, not into the data root's ZARVO-Infrakit"
inst=$tmp/data/ZARVO-Infrakit
for f in zarvo-infrakit.exe logo.png favicon_new.ico AmazonRootCA1.pem uninstall.exe; do
  [ -f "$inst/$f" ] || fail "the install lacks $f"
done
users=$WINEPREFIX/drive_c/users
lnk=$(find "$users" -path '*/Start Menu/Programs/ZARVO-Infrakit.lnk' | head -n 1)
[ -n "$lnk" ] || fail "no Start menu entry"
LC_ALL=C grep -aqF "ZARVO-Infrakit\\zarvo-infrakit.exe" "$lnk" || fail "the Start menu entry does not name the installed program"
run_value=$(reg_value "$run_key" ZARVO-Infrakit) || fail "no start at sign-in (Run key)"
[ "$run_value" = "\"$install_location\\zarvo-infrakit.exe\"" ] || fail "the Run key starts $run_value"
environment=$(find "$users" -path '*/AppData/Roaming/zarvo-infrakit/environment' | head -n 1)
[ -n "$environment" ] || fail "the silent install wrote no field settings file"
echo "ok: silent install into the data root's ZARVO-Infrakit, with a Start menu entry, the start at sign-in and the field settings"

# --- one whole pass of the installed agent ------------------------------------------------------
# As the Start menu entry starts it: the installed program in its folder. Its service address,
# organisation and data root come from the field settings file alone; the test sets the serial
# number of the demo site's device folder and keeps the agent off the prefix's hosts file.
printf 'mika@example.com;demo-pass-1;3600' >"$inst/config.txt"
printf '127.0.0.1 localhost\r\n' >"$tmp/hosts"
(
  cd "$inst" &&
  exec env -i ZARVO_SERIAL=DEMO0001 ZARVO_GNSS_PORT=9 ZARVO_HOSTS_FILE="$(winpath "$tmp/hosts")" \
    WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="$WINEDLLOVERRIDES" PATH=/usr/local/bin:/usr/bin:/bin \
    LANG=C.UTF-8 DISPLAY="$DISPLAY" "$wine" "$install_location\\zarvo-infrakit.exe"
) >"$tmp/agent.out" 2>&1 &
agent=$!
pids+=($agent)
log_has() { grep -qF -- "$1" "$inst"/logs/log_*.log 2>/dev/null; }
pass_or_refused() { log_has " - INFO - end of sync" || log_has " - ERROR - Login failed!"; }
wait_for 180 pass_or_refused || fail "no pass completed"
log_has " - INFO - end of sync" || fail "the sign-in failed"
log_has " - INFO - windows-root-store OK" || fail "the agent did not take the Windows root store"
log_has " - INFO - Upload done successfully: " || fail "the pass uploaded nothing"
[ -f "$tmp/data/current/Baustelle/B12 Bypass Nord/Erdbau/Bodenklassen.pdf" ] || fail "the pass downloaded nothing"
! log_has " - WARNING - Field settings file " || fail "the field settings file has a bad line"
kill "$agent" 2>/dev/null || true
wait "$agent" 2>/dev/null || true
step_done "pass"
echo "ok: the installed agent signed in with the preset settings and made one whole pass with downloads and uploads"

# --- installs over it ---------------------------------------------------------------------------
# A new version over the old one: into the same folder, settings and state kept; once without
# the start at sign-in, once with it again.
state_files=(config.txt infrakit_files sync_record)
for f in "${state_files[@]}"; do [ -f "$inst/$f" ] || fail "the pass left no $f"; done
before=$(cd "$inst" && cat "${state_files[@]}" "$environment" | md5sum)
clean_wine "$wine" "$setup" /S /AUTOSTART=0 2>>"$tmp/setup.out" || fail "the install over the first one failed"
! reg_value "$run_key" ZARVO-Infrakit >/dev/null || fail "/AUTOSTART=0 left the start at sign-in"
clean_wine "$wine" "$setup" /S 2>>"$tmp/setup.out" || fail "the second install over the first one failed"
reg_value "$run_key" ZARVO-Infrakit >/dev/null || fail "an install with the default options has no start at sign-in"
[ "$(reg_value "$key" InstallLocation)" = "$install_location" ] || fail "the install over the first one moved"
after=$(cd "$inst" && cat "${state_files[@]}" "$environment" | md5sum)
[ "$before" = "$after" ] || fail "installing over the first install changed the settings or the state"
step_done "installs over it"
echo "ok: installing over it kept the settings and the state; /AUTOSTART=0 left out the start at sign-in"

# --- silent uninstall ---------------------------------------------------------------------------
# The uninstaller runs on from a copy of itself and returns at once: its work is awaited.
mkdir -p "$inst/backup"
[ -n "$(ls -A "$inst/backup")" ] || printf 'a kept copy' >"$inst/backup/kept.txt.20270101T000000Z"
clean_wine "$wine" "$inst/uninstall.exe" /S 2>>"$tmp/setup.out" || fail "the silent uninstall failed"
uninstalled() { [ ! -e "$inst/zarvo-infrakit.exe" ] && [ ! -e "$inst/uninstall.exe" ]; }
wait_for 60 uninstalled || fail "the uninstall left the program"
wait_for 10 eval '! reg_value "$key" InstallLocation >/dev/null' || fail "the uninstall left its Uninstall key"
step_done "uninstall"
for f in logo.png favicon_new.ico AmazonRootCA1.pem; do [ ! -e "$inst/$f" ] || fail "the uninstall left $f"; done
[ ! -e "$lnk" ] || fail "the uninstall left the Start menu entry"
! reg_value "$run_key" ZARVO-Infrakit >/dev/null || fail "the uninstall left the start at sign-in"
for f in "${state_files[@]}"; do [ -f "$inst/$f" ] || fail "the uninstall took $f"; done
ls "$inst"/logs/log_*.log >/dev/null 2>&1 || fail "the uninstall took the logs"
[ -n "$(ls -A "$inst/backup")" ] || fail "the uninstall emptied the backup area"
[ -f "$environment" ] || fail "the uninstall took the field settings file"
echo "ok: the uninstall took the program, its Start menu entry and its keys, and kept settings, state, logs and backup area"

# --- a data root whose folder cannot be written ---------------------------------------------------
# (a file where the folder would be: refused whoever runs the test) The install goes into the
# user's local application data; the field settings file keeps its other lines and gets the
# new data root.
mkdir -p "$tmp/data2"
printf 'not a folder' >"$tmp/data2/ZARVO-Infrakit"
clean_wine "$wine" "$setup" /S /DATAROOT="$(winpath "$tmp/data2")" 2>>"$tmp/setup.out" || fail "the install beside a data root it cannot write failed"
fallback=$(reg_value "$key" InstallLocation) || fail "the install beside a data root it cannot write wrote no InstallLocation"
case $fallback in
  *\\AppData\\Local\\ZARVO-Infrakit) ;;
  *) fail "with the data root's folder not writable the install went into $fallback" ;;
esac
[ -n "$(find "$users" -path '*/AppData/Local/ZARVO-Infrakit/zarvo-infrakit.exe')" ] || fail "no program in $fallback"
settings_text=$(iconv -f UTF-16 -t UTF-8 "$environment" | tr -d '\r')
for line in "ZARVO_BASE_URL=$base_url" "ZARVO_ORGANIZATION_UUID=$org" "ZARVO_DATA_ROOT=$(winpath "$tmp/data2")"; do
  printf '%s\n' "$settings_text" | grep -qxF -- "$line" || fail "the field settings file lacks $line: $settings_text"
done
[ "$(printf '%s\n' "$settings_text" | grep -c '^ZARVO_DATA_ROOT=')" -eq 1 ] || fail "the field settings file has two data roots"
clean_wine "$wine" "$(winpath "$(find "$users" -path '*/AppData/Local/ZARVO-Infrakit/uninstall.exe')")" /S 2>>"$tmp/setup.out" ||
  fail "the uninstall from the local application data failed"
wait_for 60 eval '[ -z "$(find "$users" -path "*/AppData/Local/ZARVO-Infrakit/zarvo-infrakit.exe")" ]' ||
  fail "the uninstall left the program in $fallback"
step_done "fallback install"
echo "ok: with the data root's folder not writable the install went into $fallback; the field settings kept their other lines"

echo "installer round trip: $(IFS=,; echo "${times[*]}" | sed 's/,/, /g'); $((SECONDS - t0)) s in all"
