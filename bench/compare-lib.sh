# What the side-by-side scripts in bench/ share; sourced, never run. It installs what they
# need (scripts/packages/bench.txt, with the tests' packages), builds the tree, checks the
# programs named in $needed, makes a scratch directory (removed on exit) and
# defines the helpers below. The sourcing script sets, before sourcing:
#   needed   programs that must be on PATH (array)
#   min_free bytes the scratch directory needs (default 4 GiB)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZEL_BUILD_DIR=${ZEL_BUILD_DIR:-$root/build/main}
ZEL_PACKAGES="build test bench" "$root/scripts/build"
tool=$ZEL_BUILD_DIR/tools/zel-vhd/zel-vhd

for program in "${needed[@]}"; do
  command -v "$program" >/dev/null || { echo "$0: $program is missing" >&2; exit 1; }
done

parent=${ZEL_COMPARE_DIR:-${TMPDIR:-/tmp}}
scratch=$(mktemp -d "$parent/zel-compare.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
free=$(df --output=avail -B1 "$scratch" | tail -n 1)
min_free=${min_free:-$((4 << 30))}
if ((free < min_free)); then
  echo "$0: $scratch has $((free >> 20)) MiB free; $((min_free >> 20)) MiB are needed" >&2
  echo "  (set ZEL_COMPARE_DIR to a directory with more room)" >&2
  exit 1
fi

# make_raw_disk PATH MIB STEP: a raw disk of MIB MiB whose every STEP-th 2 MiB block
# (from the first) is random and the rest zeros.
make_raw_disk() {
  local path=$1 blocks=$(($2 / 2)) step=$3
  truncate -s "$2M" "$path"
  for ((block = 0; block < blocks; block += step)); do
    dd if=/dev/urandom of="$path" bs=2M count=1 seek=$block conv=notrunc status=none \
      iflag=fullblock
  done
}

# make_dynamic RAW VHD: a dynamic image of RAW made by qemu-img, which leaves the blocks
# of zeros unallocated. force_size keeps the virtual size exactly that of RAW rather than
# rounding it to a disk geometry.
make_dynamic() { qemu-img convert -f raw -O vpc -o force_size=on "$1" "$2"; }

# make_images: $scratch/dynamic.vhd and $scratch/fixed.vhd, made by qemu-img from one
# 1 GiB raw disk whose every other 2 MiB block is random and the rest zeros. Keeps the
# raw disk as $scratch/disk.raw when given "keep-raw".
make_images() {
  echo "== making the images in $scratch" >&2
  make_raw_disk "$scratch/disk.raw" 1024 2
  make_dynamic "$scratch/disk.raw" "$scratch/dynamic.vhd"
  qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on "$scratch/disk.raw" \
    "$scratch/fixed.vhd"
  [[ ${1:-} == keep-raw ]] || rm "$scratch/disk.raw"
}

# The arguments quoted as one command line, as time_alternating (and hyperfine) take them.
words() { printf '%q ' "$@"; }

# time_alternating RUNS WARMUP PREPARE COMMAND...: wall times of commands run in turn.
# Each argument after RUNS and WARMUP is one command line, as words() quotes it. Runs
# WARMUP untimed rounds, then RUNS timed ones; a round runs every COMMAND once, in the
# given order and in reverse on every other round, with PREPARE (a command line, say
# one that removes the outputs) before each. Alternating keeps a slow spell of a shared
# machine from falling on one program. Prints one line per COMMAND: its RUNS wall times
# in seconds, in round order, so that the times of one column were taken together.
time_alternating() {
  local runs=$1 warmup=$2 prepare=$3 round step index start
  shift 3
  local commands=("$@") count=$#
  local -a times
  for ((round = 0; round < warmup + runs; round++)); do
    for ((step = 0; step < count; step++)); do
      index=$((round % 2 == 0 ? step : count - 1 - step))
      eval "$prepare"
      start=$EPOCHREALTIME
      eval "${commands[index]}" >/dev/null
      ((round < warmup)) || times[index]+=" $start $EPOCHREALTIME"
    done
  done
  for ((index = 0; index < count; index++)); do
    LC_ALL=C awk '{ for (i = 1; i < NF; i += 2) printf "%.6f ", $(i + 1) - $i; print "" }' \
      <<<"${times[index]//,/.}"
  done
}

# Peak memory in MiB of one run of a command.
peak_mib() {
  local kib
  kib=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
  echo $(((kib + 1023) / 1024))
}

# The machine line that heads every table.
describe_machine() {
  echo "machine: $(nproc) processors, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo |
    head -n 1), Linux $(uname -r), scratch on $(df --output=fstype "$scratch" | tail -n 1)"
}
