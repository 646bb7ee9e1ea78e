#!/usr/bin/env bash
# Download-phase benchmark: the agent's download phase against curl, in one run, on the same
# files served by fake-infrakit over TLS on loopback.
#
#   bench/download_phase/run.sh [--build DIR] [--rounds N] [--docs N] [--folders N] [--size BYTES] [--keep]
#
# Defaults: build folder "build", 3 rounds, 2000 documents of 65536 bytes in 200 folders of
# the device folder. Each round runs, alternately:
#   agent  one download phase into an empty project folder (bench_download_phase phase);
#   curl   the same two calls per document with curl --parallel --parallel-max 100: the
#          address request (POST .../async-download) for every document, then every
#          storage address it handed out (storage addresses are single-use, so each tool
#          asks for its own).
# Reports the median seconds, files/s, the ratio agent/curl (files/s, so above 1 means the
# agent is faster), and the peak resident memory of each process (GNU time's %M).
# Needs: curl, GNU time (/usr/bin/time), the targets fake-infrakit and bench_download_phase
# (built here when missing).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build"
rounds=3
docs=2000
folders=200
size=65536
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --docs) docs=$2; shift 2 ;;
    --folders) folders=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
for n in "$rounds" "$docs" "$folders" "$size"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "not a positive whole number: $n" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "curl is missing" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "GNU time (/usr/bin/time) is missing" >&2; exit 2; }

cmake --build "$build" --target fake-infrakit bench_download_phase -j4 >/dev/null
fake="$build/fake-infrakit"
runner="$build/bench/download_phase/bench_download_phase"

tmp=$(mktemp -d)
fake_pid=
cleanup() {
  [[ -n "$fake_pid" ]] && kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null || true
  if [[ $keep -eq 1 ]]; then echo "kept: $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

serial=BENCH
device="/00 ZARVO-PILOT-DATA/op1_$serial"
key=bench-key
project_uuid=p-bench

# The seed: one user, one project, the device folder with $folders folders and $docs documents.
{
  echo '{"users": [{"uuid": "u-op1", "username": "op1@example.com", "password": "pw", "apiKey": "'$key'"}],'
  echo ' "projects": [{"id": 1, "uuid": "'$project_uuid'", "name": "Bench", "folders": ['
  for ((f = 0; f < folders; f++)); do
    printf '%s"%s/F%03d"' "$([[ $f -gt 0 ]] && echo ,)" "$device" "$f"
  done
  echo '], "documents": ['
  for ((d = 0; d < docs; d++)); do
    printf '%s{"folderPath": "%s/F%03d", "name": "doc%05d.bin", "size": %d, "timestamp": "2024-05-03T08:15:30Z"}\n' \
      "$([[ $d -gt 0 ]] && echo ,)" "$device" $((d % folders)) "$d" "$size"
  done
  echo ']}]}'
} >"$tmp/seed.json"

"$fake" --port 0 --seed "$tmp/seed.json" --tls-dir "$tmp/tls" --url-file "$tmp/url" --quiet >/dev/null &
fake_pid=$!
for _ in $(seq 100); do [[ -s "$tmp/url" ]] && break; sleep 0.1; done
[[ -s "$tmp/url" ]] || { echo "fake-infrakit did not start" >&2; exit 1; }
base=$(head -n1 "$tmp/url")
mkdir -p "$tmp/work"
cp "$tmp/tls/ca.pem" "$tmp/work/AmazonRootCA1.pem"

"$runner" list "$base" "$key" "$project_uuid" "$serial" "$tmp/work" >"$tmp/uuids"
count=$(wc -l <"$tmp/uuids")
[[ "$count" -eq "$docs" ]] || { echo "the device tree lists $count documents, not $docs" >&2; exit 1; }

# Runs "$@" under GNU time; sets elapsed (s) and peak (KiB).
timed() {
  /usr/bin/time -f "%e %M" -o "$tmp/time" "$@"
  read -r elapsed peak <"$tmp/time"
}

agent_s=() curl_s=() curl_get_s=()
agent_peak=0 curl_peak=0
for ((r = 1; r <= rounds; r++)); do
  rm -rf "$tmp/data" "$tmp/work/local_files"
  timed "$runner" phase "$base" "$key" "$project_uuid" Bench op1 "$serial" "$tmp/work" "$tmp/data" >"$tmp/agent.out"
  grep -q "^files=$docs bytes=$((docs * size)) " "$tmp/agent.out" || { echo "agent run incomplete: $(cat "$tmp/agent.out")" >&2; exit 1; }
  agent_s+=("$elapsed"); ((peak > agent_peak)) && agent_peak=$peak

  rm -rf "$tmp/addr" "$tmp/files" && mkdir -p "$tmp/addr" "$tmp/files"
  while read -r u; do printf 'url = "%s/v1/document/%s/async-download"\noutput = "%s/addr/%s"\n' "$base" "$u" "$tmp" "$u"; done \
    <"$tmp/uuids" >"$tmp/posts.cfg"
  timed curl --parallel --parallel-max 100 -sS --no-progress-meter --fail --cacert "$tmp/tls/ca.pem" -X POST \
    -H "Authorization: Bearer $key" -K "$tmp/posts.cfg"
  post_elapsed=$elapsed; post_peak=$peak
  while read -r u; do
    addr=$(grep -o '"downloadUrl": *"[^"]*"' "$tmp/addr/$u" | sed 's/.*: *"\(.*\)"/\1/')
    printf 'url = "%s"\noutput = "%s/files/%s"\n' "$addr" "$tmp" "$u"
  done <"$tmp/uuids" >"$tmp/gets.cfg"
  timed curl --parallel --parallel-max 100 -sS --no-progress-meter --fail --cacert "$tmp/tls/ca.pem" -K "$tmp/gets.cfg"
  got=$(find "$tmp/files" -type f -size "${size}c" | wc -l)
  [[ "$got" -eq "$docs" ]] || { echo "curl fetched $got of $docs files" >&2; exit 1; }
  curl_get_s+=("$elapsed")
  curl_s+=("$(awk -v a="$post_elapsed" -v b="$elapsed" 'BEGIN { printf "%.2f", a + b }')")
  ((post_peak > curl_peak)) && curl_peak=$post_peak
  ((peak > curl_peak)) && curl_peak=$peak
  echo "round $r: agent ${agent_s[-1]} s, curl ${curl_s[-1]} s (storage GETs alone ${curl_get_s[-1]} s)"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
a=$(median "${agent_s[@]}"); c=$(median "${curl_s[@]}"); g=$(median "${curl_get_s[@]}")
awk -v n="$docs" -v size="$size" -v folders="$folders" -v a="$a" -v c="$c" -v g="$g" -v ap="$agent_peak" -v cp="$curl_peak" -v r="$rounds" 'BEGIN {
  printf "download phase: %d documents of %d bytes in %d folders, median of %d rounds\n", n, size, folders, r
  printf "  agent             %7.2f s  %8.1f files/s  peak RSS %6.1f MiB\n", a, n / a, ap / 1024
  printf "  curl (2 calls)    %7.2f s  %8.1f files/s  peak RSS %6.1f MiB\n", c, n / c, cp / 1024
  printf "  curl (GETs only)  %7.2f s  %8.1f files/s\n", g, n / g
  printf "  ratio agent/curl (files/s): %.2f against both calls, %.2f against the storage GETs alone\n", c / a, g / a
}'
