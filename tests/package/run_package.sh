#!/usr/bin/env bash
# The Debian package from end to end: builds the .deb with CPack from the build folder, checks
# its declared dependencies and contents, installs it with dpkg into a scratch root (or onto
# the machine when ZARVO_PACKAGE_TEST_SYSTEM=1 and running as root, as in a throw-away CI
# container), starts the installed program from an unrelated folder against the fake service
# without a display, sees a pass complete in the working folder the program made below
# $XDG_STATE_HOME, stops it with SIGTERM, and removes the package again.
#
#   run_package.sh BUILD_DIR FAKE_SERVICE SOURCE_DIR
#
# Before installing it, lintian and desktop-file-validate check the package; any error or
# warning of theirs fails the test. The man page and README's settings table are held against
# --help, and an administrator's change of the autostart entry must outlive a reinstall.
#
# Exit status: 0 passed, 1 failed, 77 skipped (no dpkg on this machine).
set -uo pipefail

build=${1:?usage: run_package.sh BUILD_DIR FAKE_SERVICE SOURCE_DIR}
fake=${2:?usage: run_package.sh BUILD_DIR FAKE_SERVICE SOURCE_DIR}
src=${3:?usage: run_package.sh BUILD_DIR FAKE_SERVICE SOURCE_DIR}
for tool in dpkg dpkg-deb cpack; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is missing"; exit 77; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zarvo-package.XXXXXX")
pids=()
system=0
[ "${ZARVO_PACKAGE_TEST_SYSTEM:-}" = 1 ] && [ "$(id -u)" -eq 0 ] && system=1
installed=0
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  if [ "$installed" = 1 ]; then remove_package >/dev/null 2>&1; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$tmp/agent.err" ] && { echo "--- agent stderr"; tail -n 20 "$tmp/agent.err"; }
  for f in "$tmp"/state/zarvo-infrakit/logs/*.log; do [ -f "$f" ] && { echo "--- agent log"; tail -n 30 "$f"; }; done
  exit 1
}
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(( $1 * 10 )); shift
  for ((n = 0; n < limit; n++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# --- build and inspect the package ---------------------------------------------------------
cmake --build "$build" --target zarvo-infrakit zarvo-man >"$tmp/build.out" 2>&1 || { cat "$tmp/build.out"; fail "the program or its man page did not build"; }
cpack --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.out" 2>&1 || { cat "$tmp/cpack.out"; fail "cpack failed"; }
deb=$(ls "$tmp"/pkg/zarvo-infrakit_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || fail "cpack made no .deb"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libqt6widgets6 libqt6dbus6 libcurl4 libsodium23 libpugixml1v5 ca-certificates; do
  grep -q "$dep" <<<"$depends" || fail "the package does not declare $dep (Depends: $depends)"
done
version=$(dpkg-deb -f "$deb" Version)
contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for f in ./usr/bin/zarvo-infrakit ./usr/share/zarvo-infrakit/logo.png ./usr/share/zarvo-infrakit/AmazonRootCA1.pem \
         ./usr/share/zarvo-infrakit/favicon_new.ico ./usr/share/applications/zarvo-infrakit.desktop \
         ./etc/xdg/autostart/zarvo-infrakit.desktop ./usr/lib/systemd/user/zarvo-infrakit.service \
         ./usr/share/man/man1/zarvo-infrakit.1.gz ./usr/share/doc/zarvo-infrakit/copyright \
         ./usr/share/doc/zarvo-infrakit/changelog.Debian.gz ./usr/share/icons/hicolor/22x22/status/zarvo-infrakit-failing.png \
         ./usr/share/icons/hicolor/48x48/apps/zarvo-infrakit.png; do
  grep -qx "$f" <<<"$contents" || fail "the package lacks $f"
done
echo "ok: $(basename "$deb") declares its dependencies and holds program, data, launchers, unit and man page"

# --- lintian, the launchers, the man page and README against --help -------------------------
for tool in lintian desktop-file-validate; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/setup installs it)"
done
lintian --fail-on error,warning "$deb" >"$tmp/lintian.out" 2>&1 || { cat "$tmp/lintian.out"; fail "lintian finds errors or warnings in the package"; }
mkdir -p "$tmp/unpacked"
dpkg-deb -x "$deb" "$tmp/unpacked"
for entry in usr/share/applications/zarvo-infrakit.desktop etc/xdg/autostart/zarvo-infrakit.desktop; do
  desktop-file-validate "$tmp/unpacked/$entry" >"$tmp/dfv.out" 2>&1 && [ ! -s "$tmp/dfv.out" ] ||
    { cat "$tmp/dfv.out"; fail "desktop-file-validate rejects $entry"; }
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles 2>/dev/null | grep -qx /etc/xdg/autostart/zarvo-infrakit.desktop ||
  fail "the autostart entry is not a conffile"
[ "$(zcat "$tmp/unpacked/usr/share/doc/zarvo-infrakit/changelog.Debian.gz" | head -n1 | sed -n 's/^zarvo-infrakit (\([^)]*\)).*/\1/p')" = "$version" ] ||
  fail "the latest entry of changelog.Debian is not version $version"
