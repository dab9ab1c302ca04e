"""The disk's holes as convert, cat and the mount give them, against qemu-img on images
that qemu-img makes (dynamic: empty, 1/8, 1/2, full, with a partition table; fixed, with
holes): convert's output and cat's bytes equal qemu-img convert -O raw, and convert
leaves holes where qemu-img's map has no data; on the real FUSE mount, lseek's
SEEK_DATA and SEEK_HOLE give qemu-img map's data runs (cut to each partition), st_blocks
and du count their bytes, and cp --sparse=always copies the raw image as sparse.

An image whose table sends a block past the file's end fails in cat, convert and a read
of the mount with the reason, and info blames the image, not the partition table.

    holes_oracle.py --tool ZEL_VHD --module ZEL_VHD_SO --work-dir DIR

Exits 77 (skipped) when FUSE cannot be mounted here, after the checks without a mount.
"""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import time

from qemu_made import MIB, qemu_vhd, write_mib


def run(arguments, check=True):
    done = subprocess.run(arguments, capture_output=True, check=False)
    if check and done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(arguments), done.returncode,
                                                   done.stderr.decode(errors="replace")))
    return done


def partitioned(work):
    """A raw disk of 64 MiB with an MBR: partition 1 from 1 MiB for 20 MiB, partition 2
    from 33 MiB for 16 MiB; data written in both and between them; as a dynamic VHD."""
    raw = os.path.join(work, "partitioned.raw")
    with open(raw, "wb") as out:
        out.truncate(64 * MIB)
        mbr = bytearray(512)
        for index, (first, count) in enumerate([(1, 20), (33, 16)]):
            entry = struct.pack("<B3sB3sII", 0, b"\0\0\0", 0x83, b"\0\0\0", first * 2048,
                                count * 2048)
            mbr[446 + 16 * index:446 + 16 * (index + 1)] = entry
        mbr[510:512] = b"\x55\xaa"
        out.write(mbr)
    write_mib(raw, [(4, 2), (12, 1), (26, 2), (40, 3)], "raw")
    path = os.path.join(work, "partitioned.vhd")
    run(["qemu-img", "convert", "-f", "raw", "-O", "vpc", raw, path])
    return path, {"disk1p1": (1 * MIB, 20 * MIB), "disk1p2": (33 * MIB, 16 * MIB)}


def make_images(work):
    images = {}
    for name, subformat, size, writes in [
        ("dynamic-empty", "dynamic", 64, []),
        ("dynamic-eighth", "dynamic", 64, [(block * 16, 2) for block in range(4)]),
        ("dynamic-half", "dynamic", 64, [(block * 4, 2) for block in range(16)]),
        ("dynamic-full", "dynamic", 64, [(0, 64)]),
        ("fixed-holes", "fixed", 16, [(2, 1), (9, 3)]),
    ]:
        images[name] = (qemu_vhd(work, name, subformat, size, writes), {})
    images["partitioned"] = partitioned(work)
    return images


def qemu_raw(path, work):
    raw = os.path.join(work, "qemu.raw")
    run(["qemu-img", "convert", "-f", "vpc", "-O", "raw", path, raw])
    with open(raw, "rb") as f:
        return f.read()


def stored_runs(path):
    """Where the disk's bytes are stored: qemu-img map's runs with data for a dynamic
    image; for a fixed one, which qemu-img maps as data throughout, the ranges that the
    kernel reports as data in the image file (its holes are stored as nothing)."""
    mapped = json.loads(run(["qemu-img", "map", "--output=json", "-f", "vpc", path]).stdout)
    if is_fixed(path):
        size = sum(entry["length"] for entry in mapped)
        return [(start, min(end, size)) for start, end in seek_runs(path) if start < size]
    return [(entry["start"], entry["start"] + entry["length"]) for entry in mapped
            if entry["data"]]


