#!/usr/bin/env bash
# Side by side with the tools people use today: times `zel-vhd convert` against
# `qemu-img convert -f vpc -O raw` (and `7zz x` on the first and third) on five shapes of
# image, all made by qemu-img from random data:
#   dynamic 1/2     1 GiB dynamic, every other 2 MiB block allocated
#   dynamic 1/8     4 GiB dynamic, every eighth block allocated
#   fixed           1 GiB fixed image of the first disk, sparse output
#   fixed, dense    the same, zel-vhd --no-sparse beside qemu-img -S 0
#   dynamic full    2 GiB dynamic, every block allocated
# with the output on the scratch directory's disk and on tmpfs (/dev/shm), and prints
# one table row per processor set, output and shape: the median wall times, the median
# and range of zel-vhd's ratio to qemu-img's within each round, and each program's peak
# memory (maximum resident set, from GNU time). A bare copy of qemu-img's output by
# `cp` (--sparse=always, or never for the dense shape) into the same place shows what
# writing those bytes costs before any conversion: its ratio to qemu-img's time is a
# floor for zel-vhd's. The programs run in turn, round after round, so that all see the
# same state of a shared machine; before each run the outputs are removed and the dirty
# pages written back (sync), so that no run pays for an earlier one's writeback. Every
# output is first checked to be identical to qemu-img's, and a dense one to hold every
# byte.
#
# On a machine with 4 or more processors the whole comparison runs twice: on all of
# them, then with every program held to processors 0 and 1 (taskset -c 0,1). Then
# bench/compare-mount.sh reads the images through zel-vhd mount and vhdimount, and
# bench/compare-nbd.sh compares the nbdkit plugin with qemu-nbd.
#
# Usage: bench/compare.sh [RUNS]   (RUNS timed rounds per row, default 5)
# Environment: ZEL_BUILD_DIR  the build to measure (default build/main; built first)
#              ZEL_COMPARE_BEFORE  another build directory whose zel-vhd runs in the same
#                               rounds (say, of the code before a change); its ratio to
#                               qemu-img gets a column
#              ZEL_COMPARE_SHAPES  the shapes to measure, as numbers 1 to 5 of the list
#                               above (default: all)
#              ZEL_COMPARE_DIR  where the scratch directory goes (default $TMPDIR or /tmp);
#                               it needs 12 GiB free, /dev/shm 8 GiB; both are removed at
#                               the end
set -euo pipefail
runs=${1:-5}
needed=(qemu-img 7zz /usr/bin/time taskset cmp cp)
min_free=$((12 << 30))
source "$(dirname "$0")/compare-lib.sh"

before_tool=
if [[ -n ${ZEL_COMPARE_BEFORE:-} ]]; then
  before_tool=$ZEL_COMPARE_BEFORE/tools/zel-vhd/zel-vhd
  [[ -x $before_tool ]] || { echo "$0: $before_tool is missing" >&2; exit 1; }
fi
read -ra shapes <<<"${ZEL_COMPARE_SHAPES:-1 2 3 4 5}"

memory=$(mktemp -d /dev/shm/zel-compare.XXXXXX)
trap 'rm -rf "$scratch" "$memory"' EXIT
if (($(df --output=avail -B1 "$memory" | tail -n 1) < (8 << 30))); then
  echo "$0: /dev/shm needs 8 GiB free" >&2
  exit 1
fi

# One entry per shape: its name, image, and the options of zel-vhd and of qemu-img.
names=("dynamic 1/2, 1 GiB" "dynamic 1/8, 4 GiB" "fixed, 1 GiB" "fixed, dense" \
  "dynamic full, 2 GiB")
images=(dynamic eighth fixed fixed full)
zel_options=("" "" "" --no-sparse "")
qemu_options=("" "" "" "-S 0" "")
copy_sparse=(always always always never always)
with_7zz=(yes no yes no no)

make_images
echo "== making the 4 GiB and 2 GiB dynamic images" >&2
make_raw_disk "$scratch/eighth.raw" 4096 8
make_dynamic "$scratch/eighth.raw" "$scratch/eighth.vhd"
rm "$scratch/eighth.raw"
make_raw_disk "$scratch/full.raw" 2048 1
make_dynamic "$scratch/full.raw" "$scratch/full.vhd"
rm "$scratch/full.raw"

fail() { echo "$0: $*" >&2; exit 1; }

