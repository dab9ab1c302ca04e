# What the side-by-side scripts in bench/ share; sourced, never run. It builds the tree,
# checks the programs named in $needed, makes a scratch directory (removed on exit) and
# defines the helpers below. The sourcing script sets, before sourcing:
#   needed   programs that must be on PATH (array)
#   min_free bytes the scratch directory needs (default 4 GiB)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZEL_BUILD_DIR=${ZEL_BUILD_DIR:-$root/build/main}
"$root/scripts/build"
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

# make_images: $scratch/dynamic.vhd and $scratch/fixed.vhd, made by qemu-img from one
# 1 GiB raw disk whose every other 2 MiB block is random and the rest zeros, which
# qemu-img leaves unallocated in the dynamic image. force_size keeps the virtual size at
# exactly 1 GiB rather than rounding it to a disk geometry. Keeps the raw disk as
# $scratch/disk.raw when given "keep-raw".
make_images() {
  echo "== making the images in $scratch" >&2
  truncate -s 1G "$scratch/disk.raw"
  for ((block = 0; block < 512; block += 2)); do
    dd if=/dev/urandom of="$scratch/disk.raw" bs=2M count=1 seek=$block conv=notrunc \
      status=none iflag=fullblock
  done
  qemu-img convert -f raw -O vpc -o force_size=on "$scratch/disk.raw" "$scratch/dynamic.vhd"
  qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on "$scratch/disk.raw" \
    "$scratch/fixed.vhd"
  [[ ${1:-} == keep-raw ]] || rm "$scratch/disk.raw"
}

# The arguments quoted as one command line, as hyperfine takes commands.
words() { printf '%q ' "$@"; }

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
