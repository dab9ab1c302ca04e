#!/usr/bin/env bash
# Side by side with the tools people use today: times `zel-vhd convert` against
# `qemu-img convert -f vpc -O raw` and `7zz x` on a 1 GiB dynamic image (half of its
# 2 MiB blocks allocated) and a 1 GiB fixed image, both made by qemu-img, and prints the
# median wall times, their ratios and each program's peak memory (maximum resident set,
# from GNU time). Every output is first checked to be identical to qemu-img's.
#
# On a machine with 4 or more processors the whole comparison runs twice: on all of
# them, then with every program held to processors 0 and 1 (taskset -c 0,1). Last,
# bench/compare-mount.sh reads the images through zel-vhd mount and vhdimount.
#
# Usage: bench/compare.sh [RUNS]   (RUNS timed runs per program and image, default 10)
# Environment: ZEL_BUILD_DIR  the build to measure (default build/main; built first)
#              ZEL_COMPARE_DIR  where the scratch directory goes (default $TMPDIR or /tmp);
#                               it needs 4 GiB free and is removed at the end
set -euo pipefail
runs=${1:-10}
needed=(qemu-img hyperfine 7zz /usr/bin/time taskset)
source "$(dirname "$0")/compare-lib.sh"
make_images

# compare LABEL [CPUS]: the table rows for both images, every program pinned to CPUS.
compare() {
  local label=$1 pin=()
  [[ -n ${2:-} ]] && pin=(taskset -c "$2")
  local out=$scratch/out.raw out7=$scratch/out7
  for image in dynamic fixed; do
    local vhd=$scratch/$image.vhd
    local zel=("${pin[@]}" "$tool" convert -q "$vhd" "$out")
    local qemu=("${pin[@]}" qemu-img convert -f vpc -O raw "$vhd" "$out")
    local sevenzip=("${pin[@]}" 7zz x -y -bd -o"$out7" "$vhd")

    # The same bytes from all three (7zz extracts one file, named after the image),
    # then one run of each for the peak memory.
    "${qemu[@]}"
    mv "$out" "$scratch/qemu.raw"
    "${zel[@]}"
    cmp "$out" "$scratch/qemu.raw" || { echo "zel-vhd differs from qemu-img" >&2; exit 1; }
    "${sevenzip[@]}" >/dev/null
    local extracted=("$out7"/*)
    if ((${#extracted[@]} != 1)) || ! cmp "${extracted[0]}" "$scratch/qemu.raw"; then
      echo "7zz differs from qemu-img" >&2
      exit 1
    fi
    rm -rf "$scratch/qemu.raw" "$out" "$out7"
    local memory
    memory="$(peak_mib "${zel[@]}")"
    memory+=" $(peak_mib "${qemu[@]}")"
    memory+=" $(peak_mib "${sevenzip[@]}")"
    rm -rf "$out" "$out7"

    # hyperfine splits each command into words as a shell would.
    hyperfine -N --style none --warmup 2 --runs "$runs" --prepare "rm -rf $out $out7" \
      --export-csv "$scratch/times.csv" "$(words "${zel[@]}")" "$(words "${qemu[@]}")" \
      "$(words "${sevenzip[@]}")" >/dev/null
    rm -rf "$out" "$out7"
    # Each row of hyperfine's table ends with median, user, system, min and max, in
    # seconds; counted from the end, since a command may hold commas.
    awk -F, -v label="$label" -v image="$image" -v memory="$memory" '
      NR > 1 { median[NR - 1] = $(NF - 4) }
      END {
        split(memory, peak, " ")
        printf "%-14s %-8s %8.3f s %8.3f s %8.3f s %9.2f %9.2f %7d %6d %6d\n", label, image,
               median[1], median[2], median[3], median[1] / median[2], median[1] / median[3],
               peak[1], peak[2], peak[3]
      }' "$scratch/times.csv"
  done
}

cpus=$(nproc)
describe_machine
echo "median of $runs runs after 2 warm-up runs, images in the page cache; peak memory in MiB"
printf "%-14s %-8s %10s %10s %10s %9s %9s %7s %6s %6s\n" processors image zel-vhd qemu-img 7zz \
  zel/qemu zel/7zz "zel MiB" qemu 7zz
compare "all $cpus"
if ((cpus >= 4)); then compare "2 (cpus 0,1)" 0,1; fi
# The mount beside vhdimount and zel-vhd cat; vhdimount's dynamic reads take seconds each.
"$root/bench/compare-mount.sh" "$((runs < 3 ? runs : 3))"
