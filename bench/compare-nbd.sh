#!/usr/bin/env bash
# Side by side with qemu's own NBD server: times `nbdcopy` of a 1 GiB dynamic image
# (half of its 2 MiB blocks allocated) and of a 1 GiB fixed image, both made by qemu-img,
# served by nbdkit with the zelvhd plugin and by `qemu-nbd --read-only -f vpc`, and prints
# the median wall times of the copies and their ratio; and, as the floor of what nbdkit
# serves, nbdkit's file plugin serving the raw disk (qemu-img's conversion, whose zeros
# are holes of the file, which the file plugin tells as such). The servers run over a
# Unix socket and stay up across the runs, so only the copy is timed; nbdcopy writes to
# its null: destination, so that the output's file system is not part of the figure.
# Each server's bytes are first checked to be identical to qemu-img's conversion.
#
# qemu-nbd gets -t (serve more than one client in turn) and -e 16 (as many connections
# at once as nbdcopy opens: it opens 4 to a server that allows multiple connections, and
# qemu-nbd allows one by default); nbdkit serves any number.
#
# On a machine with 4 or more processors the comparison runs twice: on all of them, then
# with the servers and nbdcopy held to processors 0 and 1 (taskset -c 0,1).
#
# Usage: bench/compare-nbd.sh [RUNS]   (RUNS timed runs per server and image, default 10)
# Environment: as bench/compare.sh (ZEL_BUILD_DIR, ZEL_COMPARE_DIR); ZEL_NBD_PLUGIN, the
# plugin file to time (default: the build's), to set another build's beside this one.
set -euo pipefail
runs=${1:-10}
needed=(qemu-img qemu-nbd nbdkit nbdcopy hyperfine taskset)
min_free=$((3 << 30))
source "$(dirname "$0")/compare-lib.sh"
plugin=${ZEL_NBD_PLUGIN:-$ZEL_BUILD_DIR/tools/nbdkit-zelvhd/nbdkit-zelvhd-plugin.so}
make_images

servers=()
stop_servers() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  servers=()
}
trap 'stop_servers; rm -rf "$scratch"' EXIT

# start_server NAME COMMAND...: runs COMMAND (which writes its process id to
# $scratch/NAME.pid once it serves) in the background and waits until it serves.
start_server() {
  local name=$1
  shift
  rm -f "$scratch/$name.pid" "$scratch/$name.sock"
  "$@" &
  servers+=($!)
  for ((tries = 0; tries < 100; ++tries)); do
    [[ -s $scratch/$name.pid ]] && return
    sleep 0.1
  done
  echo "$0: $name did not start" >&2
  exit 1
}

# compare LABEL [CPUS]: the table rows for both images, servers and clients pinned to CPUS.
compare() {
  local label=$1 pin=()
  [[ -n ${2:-} ]] && pin=(taskset -c "$2")
  for image in dynamic fixed; do
    local vhd=$scratch/$image.vhd
    start_server zel "${pin[@]}" nbdkit -f -U "$scratch/zel.sock" -P "$scratch/zel.pid" \
      "$plugin" "$vhd"
    start_server qemu "${pin[@]}" qemu-nbd --read-only -f vpc -t -e 16 -k "$scratch/qemu.sock" \
      --pid-file="$scratch/qemu.pid" "$vhd"
    qemu-img convert -f vpc -O raw "$vhd" "$scratch/expected.raw"
    start_server file "${pin[@]}" nbdkit -f -U "$scratch/file.sock" -P "$scratch/file.pid" \
      file "$scratch/expected.raw"
    local zel=("${pin[@]}" nbdcopy "nbd+unix:///?socket=$scratch/zel.sock")
    local qemu=("${pin[@]}" nbdcopy "nbd+unix:///?socket=$scratch/qemu.sock")
    local file=("${pin[@]}" nbdcopy "nbd+unix:///?socket=$scratch/file.sock")

    for server in zel qemu; do
      local copy=$server[@]
      "${!copy}" "$scratch/$server.raw"
      cmp "$scratch/$server.raw" "$scratch/expected.raw" ||
        { echo "$0: the copy from $server differs from qemu-img's conversion" >&2; exit 1; }
      rm "$scratch/$server.raw"
    done

    hyperfine -N --style none --warmup 2 --runs "$runs" --export-csv "$scratch/times.csv" \
      "$(words "${zel[@]}" null:)" "$(words "${qemu[@]}" null:)" \
      "$(words "${file[@]}" null:)" >/dev/null
    stop_servers
    rm "$scratch/expected.raw"
    # Each row of hyperfine's table ends with median, user, system, min and max, in
    # seconds; counted from the end, since a command may hold commas.
    awk -F, -v label="$label" -v image="$image" '
      NR > 1 { median[NR - 1] = $(NF - 4) }
      END {
        printf "%-14s %-8s %8.3f s %8.3f s %8.3f s %9.2f %9.2f\n", label, image, median[1],
               median[2], median[3], median[1] / median[2], median[1] / median[3]
      }' "$scratch/times.csv"
  done
}

cpus=$(nproc)
describe_machine
echo "nbdcopy to null:, median of $runs runs after 2 warm-up runs, images in the page cache"
printf "%-14s %-8s %10s %10s %10s %9s %9s\n" processors image "zel nbdkit" qemu-nbd \
  "file (raw)" zel/qemu zel/file
compare "all $cpus"
if ((cpus >= 4)); then compare "2 (cpus 0,1)" 0,1; fi
