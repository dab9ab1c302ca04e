"""zel-vhd info --json's image facts, checked against independent readers of the same
images: qemu-img (info and map), and libvhdi both through vhdiinfo and through its Python
binding, pyvhdi. Where neither reports a field (the time stamp, the creator, the table's
entry count), the footer and header are read here with struct, and the images that
qemu-img made are checked against what qemu-img writes.

The images: made by qemu-img create -f vpc (fixed and dynamic, several sizes, with data
written by qemu-io, and with force_size), and every image of the conformance corpus that
the module reads, made by the test builder.

    info_oracle.py --tool ZEL_VHD --module ZEL_VHD_SO --builder-corpus MAKE_BUILDER_CORPUS
                   --work-dir DIR
"""

import argparse
import ctypes
import datetime
import json
import math
import os
import re
import shutil
import struct
import sys

import pyvhdi

from qemu_made import run

VHD_EPOCH = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)
NO_DATA_OFFSET = 0xFFFFFFFFFFFFFFFF


class Checker:
    def __init__(self):
        self.failures = []
        self.checks = 0

    def equal(self, image, what, ours, theirs, reader):
        self.checks += 1
        if ours != theirs:
            self.failures.append("%s: %s is %r, %s says %r" % (image, what, ours, reader, theirs))


def zel_info(options, path):
    report = json.loads(run([options.tool, "info", "--json", "--module", options.module, path]))
    (disk,) = report["disks"]
    return disk


def stored_fields(path):
    """The footer (and the dynamic header) as stored, read with struct."""
    with open(path, "rb") as image:
        image.seek(-512, 2)
        footer = image.read(512)
        (data_offset,) = struct.unpack_from(">Q", footer, 16)
        header = None
        if data_offset != NO_DATA_OFFSET:
            image.seek(data_offset)
            header = image.read(1024)
    (time_stamp,) = struct.unpack_from(">I", footer, 24)
    creator = footer[28:32].rstrip(b"\0 ").decode("ascii")
    version, host_os = struct.unpack_from(">II", footer, 32)
    cylinders, heads, sectors = struct.unpack_from(">HBB", footer, 56)
    fields = {
        "timestamp": (VHD_EPOCH + datetime.timedelta(seconds=time_stamp)).strftime(
            "%Y-%m-%dT%H:%M:%SZ"),
        "creator": {"application": creator, "version": "%d.%d" % (version >> 16, version & 0xFFFF),
                    "host_os": struct.pack(">I", host_os).rstrip(b"\0 ").decode("ascii")},
        "geometry": {"cylinders": cylinders, "heads": heads, "sectors_per_track": sectors},
        "saved_state": footer[84] != 0,
    }
    if header is not None:
        (fields["table_entries"],) = struct.unpack_from(">I", header, 28)
    return fields


def qemu_info(path, size_from):
    opts = "driver=vpc,force_size_calc=%s,file.filename=%s" % (size_from, path)
    return json.loads(run(["qemu-img", "info", "--output=json", "--image-opts", opts]))


def qemu_data_bytes(path):
    """The bytes that qemu-img map finds data in, over a disk as large as Current Size."""
    opts = "driver=vpc,force_size_calc=current_size,file.filename=%s" % path
    extents = json.loads(run(["qemu-img", "map", "--output=json", "--image-opts", opts]))
    return sum(extent["length"] for extent in extents if extent["data"])


def vhdiinfo(path):
    text = run(["vhdiinfo", path])
    found = {}
    for key, pattern in (("type", r"Disk type\s*:\s*(\w+)"),
                         ("media_size", r"Media size\s*:.*\((\d+) bytes\)"),
                         ("uuid", r"Identifier\s*:\s*([0-9a-f-]+)")):
        match = re.search(pattern, text)
        found[key] = match.group(1) if match else None
    return found


def check_with_qemu(checker, name, path, ours, by_geometry, by_current):
    shape = ours["geometry"]
    # The largest geometry (65535/16/255) is written for any disk that it cannot describe:
    # qemu-img then takes Current Size even when asked for the geometry's size.
    if (shape["cylinders"], shape["heads"], shape["sectors_per_track"]) != (65535, 16, 255):
        checker.equal(name, "the geometry's size",
                      shape["cylinders"] * shape["heads"] * shape["sectors_per_track"] * 512,
                      by_geometry["virtual-size"], "qemu-img (force_size_calc=chs)")
    checker.equal(name, "current_size", ours["current_size"], by_current["virtual-size"],
                  "qemu-img (force_size_calc=current_size)")
    if ours["type"] == "dynamic":
        checker.equal(name, "block_size", ours["block_size"], by_current.get("cluster-size"),
                      "qemu-img")
        # qemu-img maps a disk of Current Size; allocated_bytes counts up to Original Size.
        if ours["current_size"] == ours["original_size"]:
            checker.equal(name, "allocated_bytes", ours["allocated_bytes"], qemu_data_bytes(path),
                          "qemu-img map")


