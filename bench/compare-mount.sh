#!/usr/bin/env bash
# Reading a mounted disk, side by side: `cat MOUNT/disk1 > /dev/null`, and 4 readers of
# its quarters at once, through `zel-vhd mount` and through libvhdi's `vhdimount`, beside
# `zel-vhd cat > /dev/null` (and 4 `zel-vhd cat --offset --length` at once) on the same
# 1 GiB dynamic and fixed images, made by qemu-img. Every way is first checked to give
# the same bytes. Prints median wall times and the ratios of the rates.
#
# Before each timed run the mounted files' pages are dropped from the kernel's page
# cache (dd iflag=nocache count=0), so that every run reads through the FUSE server, not
# from pages cached by the run before; the image files themselves stay in the page
# cache, as they do for `zel-vhd cat`.
#
# Usage: bench/compare-mount.sh [RUNS]   (RUNS timed runs per way and image, default 3)
# Environment: as bench/compare.sh (ZEL_BUILD_DIR, ZEL_COMPARE_DIR; 3 GiB free needed)
set -euo pipefail
runs=${1:-3}
needed=(qemu-img hyperfine vhdimount fusermount3 dd cmp)
min_free=$((3 << 30))
source "$(dirname "$0")/compare-lib.sh"

zel_mount=$scratch/zel-mount
vhdi_mount=$scratch/vhdi-mount
mkdir -p "$zel_mount" "$vhdi_mount"
unmount_all() {
  for point in "$zel_mount" "$vhdi_mount"; do
    if mountpoint -q "$point"; then fusermount3 -u "$point"; fi
  done
}
trap 'unmount_all; rm -rf "$scratch"' EXIT
make_images

quarter=$((256 << 20))
# 4 dd readers of the quarters of FILE at once.
quarters_of() {
  words bash -c "for k in 0 1 2 3; do dd if=$(words "$1") bs=1M skip=\$((k * 256)) count=256 \
    of=/dev/null status=none & done; wait"
}
drop_cache=$(words bash -c "dd if=$(words "$zel_mount/disk1") iflag=nocache count=0 status=none; \
  dd if=$(words "$vhdi_mount/vhdi1") iflag=nocache count=0 status=none")

# median COMMAND...: the median wall time of RUNS runs, in seconds.
median() {
  hyperfine -N --style none --warmup 1 --runs "$runs" --prepare "$drop_cache" \
    --export-csv "$scratch/times.csv" "$@" >/dev/null
  awk -F, 'NR > 1 { print $(NF - 4) }' "$scratch/times.csv"
}

describe_machine
echo "median of $runs runs after 1 warm-up run; images in the page cache, mounted files not"
printf "%-8s %-11s %10s %10s %10s %13s %13s\n" image readers "zel mount" vhdimount "zel cat" \
  mount/vhdimount mount/cat
for image in dynamic fixed; do
  vhd=$scratch/$image.vhd
  "$tool" mount "$vhd" "$zel_mount"
  vhdimount "$vhd" "$vhdi_mount" >/dev/null
  cmp "$zel_mount/disk1" <("$tool" cat "$vhd") || { echo "zel-vhd mount differs" >&2; exit 1; }
  cmp "$vhdi_mount/vhdi1" <("$tool" cat "$vhd") || { echo "vhdimount differs" >&2; exit 1; }

  for readers in 1 4; do
    # Each command as one line for hyperfine, which splits it into words as a shell would.
    if ((readers == 1)); then
      commands=("$(words cat "$zel_mount/disk1")" "$(words cat "$vhdi_mount/vhdi1")"
        "$(words "$tool" cat "$vhd")")
    else
      commands=("$(quarters_of "$zel_mount/disk1")" "$(quarters_of "$vhdi_mount/vhdi1")"
        "$(words bash -c "for k in 0 1 2 3; do $(words "$tool") cat --offset \$((k * $quarter)) \
          --length $quarter $(words "$vhd") >/dev/null & done; wait")")
    fi
    times=()
    for command in "${commands[@]}"; do times+=("$(median "$command")"); done
    awk -v image="$image" -v readers="$readers" -v zel="${times[0]}" -v vhdi="${times[1]}" \
      -v direct="${times[2]}" 'BEGIN {
        printf "%-8s %-11s %8.3f s %8.3f s %8.3f s %12.2fx %12.2fx\n", image, readers, zel,
               vhdi, direct, vhdi / zel, direct / zel
      }'
  done
  unmount_all
done
echo "mount/vhdimount: how many times vhdimount's rate zel-vhd mount reads; mount/cat: the"
echo "share of zel-vhd cat's rate (cat's time over the mount's)"
