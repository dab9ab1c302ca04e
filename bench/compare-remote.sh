#!/usr/bin/env bash
# VHDs read over the network, side by side: each program copies the whole virtual disk
# of a 1 GiB image from bench/delaying_server.py, which waits D ms before each response's
# first byte and D more on a new connection, as storage D ms away would.
#
#   filter     nbdkit --filter=zelvhd curl url=URL, copied by nbdcopy
#   zel-vhd    zel-vhd convert -O raw URL
#   qemu       qemu-img convert of the URL through its http driver
#   qemu-m16W  the same with -m 16 -W (16 requests at once, out of order): its best
#   curl       curl -o of the image's file, the floor: every byte once, one connection
#
# Images, made by qemu-img from one raw disk of random 2 MiB blocks: dynamic with half
# its blocks stored, dynamic with an eighth, and fixed (1 GiB, all fetched). Every
# program's output is checked once per image and D against qemu-img's conversion of
# the local file. Prints per program the median of RUNS runs (programs alternating):
# wall time, the GETs and bytes the server's log shows for that run, and the peak RSS
# (the largest of the runs) of nbdkit, of zel-vhd, of qemu-img, of curl.
#
#   bench/compare-remote.sh [D_MS ...]           (default D: 0 5 20 50)
#   RUNS=3 BUILD=build/main IMAGES="half eighth fixed" PROGRAMS="filter zel-vhd ..."
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${BUILD:-$root/build/main}")
runs=${RUNS:-3}
delays=("$@")
[[ $# -eq 0 ]] && delays=(0 5 20 50)
read -r -a images <<<"${IMAGES:-half eighth fixed}"
read -r -a programs <<<"${PROGRAMS:-filter zel-vhd qemu qemu-m16W curl}"
filter=$build/tools/nbdkit-zelvhd-filter/nbdkit-zelvhd-filter.so
module=$build/zel/plugins/vhd/zel_vhd.so
tool=$build/tools/zel-vhd/zel-vhd
for needed in "$filter" "$module" "$tool"; do
  [[ -e $needed ]] || { echo "$needed is missing: build first (scripts/build)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/compare-remote.XXXXXX)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/www"
# make_raw EVERY: a raw disk of 1 GiB whose every EVERY-th 2 MiB block holds random bytes.
make_raw() {
  truncate -s 1024M "$work/disk.raw"
  for ((block = 0; block < 512; block += $1)); do
    dd if=/dev/urandom of="$work/disk.raw" bs=2M count=1 seek=$block conv=notrunc status=none iflag=fullblock
  done
}
for image in "${images[@]}"; do
  case $image in
    half) make_raw 2; qemu-img convert -f raw -O vpc -o force_size=on "$work/disk.raw" "$work/www/half.vhd" ;;
    eighth) make_raw 8; qemu-img convert -f raw -O vpc -o force_size=on "$work/disk.raw" "$work/www/eighth.vhd" ;;
    fixed) make_raw 2; qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on "$work/disk.raw" "$work/www/fixed.vhd" ;;
    *) echo "unknown image $image" >&2; exit 1 ;;
  esac
  qemu-img convert -f vpc -O raw "$work/www/$image.vhd" "$work/$image.raw"
  rm -f "$work/disk.raw"
done
out=$work/out.raw

