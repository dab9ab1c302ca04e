#!/usr/bin/env bash
# zel-vhd check and map on a 2 TiB dynamic image whose Block Allocation Table holds
# 1,048,576 entries (2 MiB blocks), every eighth block stored, then every other one (a
# table entry counts sectors in 32 bits, so no 2 TiB image can store them all): the
# layout look reads the 4 MiB table in pieces of 1 MiB, sorts the stored blocks (131,072,
# then 524,288) for the overlap sweep and writes the runs. Prints the median wall time
# and the peak memory (maximum resident set, from GNU time -v) of each command, and their
# range over the runs. The image is built sparse, as a writer lays it out (header at 512,
# table at 1536, blocks in order after it, footer at the end), so the file (256 GiB,
# then 1 TiB) takes some 4 MiB of disk.
# The goal is under one second for each.
#
# Usage: bench/check-map.sh [RUNS]   (RUNS timed runs per command, default 7)
# Environment: ZEL_BUILD_DIR  the build to measure (default build/main; built first)
#              ZEL_COMPARE_DIR  where the scratch directory goes (default $TMPDIR or /tmp)
set -euo pipefail
runs=${1:-7}
cd "$(dirname "$0")/.."
build=${ZEL_BUILD_DIR:-$PWD/build/main}
ZEL_BUILD_DIR=$build scripts/build >/dev/null 2>&1
tool=$build/tools/zel-vhd/zel-vhd
[[ -x /usr/bin/time ]] || { echo "check-map.sh: GNU time (/usr/bin/time) is missing" >&2; exit 1; }
scratch=$(mktemp -d "${ZEL_COMPARE_DIR:-${TMPDIR:-/tmp}}/zel-check-map.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
image=$scratch/large.vhd

# make_image STRIDE: every STRIDE-th block stored.
make_image() {
python3 - "$image" "$1" <<'PY'
import struct, sys, uuid

path, stride = sys.argv[1], int(sys.argv[2])
block, size = 2 << 20, 2 << 40
entries = size // block
table_offset, first_block = 1536, 1536 + entries * 4
span = block + 512  # the sector bitmap, then the block's data


def checksum(data, at):
    return ~(sum(data[:at]) + sum(data[at + 4:])) & 0xFFFFFFFF


def footer():
    cylinders, heads, sectors = 65535, 16, 255  # the largest geometry: a disk this size
    f = bytearray(512)
    struct.pack_into(">8sIIQI4sIIQQHBBI", f, 0, b"conectix", 2, 0x10000, 512, 0, b"win ",
                     0x000A0000, 0x5769326B, size, size, cylinders, heads, sectors, 3)
    f[68:84] = uuid.UUID("0ad4042f-5867-41e2-aabd-c4545cf25e11").bytes
    struct.pack_into(">I", f, 64, checksum(f, 64))
    return bytes(f)


header = bytearray(1024)
struct.pack_into(">8sQQIII", header, 0, b"cxsparse", 0xFFFFFFFFFFFFFFFF, table_offset,
                 0x10000, entries, block)
struct.pack_into(">I", header, 36, checksum(header, 36))
table = bytearray(b"\xff" * (entries * 4))
stored = 0
for number in range(0, entries, stride):
    struct.pack_into(">I", table, number * 4, (first_block + stored * span) // 512)
    stored += 1
end = first_block + stored * span
with open(path, "wb") as out:
    out.write(footer())
    out.write(header)
    out.write(table)
    out.seek(end)  # the blocks: holes, read as zeros
    out.write(footer())
PY
}

# measure NAME COMMAND...: RUNS runs; the median and range of wall time and peak memory.
measure() {
  local name=$1
  shift
  local times=() memory=()
  "$@" >/dev/null || [[ $? -le 3 ]]  # warm the page cache; check exits 0, 2 or 3
  for ((run = 0; run < runs; run++)); do
    # GNU time gives wall time to 10 ms only: the shell's clock times the run.
    local start=$EPOCHREALTIME
    /usr/bin/time -v -o "$scratch/time" "$@" >/dev/null || true
    local end=$EPOCHREALTIME
    times+=("$(python3 -c "print($end - $start)")")
    memory+=("$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$scratch/time")")
  done
  python3 - "$name" "${times[*]}" "${memory[*]}" <<'PY'
import statistics, sys
name, times, memory = sys.argv[1], [float(t) for t in sys.argv[2].split()], [int(m) for m in sys.argv[3].split()]
print("%-10s wall %.3f s (%.3f-%.3f)   peak RSS %.1f MiB (%.1f-%.1f)" % (
    name, statistics.median(times), min(times), max(times),
    statistics.median(memory) / 1024, min(memory) / 1024, max(memory) / 1024))
PY
}

for stride in 8 2; do
  make_image "$stride"
  echo "image: $(stat -c %s "$image") bytes, $(du -k "$image" | cut -f1) KiB on disk; $runs runs each"
  "$tool" check "$image" | head -1
  measure check "$tool" check "$image"
  measure "check --json" "$tool" check --json "$image"
  measure "map --json" "$tool" map --json "$image"
  echo "map --json: $("$tool" map --json "$image" | wc -l) runs"
  echo
done