def is_fixed(path):
    """Disk Type 2 in the footer."""
    with open(path, "rb") as f:
        f.seek(-512 + 60, os.SEEK_END)
        return struct.unpack(">I", f.read(4))[0] == 2


def data_runs(path, start, length):
    """The stored runs within [start, start + length), from start, joined."""
    runs = []
    for entry_start, entry_end in stored_runs(path):
        entry = {"start": entry_start, "length": entry_end - entry_start, "data": True}
        first = max(entry["start"], start)
        end = min(entry["start"] + entry["length"], start + length)
        if first >= end or not entry["data"]:
            continue
        if runs and runs[-1][1] == first - start:
            runs[-1] = (runs[-1][0], end - start)
        else:
            runs.append((first - start, end - start))
    return runs


# What a file system may store beyond a file's data: the blocks of its extent tree.
METADATA_SLACK = 64 * 1024


def allocated(path):
    return os.stat(path).st_blocks * 512


def seek_runs(path):
    """The data runs that lseek's SEEK_DATA and SEEK_HOLE give, walked from byte 0."""
    runs = []
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        at = 0
        while at < size:
            try:
                data = os.lseek(fd, at, os.SEEK_DATA)
            except OSError:  # ENXIO: no data after `at`
                break
            hole = os.lseek(fd, data, os.SEEK_HOLE)
            runs.append((data, hole))
            at = hole
    finally:
        os.close(fd)
    return runs


class checker:
    def __init__(self):
        self.failures = []

    def equal(self, what, got, expected):
        if got != expected:
            self.failures.append("%s: got %r, expected %r" % (what, got, expected))

    def true(self, what, value):
        if not value:
            self.failures.append(what)


def tool(options, *arguments, check=True):
    return run([options.tool, "--module", options.module, *arguments], check=check)


def check_copies(options, images, work, checks):
    for name, (path, _) in images.items():
        expected = qemu_raw(path, work)
        data = sum(end - start for start, end in data_runs(path, 0, len(expected)))
        for jobs in ("1", "4"):
            out = os.path.join(work, "out.raw")
            tool(options, "convert", "--jobs", jobs, path, out)
            with open(out, "rb") as f:
                checks.equal("%s: convert --jobs %s equals qemu-img's raw" % (name, jobs),
                             f.read() == expected, True)
            checks.true("%s: convert --jobs %s stores %d bytes, at most the %d of data"
                        % (name, jobs, allocated(out), data), allocated(out) <= data + METADATA_SLACK)
            os.unlink(out)
        checks.equal("%s: cat equals qemu-img's raw" % name,
                     tool(options, "cat", path).stdout == expected, True)


def broken(images, work):
    """dynamic-eighth with block 0's table entry set to 7f ff ff 00."""
    path = os.path.join(work, "badbat.vhd")
    shutil.copyfile(images["dynamic-eighth"][0], path)
    with open(path, "r+b") as f:
        f.seek(512 + 16)
        (table,) = struct.unpack(">Q", f.read(8))
        f.seek(table)
        f.write(bytes.fromhex("7fffff00"))
    return path


def check_refusals(options, path, checks):
    size = os.path.getsize(path)
    reason = ("block 0's table entry 0x7fffff00 puts it at byte 1099511496704, past the "
              "file's end at %d" % size)
    disk = "disk 1 ('%s')" % path
    said = tool(options, "cat", path, check=False)
    checks.equal("cat of the broken image", (said.returncode, said.stderr.decode()),
                 (3, "zel-vhd: reading %s failed at byte offset 0 of 67125248: %s\n"
                  % (disk, reason)))
    out = os.path.join(os.path.dirname(path), "broken.raw")
    said = tool(options, "convert", path, out, check=False)
    checks.equal("convert of the broken image", (said.returncode, said.stderr.decode()),
                 (3, "zel-vhd: reading %s failed at byte offset 0 of 67125248: %s; the "
                  "partial output was removed\n" % (disk, reason)))
    info = tool(options, "info", path).stdout.decode()
    checks.true("info blames the table entry: " + info,
                "    unreadable: the first sector could not be read: %s\n" % reason in info)
    checks.true("info does not blame the partition table: " + info, "damaged:" not in info)
    checks.true("info counts the 3 readable blocks only: " + info,
                "    allocated: 6291456 bytes (6.0 MiB)\n" in info)
    return reason


