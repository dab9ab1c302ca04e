#!/usr/bin/env bash
# The web source (host/io/remote/curl_source) against `curl -o` reading one file from
# bench/delaying_server.py at each delay D: the server waits D ms before each response's
# first byte and D more on a new connection. For each D it prints curl's time for one
# 1-byte range (the round trip the delay makes), then medians of RUNS runs: `curl -o
# /dev/null` of the whole file and build/main/bench/curl_source_bench with each number of
# LANES, with the GETs and bytes the server's log counted for one run of each.
#
#   bench/compare-web.sh FILE [D_MS ...]      (default D: 0 20 50)
#   RUNS=3 LANES="2 4 8 16" CHUNK_MIB=8 BUILD=build/main
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
file=$(realpath "$1")
shift
delays=("${@:-0 20 50}")
[ $# -eq 0 ] && delays=(0 20 50)
runs=${RUNS:-3}
lanes_list=${LANES:-2 4 8 16}
chunk=${CHUNK_MIB:-8}
bench=${BUILD:-$root/build/main}/bench/curl_source_bench
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# GETs and bytes sent in the log since line $1.
counted() { tail -n +"$(($1 + 1))" "$work/access.log" | awk '{ n++; b += $NF } END { printf "%d GETs, %.1f MiB", n, b / 1048576 }'; }
lines() { wc -l < "$work/access.log"; }

name=$(basename "$file")
for delay in "${delays[@]}"; do
  : > "$work/access.log"
  python3 "$root/bench/delaying_server.py" --root "$(dirname "$file")" --port 0 \
    --delay-ms "$delay" --log "$work/access.log" > "$work/port" &
  server_pid=$!
  for _ in $(seq 100); do grep -q port "$work/port" 2>/dev/null && break; sleep 0.05; done
  url="http://127.0.0.1:$(awk '{ print $2 }' "$work/port")/$name"
  trip=$(for _ in 1 2 3 4 5; do curl -s -o /dev/null -r 0-0 -w '%{time_total}\n' "$url"; done | median)
  echo "D = $delay ms: one 1-byte range by curl on a new connection: ${trip} s"
  start=$(lines)
  for _ in $(seq "$runs"); do
    /usr/bin/time -f %e curl -s -o /dev/null "$url" 2>&1
  done | median | { read -r t; echo "  curl -o /dev/null: $t s ($(counted "$start") in $runs runs)"; }
  for lanes in $lanes_list; do
    start=$(lines)
    for _ in $(seq "$runs"); do "$bench" "$url" "$lanes" "$chunk" | awk '{ print $1 }'; done |
      median | { read -r t; echo "  curl_source, $lanes lanes of $chunk MiB: $t s ($(counted "$start") in $runs runs)"; }
  done
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
