# The pieces the Wine lane's scripts share (sourced, not run): Wine with the clean environment
# of a Windows PC, waiting, Windows paths, a private X display and the fake service with the
# demo site. The sourcing script defines fail, keeps its background processes in the array
# `pids` and its scratch folder in `tmp`, and exports WINEPREFIX, WINEDEBUG and
# WINEDLLOVERRIDES.

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(dirname "$(readlink -f "$wine")")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || echo wineserver)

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

# The Windows programs run with the environment of a Windows PC (as in scripts/build-windows
# test): only what Wine needs, the display once there is one, and what a step sets on purpose.
# No SSL_CERT_FILE and no ZARVO_CA_BUNDLE: the agent trusts the prefix's ROOT store.
clean_wine() {
  env -i WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}" \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 ${DISPLAY:+DISPLAY="$DISPLAY"} "$@"
}

# start_display: a private X display (Xvfb) for the rest of the run; sets DISPLAY.
start_display() {
  exec 3>"$tmp/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$tmp/xvfb.out" 2>&1 &
  pids+=($!)
  exec 3>&-
  wait_for 10 test -s "$tmp/display" || fail "Xvfb did not start: $(cat "$tmp/xvfb.out")"
  export DISPLAY=:$(head -n1 "$tmp/display")
}

# start_fake_service BUILD SRC: the fake service with the demo site on loopback, its CA in
# $tmp/tls/ca.pem; sets base_url. It is ZARVO_FAKE_INFRAKIT when set (a Linux build's
# fake-infrakit), else the Windows one under Wine.
start_fake_service() {
  local build=$1 src=$2
  mkdir -p "$tmp/tls"
  if [ -n "${ZARVO_FAKE_INFRAKIT:-}" ]; then
    "$ZARVO_FAKE_INFRAKIT" --port 0 --seed "$src/tools/demo/site.json" --tls-dir "$tmp/tls" \
      --url-file "$tmp/url.txt" --final-state AVAILABLE --quiet >"$tmp/fake.out" 2>&1 &
  else
    clean_wine "$wine" "$build/fake-infrakit.exe" --port 0 --seed "$(winpath "$src/tools/demo/site.json")" \
      --tls-dir "$(winpath "$tmp/tls")" --url-file "$(winpath "$tmp/url.txt")" --final-state AVAILABLE --quiet \
      >"$tmp/fake.out" 2>&1 &
  fi
  pids+=($!)
  wait_for 60 test -s "$tmp/url.txt" || fail "the fake service did not start"
  base_url=$(head -n1 "$tmp/url.txt" | tr -d '\r')
}
