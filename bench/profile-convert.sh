#!/usr/bin/env bash
# Where `zel-vhd convert` spends its processor time: records RUNS conversions of IMAGE
# into DIRECTORY with perf (cpu-clock samples at 4000 Hz, call chains), every run held
# to CPUS, and prints one line per kind of work with its milliseconds per run and its
# share. Each sample is put in one kind by its call chain, first match in this order:
#   page faults        a page fault anywhere in the chain
#   write: lock spin   waiting for the output file's lock (rwsem) inside a write
#   write: pwrite      the rest of pwrite, in the kernel
#   write: fallocate   fallocate, in the kernel
#   read: pread        the image's reads in the kernel (page cache to the host's buffers)
#   zero detection     memcmp (the scan of the output for holes)
#   zero fill          memset in user space (the module's unallocated sectors, the
#                      host's holes of a fixed image; memset's callers are not unwound)
#   copies             memcpy/memmove in user space (the host's windows, the module's
#                      sector buffer)
#   host read calls    the file stream's own code (bounds, window lookup)
#   module loop        the module's own code
#   other              anything else (the start, thread creation, ...)
#
# Usage: bench/profile-convert.sh IMAGE DIRECTORY [CPUS [RUNS [OPTIONS...]]]
#        (CPUS default 0,1; RUNS default 3; OPTIONS are passed to convert)
# Environment: ZEL_BUILD_DIR  the build to profile (default build/main; built first)
set -euo pipefail
image=$1 directory=$2 cpus=${3:-0,1} runs=${4:-3}
shift $(($# < 4 ? $# : 4))
needed=(perf taskset python3)
min_free=0  # the scratch directory holds only perf's records
source "$(dirname "$0")/compare-lib.sh"

work=$scratch
out=$directory/zel-profile-$$.raw
trap 'rm -rf "$scratch" "$out"' EXIT
for ((run = 0; run < runs; run++)); do
  rm -f "$out"
  sync
  perf record -q -F 4000 -g -o "$work/run$run.data" -- \
    taskset -c "$cpus" "$tool" convert -q "$@" "$image" "$out" 2>/dev/null
  perf script -i "$work/run$run.data" -F comm,ip,sym,dso 2>/dev/null >>"$work/samples"
done

python3 - "$work/samples" "$runs" <<'EOF'
import re, sys

kinds = [
    ("page faults", lambda c: any("exc_page_fault" in s for s, _ in c)),
    ("write: lock spin", lambda c: any("pwrite64" in s or "fallocate" in s for s, _ in c)
     and any(s.startswith("rwsem_") for s, _ in c)),
    ("write: pwrite", lambda c: any("sys_pwrite64" in s for s, _ in c)),
    ("write: fallocate", lambda c: any("sys_fallocate" in s for s, _ in c)),
    ("read: pread", lambda c: any("sys_pread64" in s for s, _ in c)),
    ("zero detection", lambda c: c[0][0].startswith("__memcmp")),
    ("zero fill", lambda c: c[0][0].startswith("__memset")),
    ("copies", lambda c: re.match(r"__(memmove|memcpy)", c[0][0]) is not None),
    ("host read calls", lambda c: "zel_host::" in c[0][0]),
    ("module loop", lambda c: "zel_vhd.so" in c[0][1]),
]
samples_path, runs = sys.argv[1], int(sys.argv[2])
counts = {name: 0 for name, _ in kinds}
counts["other"] = 0
chain = []

def settle():
    if not chain:
        return
    for name, matches in kinds:
        if matches(chain):
            counts[name] += 1
            break
    else:
        counts["other"] += 1
    chain.clear()

# perf script: a header line per sample ("zel-vhd"), then one indented frame per line
# ("<address> <symbol> (<object>)"), then a blank line.
with open(samples_path, errors="replace") as lines:
    for line in lines:
        if not line.strip():
            settle()
        elif line[0].isspace():
            frame = line.strip().split(" ", 1)
            rest = frame[1] if len(frame) > 1 else ""
            symbol, _, obj = rest.rpartition(" (")
            chain.append((re.sub(r"\+0x[0-9a-f]+$", "", symbol), obj))
    settle()

total = sum(counts.values())
ms = lambda n: n / 4.0 / runs  # 4000 samples a second
print(f"{'kind':20} {'ms/run':>8} {'share':>6}")
for name, n in counts.items():
    print(f"{name:20} {ms(n):8.0f} {100 * n / max(total, 1):5.0f}%")
print(f"{'total CPU':20} {ms(total):8.0f}")
EOF
