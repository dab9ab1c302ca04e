#!/usr/bin/env bash
# Side by side, reading a VHD where it lies: a 1 GiB dynamic image made by qemu-img (half
# of its 2 MiB blocks allocated) served by lighttpd on loopback, copied to a raw file
# - by nbdcopy from `nbdkit --filter=zelvhd curl url=...`, and
# - by `qemu-img convert -f vpc 'json:{"file.driver":"http","file.url":"..."}'` (qemu's
#   http driver, from qemu-block-extra),
# both writing the raw disk to the same file, which is removed before each run; and the
# same image (and a 1 GiB fixed one) from the local file, by nbdcopy from
# `nbdkit --filter=zelvhd file` and from the zelvhd plugin. nbdkit starts, serves the one
# copy and stops within each timed command (nbdkit -U - ... --run), as qemu-img starts
# within its own. Prints the median wall times and their ratios, the HTTP requests each
# reader made for one copy (lines of lighttpd's access log, from a server started for
# that copy alone), and nbdkit's peak memory (VmHWM) while nbdcopy reads through the
# filter, against the plugin below alone. Every output is first checked to be identical
# to qemu-img's conversion of the local file. A run of qemu-img that stalls (see
# timed_run) is stopped, counted and run again.
#
# Usage: bench/compare-nbd-filter.sh [RUNS]   (RUNS timed runs per command, default 7)
# Environment: as bench/compare.sh (ZEL_BUILD_DIR, ZEL_COMPARE_DIR).
set -euo pipefail
runs=${1:-7}
needed=(qemu-img nbdkit nbdcopy lighttpd python3)
min_free=$((5 << 30))
source "$(dirname "$0")/compare-lib.sh"
filter=$ZEL_BUILD_DIR/tools/nbdkit-zelvhd-filter/nbdkit-zelvhd-filter.so
plugin=$ZEL_BUILD_DIR/tools/nbdkit-zelvhd/nbdkit-zelvhd-plugin.so
make_images
www=$scratch/www
mkdir "$www"
mv "$scratch/dynamic.vhd" "$www/dynamic.vhd"
out=$scratch/out.raw

web_pid=
stop_web() {
  if [[ -n $web_pid ]]; then kill "$web_pid" 2>/dev/null && wait "$web_pid" 2>/dev/null || true; fi
  web_pid=
}
trap 'stop_web; rm -rf "$scratch"' EXIT