zcat "$tmp/unpacked/usr/share/man/man1/zarvo-infrakit.1.gz" >"$tmp/man.1"
for section in SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES 'EXIT STATUS' SIGNALS 'SEE ALSO'; do
  grep -qx ".SH $section" "$tmp/man.1" || fail "the man page has no $section section"
done
for name in config.txt sync_record backup/ /etc/xdg/autostart/zarvo-infrakit.desktop zarvo-infrakit.service; do
  sed -n '/^\.SH FILES$/,/^\.SH /p' "$tmp/man.1" | sed 's/\\-/-/g' | grep -qF -- "$name" || fail "the man page's FILES lacks $name"
done
# Every setting --help names is a row of README's settings table, a numeric default the same.
help=$("$build/zarvo-infrakit" --help)
settings=$(awk '/^environment:$/ { on = 1; next } /^[a-z][a-z ]*:$/ { on = 0 }
                on && /^  [A-Z][A-Z0-9_]*$/ { name = substr($0, 3); next }
                on && name != "" { if (match($0, /\(default: [^)]*\)$/)) { print name, substr($0, RSTART + 10, RLENGTH - 11); name = "" } }' <<<"$help")
[ "$(wc -l <<<"$settings")" -gt 20 ] || fail "could not read the settings of --help"
while read -r setting default; do
  row=$(grep -F "| \`$setting\` |" "$src/README.md" | head -n1)
  [ -n "$row" ] || fail "README's settings table lacks $setting"
  if [[ $default =~ ^[0-9]+$ ]]; then
    cell=$(awk -F'|' '{ print $3 }' <<<"$row")
    grep -qF "\`$default\`" <<<"$cell" || fail "README gives $setting the default$cell, --help $default"
  fi
done <<<"$settings"
echo "ok: lintian and desktop-file-validate pass; autostart entry is a conffile; man page and README match --help"

# --- install it ----------------------------------------------------------------------------
if [ "$system" = 1 ]; then
  root=""
  remove_package() { dpkg -r zarvo-infrakit; }
  dpkg -i "$deb" >"$tmp/dpkg.out" 2>&1 || { cat "$tmp/dpkg.out"; fail "dpkg -i failed"; }
else
  root=$tmp/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  : >"$root/var/lib/dpkg/status"
  # The scratch root has no other packages: its dependencies are those of the machine.
  dpkg_root() { dpkg --root="$root" --force-not-root --force-depends --log=/dev/null "$@"; }
  remove_package() { dpkg_root -r zarvo-infrakit; }
  dpkg_root -i "$deb" >"$tmp/dpkg.out" 2>&1 || { cat "$tmp/dpkg.out"; fail "dpkg -i into the scratch root failed"; }
fi
installed=1
# The administrator turns the autostart entry off; a reinstall keeps that.
autostart=$root/etc/xdg/autostart/zarvo-infrakit.desktop
echo 'Hidden=true' >>"$autostart"
if [ "$system" = 1 ]; then dpkg -i "$deb" >"$tmp/dpkg2.out" 2>&1; else dpkg_root -i "$deb" >"$tmp/dpkg2.out" 2>&1; fi ||
  { cat "$tmp/dpkg2.out"; fail "reinstalling the package failed"; }
grep -qx 'Hidden=true' "$autostart" || fail "a reinstall undid the administrator's change of the autostart entry"
cp "$tmp/unpacked/etc/xdg/autostart/zarvo-infrakit.desktop" "$autostart"
program=$root/usr/bin/zarvo-infrakit
[ -x "$program" ] || fail "no installed program at $program"
unit=$root/usr/lib/systemd/user/zarvo-infrakit.service
for want in 'Restart=on-failure' 'WorkingDirectory=%S/zarvo-infrakit' 'EnvironmentFile=-%E/zarvo-infrakit/environment' \
            'ExecStart=/usr/bin/zarvo-infrakit'; do
  grep -qxF "$want" "$unit" || fail "the user unit lacks $want"
done
"$program" --version | grep -qx "zarvo-infrakit ${version%-*}" || fail "--version does not print the package's version ($version)"
echo "ok: installed with dpkg$([ "$system" = 1 ] || echo " into a scratch root"); --version matches"

# --- the fake cloud with a whole site -------------------------------------------------------
mkdir -p "$tmp/tls" "$tmp/data" "$tmp/home" "$tmp/state" "$tmp/run" "$tmp/elsewhere"
chmod 700 "$tmp/run"
cp -r "$src/tools/demo/pc/." "$tmp/data/"
mkdir -p "$tmp/data/current/Baustelle"
"$fake" --port 0 --seed "$src/tools/demo/site.json" --tls-dir "$tmp/tls" --url-file "$tmp/url.txt" \
  --final-state AVAILABLE --quiet >"$tmp/fake.out" 2>&1 &
pids+=($!)
wait_for 10 test -s "$tmp/url.txt" || fail "the fake service did not start: $(cat "$tmp/fake.out")"
base_url=$(head -n1 "$tmp/url.txt")