def fuse_unavailable():
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse on this machine"
    if shutil.which("fusermount3") is None:
        return "fusermount3 is missing"
    return None


class mounted:
    """zel-vhd mount --foreground, stopped by unmounting: its standard error is kept."""

    def __init__(self, options, images, point):
        self.point = point
        os.makedirs(point, exist_ok=True)
        self.server = subprocess.Popen(
            [options.tool, "--module", options.module, "mount", "--foreground", *images,
             point], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not os.path.ismount(point):
            if self.server.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the mount did not come up")
            time.sleep(0.02)

    def stop(self):
        if os.path.ismount(self.point):
            run(["fusermount3", "-u", self.point])
        _, err = self.server.communicate(timeout=20)
        return err.decode(errors="replace")


def check_mount(options, images, work, checks):
    for name, (path, partitions) in images.items():
        expected = qemu_raw(path, work)
        mount = mounted(options, [path], os.path.join(work, "mnt"))
        try:
            files = {"disk1": (0, len(expected))}
            files.update(partitions)
            for file, (start, length) in files.items():
                shown = os.path.join(mount.point, file)
                what = "%s/%s" % (name, file)
                runs = data_runs(path, start, length)
                stored = sum(end - begin for begin, end in runs)
                checks.equal(what + ": SEEK_DATA and SEEK_HOLE", seek_runs(shown), runs)
                checks.equal(what + ": st_blocks", allocated(shown), (stored + 511) // 512 * 512)
                du = run(["du", "--block-size=1", shown]).stdout.decode().split()[0]
                checks.equal(what + ": du", int(du), (stored + 511) // 512 * 512)
                copy = os.path.join(work, "copy.raw")
                run(["cp", "--sparse=always", shown, copy])
                with open(copy, "rb") as f:
                    checks.equal(what + ": cp --sparse=always equals qemu-img's raw",
                                 f.read() == expected[start:start + length], True)
                checks.true("%s: cp --sparse=always stores %d bytes, at most the %d of data"
                            % (what, allocated(copy), stored),
                            allocated(copy) <= stored + METADATA_SLACK)
                os.unlink(copy)
        finally:
            err = mount.stop()
        checks.equal(name + ": the mount's standard error", err, "")


def check_mount_refusal(options, path, reason, work, checks):
    mount = mounted(options, [path], os.path.join(work, "mnt"))
    try:
        with open(os.path.join(mount.point, "disk1"), "rb") as f:
            try:
                f.read(4096)
                checks.true("a read of the broken block fails", False)
            except OSError as failure:
                checks.equal("the broken block's errno", failure.errno, 5)
    finally:
        err = mount.stop()
    # The kernel may ask again, in smaller reads: each failure is told alike.
    said = "zel-vhd: reading disk1 at byte 0 failed: %s" % reason
    lines = err.splitlines()
    checks.true("the mount tells the broken block's reason: " + err,
                lines and all(line == said for line in lines))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--work-dir", required=True)
    options = parser.parse_args()
    work = options.work_dir
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    images = make_images(work)
    checks = checker()
    check_copies(options, images, work, checks)
    bad = broken(images, work)
    reason = check_refusals(options, bad, checks)
    unavailable = fuse_unavailable()
    if unavailable is None:
        check_mount(options, images, work, checks)
        check_mount_refusal(options, bad, reason, work, checks)
    for failure in checks.failures:
        print("FAILED: " + failure)
    if checks.failures:
        return 1
    if unavailable is not None:
        print("SKIPPED the mount's checks: " + unavailable)
        return 77
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
