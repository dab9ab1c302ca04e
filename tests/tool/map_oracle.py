"""zel-vhd map --json against qemu-img map --output=json -f vpc on images that qemu-img
makes, dynamic (empty, 1/8, 1/2 and fully written) and fixed (as created, with holes,
and written in full): the runs must agree in every field. With --partition, the runs
are qemu-img's cut to the partition and counted from its first byte.

    map_oracle.py --tool ZEL_VHD --module ZEL_VHD_SO --work-dir DIR
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

from qemu_made import MIB, qemu_vhd, run, write_mib


def make_images(work):
    return {name: qemu_vhd(work, name, subformat, size_mib, writes)
            for name, subformat, size_mib, writes in [
                ("dynamic-empty", "dynamic", 64, []),
                ("dynamic-eighth", "dynamic", 64, [(block * 16, 2) for block in range(4)]),
                ("dynamic-half", "dynamic", 64, [(block * 4, 2) for block in range(16)]),
                ("dynamic-full", "dynamic", 64, [(0, 64)]),
                ("dynamic-odd-writes", "dynamic", 40, [(3, 1), (9, 5), (30, 1)]),
                ("fixed-created", "fixed", 16, []),
                ("fixed-holes", "fixed", 16, [(2, 1), (9, 3)]),
                ("fixed-full", "fixed", 16, [(0, 16)]),
            ]}


def zel_map(options, path, *more):
    """zel-vhd map, spelt as qemu-img map is."""
    return json.loads(run([options.tool, "--module", options.module, "map", "--output=json",
                           *more, path]))


def qemu_map(path):
    return json.loads(run(["qemu-img", "map", "--output=json", "-f", "vpc", path]))


def cut(runs, start, length):
    """qemu-img's runs within [start, start + length), counted from start."""
    out = []
    for entry in runs:
        first = max(entry["start"], start)
        end = min(entry["start"] + entry["length"], start + length)
        if first >= end:
            continue
        part = dict(entry, start=first - start, length=end - first)
        if "offset" in entry:
            part["offset"] = entry["offset"] + first - entry["start"]
        out.append(part)
    return out


def partitioned(work):
    """A dynamic image whose MBR holds one partition from 3 MiB, 20 MiB long, with data
    written in and around it."""
    raw = os.path.join(work, "parted.raw")
    with open(raw, "wb") as out:
        out.truncate(32 * MIB)
    subprocess.run(["sfdisk", "-q", raw], input="label: dos\n6144,40960,83\n", text=True,
                   check=True)
    write_mib(raw, [(2, 2), (10, 1), (22, 2)], fmt="raw")
    path = os.path.join(work, "parted.vhd")
    run(["qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic", raw, path])
    os.unlink(raw)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--work-dir", required=True)
    options = parser.parse_args()
    shutil.rmtree(options.work_dir, ignore_errors=True)
    os.makedirs(options.work_dir)

    failures = []
    for name, path in make_images(options.work_dir).items():
        ours, theirs = zel_map(options, path), qemu_map(path)
        if ours == theirs:
            print("ok: %s: %d runs, as qemu-img map" % (name, len(ours)))
        else:
            failures.append("%s: zel-vhd map %s, qemu-img map %s" % (name, ours, theirs))

    path = partitioned(options.work_dir)
    ours = zel_map(options, path, "--partition", "1")
    theirs = cut(qemu_map(path), 3 * MIB, 20 * MIB)
    if ours == theirs:
        print("ok: partition 1: %d runs, as qemu-img map's cut to it" % len(ours))
    else:
        failures.append("partition 1: zel-vhd map %s, qemu-img map cut %s" % (ours, theirs))

    for failure in failures:
        print("FAIL: " + failure)
    shutil.rmtree(options.work_dir, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