# command NAME URL: the command line of NAME copying URL's disk into $out; each writes
# its process's peak RSS in KiB to $work/rss.
command_of() {
  local json="json:{\"file.driver\":\"http\",\"file.url\":\"$2\"}"
  local timed="/usr/bin/time -o $work/rss -f %M"
  case $1 in
    # nbdkit's own peak, not nbdcopy's: that of the --run shell's parent or of its other
    # child, the process that serves.
    filter) printf 'nbdkit -U - --filter=%q curl url=%q module=%q --run %q' "$filter" "$2" "$module" \
      "nbdcopy \"\$uri\" $out && for p in \$PPID \$(pgrep -P \$PPID nbdkit); do awk '/VmHWM/ { print \$2 }' /proc/\$p/status; done | sort -n | tail -1 > $work/rss" ;;
    zel-vhd) printf '%s %q --module=%q convert -O raw %q %q' "$timed" "$tool" "$module" "$2" "$out" ;;
    qemu) printf '%s qemu-img convert -f vpc -O raw %q %q' "$timed" "$json" "$out" ;;
    qemu-m16W) printf '%s qemu-img convert -m 16 -W -f vpc -O raw %q %q' "$timed" "$json" "$out" ;;
    curl) printf '%s curl -s -o %q %q' "$timed" "$out" "$2" ;;
    *) echo "unknown program $1" >&2; exit 1 ;;
  esac
}
log_lines() { wc -l <"$work/access.log"; }
# run NAME URL: one run, printing "seconds gets mib rss_kib". A run over 60 s (qemu-img's
# http driver now and then waits on connections with everything answered) is stopped
# and tried again, three times at most; then it prints "stalled".
run() {
  local line start end status tries
  for ((tries = 0; ; tries++)); do
    if ((tries == 3)); then echo stalled; return; fi
    rm -f "$out"
    line=$(log_lines)
    start=$EPOCHREALTIME
    status=0
    eval "timeout 60 $(command_of "$1" "$2")" >/dev/null 2>&1 || status=$?
    end=$EPOCHREALTIME
    ((status == 0)) && break
    ((status == 124)) || { echo "$1 failed with exit code $status" >&2; exit 1; }
    echo "$1" >>"$work/stalls"
  done
  tail -n +"$((line + 1))" "$work/access.log" |
    awk -v a="${start/,/.}" -v b="${end/,/.}" -v rss="$(cat "$work/rss")" \
      '$1 == "GET" { n++; s += $NF } END { printf "%.3f %d %.1f %d\n", b - a, n, s / 1048576, rss }'
}
# The image's output is its disk, except curl's, which is its file.
expected_of() { if [[ $1 == curl ]]; then echo "$work/www/$2.vhd"; else echo "$work/$2.raw"; fi; }

echo "machine: $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg); $(date -u +%FT%TZ)"
echo "medians of $runs runs, programs alternating; stored: what the image's file holds"
for delay in "${delays[@]}"; do
  : >"$work/access.log"
  python3 "$root/bench/delaying_server.py" --root "$work/www" --port 0 --delay-ms "$delay" \
    --log "$work/access.log" >"$work/port" &
  server_pid=$!
  for _ in $(seq 100); do grep -q port "$work/port" 2>/dev/null && break; sleep 0.05; done
  port=$(awk '{ print $2 }' "$work/port")
  trip=$(for _ in 1 2 3; do
    curl -s -o /dev/null -r 0-0 -w '%{time_total}\n' "http://127.0.0.1:$port/${images[0]}.vhd"
  done | sort -g | sed -n 2p)
  echo "== D = $delay ms (a 1-byte range by curl on a new connection: $trip s)"
  for image in "${images[@]}"; do
    url=http://127.0.0.1:$port/$image.vhd
    stored=$(du -m --apparent-size "$work/www/$image.vhd" | cut -f1)
    for name in "${programs[@]}"; do
      [[ $(run "$name" "$url") == stalled ]] && continue
      cmp -s "$out" "$(expected_of "$name" "$image")" || { echo "$name: $image copied wrong" >&2; exit 1; }
    done
    declare -A results=()
    for ((round = 0; round < runs; round++)); do
      order=("${programs[@]}")
      if ((round % 2 == 1)); then
        order=()
        for ((k = ${#programs[@]} - 1; k >= 0; k--)); do order+=("${programs[$k]}"); done
      fi
      for name in "${order[@]}"; do results[$name]+="$(run "$name" "$url")"$'\n'; done
    done
    for name in "${programs[@]}"; do
      finished=$(sed '/^$/d; /^stalled$/d' <<<"${results[$name]}")
      stalled=$(grep -c '^stalled$' <<<"${results[$name]}" || true)
      if [[ -z $finished ]]; then
        printf '  %-7s %-10s stalled in every run\n' "$image" "$name"
        continue
      fi
      middle=$(sort -g <<<"$finished" | awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }')
      peak=$(awk '$4 > m { m = $4 } END { print m }' <<<"$finished")
      all=$(sort -g <<<"$finished" | awk '{ printf "%s ", $1 }')
      read -r seconds gets mib _ <<<"$middle"
      printf '  %-7s %-10s %7.3f s  %5d GETs %7.1f MiB (stored %5d)  peak RSS %4d MiB  [%s]%s\n' \
        "$image" "$name" "$seconds" "$gets" "$mib" "$stored" $((peak / 1024)) "${all% }" \
        "$( ((stalled > 0)) && echo "  ($stalled runs stalled 3 times)")"
    done
    unset results
  done
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
echo "runs stopped after 60 s and tried again: $(sort "$work/stalls" 2>/dev/null | uniq -c | awk '{ printf "%s%s %d", n++ ? ", " : "", $2, $1 }')"