# The settings file is the user's: put it where the program will make its working folder.
mkdir -p "$tmp/state/zarvo-infrakit"
printf 'mika@example.com;demo-pass-1;3600' >"$tmp/state/zarvo-infrakit/config.txt"
printf '127.0.0.1 localhost\n' >"$tmp/hosts"

# --- start it from another folder, without a display -----------------------------------------
(
  cd "$tmp/elsewhere" &&
  exec env -i PATH="$PATH" HOME="$tmp/home" XDG_STATE_HOME="$tmp/state" XDG_RUNTIME_DIR="$tmp/run" \
    XDG_CONFIG_HOME="$tmp/home/.config" DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" \
    SSL_CERT_FILE="$tmp/tls/ca.pem" ZARVO_CA_BUNDLE="$tmp/tls/ca.pem" \
    ZARVO_BASE_URL="$base_url" ZARVO_DATA_ROOT="$tmp/data" ZARVO_SERIAL=DEMO0001 ZARVO_GNSS_PORT=9 \
    ZARVO_HOSTS_FILE="$tmp/hosts" ZARVO_LOCK_FILE="$tmp/run/agent.lock" \
    "$program"
) >"$tmp/agent.out" 2>"$tmp/agent.err" &
agent=$!
pids+=($agent)

work=$tmp/state/zarvo-infrakit
log_has() { grep -qF -- "$1" "$work"/logs/log_*.log 2>/dev/null; }
wait_for 60 log_has " - INFO - end of sync" || fail "no pass completed"
for f in logo.png favicon_new.ico AmazonRootCA1.pem; do
  [ -e "$work/$f" ] || fail "the working folder lacks $f"
done
[ "$(readlink -f "$work/logo.png")" = "$(readlink -f "$root/usr/share/zarvo-infrakit/logo.png")" ] ||
  fail "logo.png of the working folder is not the installed one"
[ -z "$(ls -A "$tmp/elsewhere")" ] || fail "the program wrote into the folder it was started from"
[ -d "$tmp/data/current/Baustelle/B12 Bypass Nord" ] || fail "the pass did not lay out the project folder"
log_has "WARNING - No display" || fail "no WARNING about the missing display"
[ "$(grep -c 'WARNING - No display' "$work"/logs/log_*.log)" -eq 1 ] || fail "more than one display WARNING"
grep -q "No display" "$tmp/agent.err" || fail "the start-up WARNING did not reach standard error"
echo "ok: the installed program made its working folder below XDG_STATE_HOME and completed a pass offscreen"

# --- SIGTERM ends it as "Exit" does ----------------------------------------------------------
kill -TERM "$agent"
ended() { ! kill -0 "$agent" 2>/dev/null; }
wait_for 30 ended || fail "the agent did not end after SIGTERM"
wait "$agent"
status=$?
[ "$status" -eq 0 ] || fail "the agent ended with status $status after SIGTERM"
log_has "Stop requested by the system" || fail "no log line for the stop request"
echo "ok: SIGTERM ended the agent with status 0"

# --- a display that cannot be opened: offscreen too -------------------------------------------
# (no X server listens on display 4711 of this machine)
(
  cd "$tmp/elsewhere" &&
  exec env -i PATH="$PATH" HOME="$tmp/home" XDG_STATE_HOME="$tmp/state" XDG_RUNTIME_DIR="$tmp/run" \
    XDG_CONFIG_HOME="$tmp/home/.config" DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" DISPLAY=:4711 \
    SSL_CERT_FILE="$tmp/tls/ca.pem" ZARVO_CA_BUNDLE="$tmp/tls/ca.pem" \
    ZARVO_BASE_URL="$base_url" ZARVO_DATA_ROOT="$tmp/data" ZARVO_SERIAL=DEMO0001 ZARVO_GNSS_PORT=9 \
    ZARVO_HOSTS_FILE="$tmp/hosts" ZARVO_LOCK_FILE="$tmp/run/agent.lock" \
    "$program"
) >"$tmp/agent2.out" 2>"$tmp/agent2.err" &
agent=$!
pids+=($agent)
wait_for 30 log_has "WARNING - The display :4711 cannot be opened: running offscreen" ||
  fail "with a display that cannot be opened the agent did not go on offscreen"
kill -TERM "$agent"
wait_for 30 ended || fail "the agent did not end after SIGTERM"
wait "$agent" || fail "the agent ended with status $? after SIGTERM"
echo "ok: a display that cannot be opened: offscreen with one WARNING"

# --- remove the package -----------------------------------------------------------------------
remove_package >"$tmp/dpkg-r.out" 2>&1 || { cat "$tmp/dpkg-r.out"; fail "dpkg -r failed"; }
installed=0
[ ! -e "$program" ] || fail "the program is still there after dpkg -r"
[ ! -e "$root/usr/share/zarvo-infrakit/logo.png" ] || fail "the data files are still there after dpkg -r"
echo "ok: dpkg -r removed the package"
echo PASS