# lighttpd takes no port 0: a free one is found by binding port 0 and releasing it, and
# another is tried when lighttpd cannot bind it after all.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# start_web [PORT]: lighttpd serving $www on PORT (a free one when not given) until
# stop_web, its access log emptied first. lighttpd closes a connection after 1000
# requests by default; qemu-img's http driver (7.2) did not survive that here: it waited
# on the closed connections until it was killed. Connections here stay open.
start_web() {
  local tries
  for ((tries = 0; tries < 5; ++tries)); do
    port=${1:-$(free_port)}
    cat >"$scratch/lighttpd.conf" <<CONF
server.document-root = "$www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$scratch/lighttpd-error.log"
server.modules = ("mod_accesslog")
accesslog.filename = "$scratch/access.log"
mimetype.assign = ("" => "application/octet-stream")
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 300
CONF
    : >"$scratch/access.log"
    lighttpd -D -f "$scratch/lighttpd.conf" </dev/null &
    web_pid=$!
    for ((wait = 0; wait < 100; ++wait)); do
      if (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return; fi
      kill -0 "$web_pid" 2>/dev/null || break
      sleep 0.05
    done
    stop_web
  done
  echo "$0: lighttpd did not serve:" >&2
  cat "$scratch/lighttpd-error.log" >&2
  exit 1
}

start_web
url=http://127.0.0.1:$port/dynamic.vhd
json="json:{\"file.driver\":\"http\",\"file.url\":\"$url\"}"
zel_curl=$(words nbdkit -U - --filter="$filter" curl url="$url" --run "nbdcopy \"\$uri\" $out")
qemu_curl=$(words qemu-img convert -f vpc -O raw "$json" "$out")
file_command() { words nbdkit -U - "$@" --run "nbdcopy \"\$uri\" $out"; }

# qemu-img's http driver (7.2) sometimes stops in the middle of a copy here, waiting
# forever with its connections open; such a run is stopped after 60 s, counted, and run
# again. timed_run COMMAND: the wall time of one run of COMMAND that ended.
timed_run() {
  local start status
  for ((;;)); do
    rm -f "$out"
    start=$EPOCHREALTIME
    status=0
    eval "timeout 60 $1" >/dev/null || status=$?
    if ((status == 0)); then
      LC_ALL=C awk -v a="${start/,/.}" -v b="${EPOCHREALTIME/,/.}" 'BEGIN { printf "%.6f", b - a }'
      return
    fi
    ((status == 124)) || { echo "$0: $1 failed with $status" >&2; exit 1; }
    echo "$1" >>"$scratch/stalls"
  done
}
# check COMMAND EXPECTED: the output of COMMAND is identical to EXPECTED.
check() {
  timed_run "$1" >/dev/null
  cmp "$out" "$2" || { echo "$0: the output of $1 differs from qemu-img's" >&2; exit 1; }
}
qemu-img convert -f vpc -O raw "$www/dynamic.vhd" "$scratch/dynamic.raw"
qemu-img convert -f vpc -O raw "$scratch/fixed.vhd" "$scratch/fixed.raw"
check "$zel_curl" "$scratch/dynamic.raw"
check "$qemu_curl" "$scratch/dynamic.raw"
check "$(file_command --filter="$filter" file "$www/dynamic.vhd")" "$scratch/dynamic.raw"
check "$(file_command --filter="$filter" file "$scratch/fixed.vhd")" "$scratch/fixed.raw"
rm "$scratch/dynamic.raw" "$scratch/fixed.raw" "$out"

# median LINE: the median of the times on LINE.
median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'; }
# row LABEL A B: LABEL, the medians of time lines A and B, and their ratio.
row() {
  local a b
  a=$(median "$2")
  b=$(median "$3")
  LC_ALL=C awk -v label="$1" -v a="$a" -v b="$b" 'BEGIN { printf "%-34s %8.3f s %8.3f s %7.2f\n", label, a, b, a / b }'
}

describe_machine
echo "copies to one raw file (removed before each run), median of $runs runs after 1 warm-up"
echo "round, in alternating order; images in the page cache"
printf "%-34s %10s %10s %7s\n" "" zel other zel/other
zel_times= qemu_times=
for ((round = 0; round <= runs; round++)); do  # round 0 warms up
  if ((round % 2 == 0)); then
    zel=$(timed_run "$zel_curl") qemu=$(timed_run "$qemu_curl")
  else
    qemu=$(timed_run "$qemu_curl") zel=$(timed_run "$zel_curl")
  fi
  ((round == 0)) || { zel_times+=" $zel"; qemu_times+=" $qemu"; }
done
row "http: filter+curl vs qemu-img" "$zel_times" "$qemu_times"
for image in "$www/dynamic.vhd" "$scratch/fixed.vhd"; do
  mapfile -t times < <(time_alternating "$runs" 1 "rm -f $out" \
    "$(file_command --filter="$filter" file "$image")" "$(file_command "$plugin" "$image")")
  row "file $(basename "$image" .vhd): filter+file vs plugin" "${times[0]}" "${times[1]}"
done

# requests COMMAND: the HTTP requests of one run of COMMAND that ended, from a fresh
# server (a run stopped after 60 s is run again).
requests() {
  local status
  for ((;;)); do
    stop_web
    start_web "$port"
    rm -f "$out"
    status=0
    eval "timeout 60 $1" >/dev/null || status=$?
    stop_web  # lighttpd writes its access log out as it stops
    ((status == 0)) && break
    ((status == 124)) || { echo "$0: $1 failed with $status" >&2; exit 1; }
    echo "$1" >>"$scratch/stalls"
  done
  wc -l <"$scratch/access.log"
}
zel_requests=$(requests "$zel_curl")
qemu_requests=$(requests "$qemu_curl")
echo
echo "runs stopped after 60 s and run again: $(cat "$scratch/stalls" 2>/dev/null | wc -l)"
echo "HTTP requests for one copy: filter+curl $zel_requests, qemu-img $qemu_requests" \
  "($(LC_ALL=C awk -v a="$zel_requests" -v b="$qemu_requests" 'BEGIN { printf "%.2f", a / b }')x)"

# peak_kib PIDFILE COMMAND...: nbdkit's VmHWM in KiB after nbdcopy read all of what it
# serves; the server is started with the remaining arguments and stopped again.
peak_kib() {
  local pid_file=$scratch/nbdkit.pid socket=$scratch/nbdkit.sock
  rm -f "$pid_file" "$socket"
  nbdkit -f -U "$socket" -P "$pid_file" "$@" &
  local server=$!
  for ((wait = 0; wait < 100; ++wait)); do [[ -s $pid_file ]] && break; sleep 0.05; done
  nbdcopy "nbd+unix:///?socket=$socket" null:
  sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$server/status"
  kill "$server"
  wait "$server" 2>/dev/null || true
}
start_web "$port"
echo
echo "nbdkit's peak memory (VmHWM) while nbdcopy reads the dynamic image to null:"
printf "  %-44s %6d MiB\n" "curl alone (the image's bytes, 1 connection)" \
  $(($(peak_kib curl url="$url") / 1024))
printf "  %-44s %6d MiB\n" "filter over curl (1 connection)" \
  $(($(peak_kib --filter="$filter" curl url="$url") / 1024))
printf "  %-44s %6d MiB\n" "file alone (4 connections)" \
  $(($(peak_kib file "$www/dynamic.vhd") / 1024))
printf "  %-44s %6d MiB\n" "filter over file (4 connections)" \
  $(($(peak_kib --filter="$filter" file "$www/dynamic.vhd") / 1024))
printf "  %-44s %6d MiB\n" "plugin (4 connections)" $(($(peak_kib "$plugin" "$www/dynamic.vhd") / 1024))