# same_as_reference NAME COMMAND...: runs COMMAND, which writes $out, and fails unless
# $out holds what $reference holds, and every byte of it with the options $zel_extra.
# Takes $out, $reference, $zel_extra and $shape from the row that calls it.
same_as_reference() {
  local name=$1
  shift
  rm -f "$out"
  "$@"
  cmp "$out" "$reference" || fail "$name differs from qemu-img (${names[shape]})"
  if ((${#zel_extra[@]} > 0)) && ! (($(stat -c '%b * %B >= %s' "$out"))); then
    fail "$name left holes in a dense output (${names[shape]})"
  fi
}

# row LABEL CPUS OUTPUT_NAME DIRECTORY SHAPE: one table row, every program pinned to
# CPUS (none if empty), writing into DIRECTORY.
row() {
  local label=$1 cpus=$2 place=$3 directory=$4 shape=$(($5 - 1)) pin=()
  [[ -n $cpus ]] && pin=(taskset -c "$cpus")
  local vhd=$scratch/${images[shape]}.vhd out=$directory/out.raw out7=$directory/out7
  local reference=$scratch/qemu.raw
  # shellcheck disable=SC2206 # the options are words
  local zel_extra=(${zel_options[shape]}) qemu_extra=(${qemu_options[shape]})
  local zel=("${pin[@]}" "$tool" convert -q "${zel_extra[@]}" "$vhd" "$out")
  local qemu=("${pin[@]}" qemu-img convert -f vpc -O raw "${qemu_extra[@]}" "$vhd" "$out")
  local before=() sevenzip=()
  [[ -n $before_tool ]] && before=("${pin[@]}" "$before_tool" convert -q "${zel_extra[@]}" "$vhd" "$out")
  [[ ${with_7zz[shape]} == yes ]] && sevenzip=("${pin[@]}" 7zz x -y -bd -o"$out7" "$vhd")
  local copy=("${pin[@]}" cp --reflink=never --sparse="${copy_sparse[shape]}" "$reference" "$out")

  # The same bytes from every program, then one run of each for the peak memory.
  "${qemu[@]}"
  mv "$out" "$reference"
  same_as_reference zel-vhd "${zel[@]}"
  ((${#before[@]} == 0)) || same_as_reference "the build before" "${before[@]}"
  if ((${#sevenzip[@]} > 0)); then
    rm -rf "$out7"
    "${sevenzip[@]}" >/dev/null
    local extracted=("$out7"/*)
    if ((${#extracted[@]} != 1)) || ! cmp "${extracted[0]}" "$reference"; then
      fail "7zz differs from qemu-img (${names[shape]})"
    fi
  fi
  same_as_reference cp "${copy[@]}"
  rm -rf "$out" "$out7"
  local peaks
  peaks="$(peak_mib "${zel[@]}") / $(peak_mib "${qemu[@]}")"
  rm -rf "$out"

  local timed=("$(words "${zel[@]}")" "$(words "${qemu[@]}")")
  ((${#before[@]} > 0)) && timed+=("$(words "${before[@]}")")
  ((${#sevenzip[@]} > 0)) && timed+=("$(words "${sevenzip[@]}")")
  timed+=("$(words "${copy[@]}")")
  time_alternating "$runs" 1 "rm -rf $(words "$out" "$out7"); sync" "${timed[@]}" >"$scratch/times"
  rm -rf "$out" "$out7" "$reference"
  # Lines of times: zel-vhd, qemu-img, then the before build and 7zz if they ran, and
  # the copy last.
  awk -v label="$label" -v place="$place" -v shape="${names[shape]}" -v peaks="$peaks" \
    -v before="${#before[@]}" -v sevenzip="${#sevenzip[@]}" '
    function median(values, count,   sorted, i, j, swap) {
      for (i = 1; i <= count; i++) sorted[i] = values[i]
      for (i = 2; i <= count; i++)
        for (j = i; j > 1 && sorted[j - 1] > sorted[j]; j--) {
          swap = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = swap
        }
      return count % 2 ? sorted[(count + 1) / 2] : (sorted[count / 2] + sorted[count / 2 + 1]) / 2
    }
    function ratio(line,   i, r) {
      for (i = 1; i <= runs; i++) r[i] = t[line, i] / t[2, i]
      return median(r, runs)
    }
    { runs = NF; for (i = 1; i <= NF; i++) { t[NR, i] = $i; column[i] = $i }
      seconds[NR] = median(column, NF) }
    END {
      low = 1e9; high = 0
      for (i = 1; i <= runs; i++) {
        r = t[1, i] / t[2, i]; if (r < low) low = r; if (r > high) high = r
      }
      old = before ? sprintf("%.2f", ratio(3)) : "-"
      z = sevenzip ? sprintf("%.2f", seconds[1] / seconds[NR - 1]) : "-"
      printf "| %s | %s | %s | %.3f s | %.3f s | %.2f | %.2f - %.2f | %.2f | %s | %s | %s |\n",
             label, place, shape, seconds[1], seconds[2], ratio(1), low, high, ratio(NR), old,
             z, peaks
    }' "$scratch/times"
}

cpus=$(nproc)
describe_machine
echo "median of $runs rounds after 1 warm-up round, images in the page cache; zel/qemu:"
echo "the median of the rounds' ratios, and their range; copy/qemu: cp of qemu-img's output"
echo "into the same place, a floor; before/qemu: ${ZEL_COMPARE_BEFORE:-none}"
echo "| processors | output | shape | zel-vhd | qemu-img | zel/qemu | range | copy/qemu | before/qemu | zel/7zz | peak MiB zel / qemu |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
sets=("all $cpus:")
((cpus >= 4)) && sets+=("2 (cpus 0,1):0,1")
for set in "${sets[@]}"; do
  for place in disk tmpfs; do
    directory=$scratch
    [[ $place == tmpfs ]] && directory=$memory
    for shape in "${shapes[@]}"; do row "${set%%:*}" "${set#*:}" "$place" "$directory" "$shape"; done
  done
done
# The mount beside vhdimount and zel-vhd cat; vhdimount's dynamic reads take seconds each.
"$root/bench/compare-mount.sh" "$((runs < 3 ? runs : 3))"
# The NBD plugin beside qemu-nbd, in a table of its own.
echo
"$root/bench/compare-nbd.sh" "$runs"