def check_image(options, checker, name, path, made_by_qemu=None):
    ours = zel_info(options, path)

    # libvhdi: the type, the identifier and the size (libvhdi's media size is Original Size).
    handle = pyvhdi.file()
    handle.open(path)
    try:
        checker.equal(name, "type", ours["type"],
                      {2: "fixed", 3: "dynamic"}.get(handle.disk_type), "pyvhdi")
        checker.equal(name, "uuid", ours["uuid"], handle.identifier, "pyvhdi")
        checker.equal(name, "original_size", ours["original_size"], handle.media_size, "pyvhdi")
    finally:
        handle.close()
    listed = vhdiinfo(path)
    checker.equal(name, "type", ours["type"], (listed["type"] or "").lower(), "vhdiinfo")
    checker.equal(name, "uuid", ours["uuid"], listed["uuid"], "vhdiinfo")
    checker.equal(name, "original_size", ours["original_size"], int(listed["media_size"] or -1),
                  "vhdiinfo")

    # qemu-img: the size by geometry and by Current Size, the block size, and where the
    # data lie.
    try:
        by_geometry = qemu_info(path, "chs")
        by_current = qemu_info(path, "current_size")
    except RuntimeError as refused:
        # qemu-img reads only block sizes that are powers of two, for one.
        print("%s: not compared with qemu-img, which refuses it: %s" % (name, refused))
        by_geometry = by_current = None
    if by_geometry is not None:
        check_with_qemu(checker, name, path, ours, by_geometry, by_current)

    # The footer read here.
    stored = stored_fields(path)
    for key, value in stored.items():
        if key != "table_entries" or ours["type"] == "dynamic":
            checker.equal(name, key, ours[key], value, "the stored footer")

    if made_by_qemu is not None:
        started, ended, application = made_by_qemu
        checker.equal(name, "creator", ours["creator"],
                      {"application": application, "version": "5.3", "host_os": "Wi2k"},
                      "qemu-img's writer")
        stamp = datetime.datetime.strptime(ours["timestamp"], "%Y-%m-%dT%H:%M:%SZ").replace(
            tzinfo=datetime.timezone.utc).timestamp()
        checker.equal(name, "timestamp within the creation", started - 1 <= stamp <= ended + 1,
                      True, "the clock around qemu-img create")
        if ours["type"] == "dynamic":
            checker.equal(name, "table_entries", ours["table_entries"],
                          math.ceil(ours["current_size"] / ours["block_size"]), "qemu-img's writer")
    return ours


QEMU_IMAGES = [
    # name, subformat, size, extra options, writes (offset, length) by qemu-io
    ("qemu-fixed-10m", "fixed", "10M", "", [(0, 4096), (5 << 20, 512)]),
    ("qemu-fixed-1g-empty", "fixed", "1G", "", []),
    ("qemu-dynamic-10m", "dynamic", "10M", "", [(0, 1 << 20), (5 << 20, 512)]),
    ("qemu-dynamic-100m-scattered", "dynamic", "100M", "",
     [(3 << 20, 4096), (50 << 20, 3 << 20), (99 << 20, 512)]),
    ("qemu-dynamic-4g-sparse", "dynamic", "4G", "", [(0, 512), ((4 << 30) - (1 << 20), 512)]),
    ("qemu-dynamic-force-size", "dynamic", "5000000", ",force_size=on", [(4096, 8192)]),
    ("qemu-fixed-force-size", "fixed", "7M", ",force_size=on", [(0, 512)]),
]


# The clock qemu-img stamps an image with: time(2), whole seconds of a clock that may run
# a few milliseconds behind the one time.time() reads, so that an image made just after
# a second began could bear the second before.
LIBC = ctypes.CDLL(None)
LIBC.time.restype = ctypes.c_long


def make_qemu_image(directory, name, subformat, size, extra, writes):
    path = os.path.join(directory, name + ".vhd")
    started = LIBC.time(None)
    run(["qemu-img", "create", "-q", "-f", "vpc", "-o", "subformat=" + subformat + extra, path,
         size])
    ended = LIBC.time(None)
    for number, (offset, length) in enumerate(writes):
        run(["qemu-io", "-f", "vpc", "-c", "write -P %d %d %d" % (number + 1, offset, length),
             path])
    application = "qem2" if "force_size=on" in extra else "qemu"
    return path, (started, ended, application)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--builder-corpus", required=True)
    parser.add_argument("--work-dir", required=True)
    options = parser.parse_args()

    shutil.rmtree(options.work_dir, ignore_errors=True)
    qemu_dir = os.path.join(options.work_dir, "qemu")
    builder_dir = os.path.join(options.work_dir, "builder")
    os.makedirs(qemu_dir)
    os.makedirs(builder_dir)
    checker = Checker()

    for name, subformat, size, extra, writes in QEMU_IMAGES:
        path, made = make_qemu_image(qemu_dir, name, subformat, size, extra, writes)
        ours = check_image(options, checker, name, path, made)
        print("%-32s %-8s %s %s allocated %s" % (name, ours["type"], ours["creator"]["application"],
                                               ours["timestamp"], ours.get("allocated_bytes", "-")))

    run([options.builder_corpus, builder_dir])
    with open(os.path.join(builder_dir, "manifest.tsv"), encoding="utf-8") as manifest:
        read = [line.split("\t")[0] for line in manifest if line.split("\t")[1] == "read"]
    for name in read:
        ours = check_image(options, checker, name, os.path.join(builder_dir, name + ".vhd"))
        print("%-32s %-8s allocated %s" % (name, ours["type"], ours.get("allocated_bytes", "-")))

    print("%d images, %d comparisons, %d differences" % (len(QEMU_IMAGES) + len(read),
                                                         checker.checks, len(checker.failures)))
    for failure in checker.failures:
        print("DIFFERS: " + failure)
    shutil.rmtree(options.work_dir, ignore_errors=True)
    return 1 if checker.failures else 0


if __name__ == "__main__":
    sys.exit(main())
