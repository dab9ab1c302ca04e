"""The conformance corpus: images written by qemu-img, from raw disks that hold known
patterns, and images written by the test builder (make_builder_corpus). What a disk
holds is never taken from here: the readers tell."""

import hashlib
import os
import subprocess
from dataclasses import dataclass

MIB = 1 << 20
GIB = 1 << 30
BLOCK = 2 * MIB  # the only block size qemu-img writes


@dataclass
class CorpusImage:
    name: str
    maker: str
    outcome: str  # what the module must do: "read", "refuse" or "fail"
    description: str
    path: str


def noise(seed, size):
    return hashlib.shake_256(seed.encode()).digest(size)


def marked_sector(offset):
    text = b"sector at byte %d\n" % offset
    return text + noise("sector %d" % offset, 512 - len(text))


def write_raw(path, size, pieces):
    """A sparse raw disk of `size` bytes holding each (offset, bytes) of `pieces`."""
    with open(path, "wb") as raw:
        raw.truncate(size)
        for offset, data in pieces:
            raw.seek(offset)
            raw.write(data)


# 13 MiB and 5 sectors: not a whole number of blocks.
SMALL_SIZE = 13 * MIB + 5 * 512
SMALL_PATTERNS = [
    (0, marked_sector(0)),
    (2 * MIB - 333, noise("edge 1", 1000)),     # across the edge of blocks 0 and 1
    (4 * MIB - 512, noise("edge 2", 1024)),     # a sector either side of the next edge
    (6 * MIB, noise("block 3", BLOCK)),         # a whole block, then 4 MiB of zeros
    (12 * MIB + 333, noise("odd", 17)),         # a few bytes inside a sector
    (SMALL_SIZE - 512, marked_sector(SMALL_SIZE - 512)),  # in the partial last block
]
LARGE_SIZE = 5 * GIB + 3 * 512
LARGE_PATTERNS = [
    (0, marked_sector(0)),
    (2 * GIB - 333, noise("2 GiB", 1000)),
    (3 * GIB, noise("3 GiB", MIB)),
    (4 * GIB - 512, noise("4 GiB", 1024)),     # either side of 4 GiB
    (LARGE_SIZE - 512, marked_sector(LARGE_SIZE - 512)),
]

# name, qemu-img subcommand, -o options, source: a size to create or a raw disk to convert
QEMU_IMAGES = [
    ("qemu-create-dynamic", "create", "subformat=dynamic", SMALL_SIZE),
    ("qemu-create-dynamic-force-size", "create", "subformat=dynamic,force_size=on", SMALL_SIZE),
    ("qemu-create-fixed", "create", "subformat=fixed", SMALL_SIZE),
    ("qemu-create-fixed-force-size", "create", "subformat=fixed,force_size=on", SMALL_SIZE),
    ("qemu-convert-dynamic", "convert", "subformat=dynamic", "small.raw"),
    ("qemu-convert-dynamic-force-size", "convert", "subformat=dynamic,force_size=on", "small.raw"),
    ("qemu-convert-fixed", "convert", "subformat=fixed", "small.raw"),
    ("qemu-convert-fixed-force-size", "convert", "subformat=fixed,force_size=on", "small.raw"),
    ("qemu-convert-dynamic-5g", "convert", "subformat=dynamic", "large.raw"),
    ("qemu-convert-fixed-5g-force-size", "convert", "subformat=fixed,force_size=on", "large.raw"),
]


def describe_qemu(command, options, source):
    if command == "create":
        return "-o %s; %d B asked for, left empty" % (options, source)
    size = SMALL_SIZE if source == "small.raw" else LARGE_SIZE
    return "-o %s, from the patterned raw disk %s (%d B)" % (options, source, size)


def make_qemu_images(directory):
    write_raw(os.path.join(directory, "small.raw"), SMALL_SIZE, SMALL_PATTERNS)
    write_raw(os.path.join(directory, "large.raw"), LARGE_SIZE, LARGE_PATTERNS)
    images = []
    for name, command, options, source in QEMU_IMAGES:
        path = os.path.join(directory, name + ".vhd")
        if command == "create":
            argv = ["qemu-img", "create", "-q", "-f", "vpc", "-o", options, path, str(source)]
        else:
            argv = ["qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", options,
                    os.path.join(directory, source), path]
        subprocess.run(argv, check=True, stdin=subprocess.DEVNULL)
        images.append(CorpusImage(name, "qemu-img " + command, "read",
                                  describe_qemu(command, options, source), path))
    for raw in ("small.raw", "large.raw"):
        os.remove(os.path.join(directory, raw))
    return images


def make_builder_images(maker, directory):
    subprocess.run([maker, directory], check=True, stdin=subprocess.DEVNULL)
    images = []
    with open(os.path.join(directory, "manifest.tsv"), encoding="utf-8") as manifest:
        for line in manifest:
            name, outcome, description = line.rstrip("\n").split("\t")
            images.append(CorpusImage(name, "builder", outcome, description,
                                      os.path.join(directory, name + ".vhd")))
    return images
