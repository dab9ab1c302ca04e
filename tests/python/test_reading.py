"""Every byte of each disk and partition, through each way of reading, equals qemu-img's
raw conversion; and what open() tells of the disks equals what sfdisk and zel-vhd tell."""

import io
import json
import os
import pathlib
import random
import shutil
import subprocess

import pytest

import zelvhd

IMAGE_NAMES = ["filesystems.vhd", "filesystems-fixed.vhd", "gpt.vhd", "plain.vhd"]


def ranges_of(image):
    """(label, start, size) of the whole disk and of each partition sfdisk lists."""
    yield "disk", 0, len(image.raw)
    for part in image.partitions:
        yield f"partition {part['number']}", part["start"], part["size"]


def files_of(disk):
    """The disk, then a file object of each partition, in the order of ranges_of()."""
    yield disk
    for part in disk.partitions:
        yield part.open()


def read_in_chunks(file, sizes):
    pieces, turn = [], 0
    while True:
        piece = file.read(sizes[turn % len(sizes)])
        turn += 1
        if not piece:
            return b"".join(pieces)
        pieces.append(piece)


def readinto_all(file, buffer_size):
    out, buffer = bytearray(), bytearray(buffer_size)
    while True:
        count = file.readinto(buffer)
        if count == 0:
            return bytes(out)
        out += buffer[:count]


def pread_all(file, size):
    return b"".join(file.pread(size, offset) for offset in range(0, file.size, size))


def seek_each_whence(file):
    """Reads the file in 3 interleaved passes that seek with SEEK_SET, SEEK_CUR and
    SEEK_END in turn; answers the bytes put together."""
    size, step = file.size, 97 * 1024 + 3
    out = bytearray(size)
    rng = random.Random(size)
    offsets = list(range(0, size, step))
    rng.shuffle(offsets)
    for turn, offset in enumerate(offsets):
        whence = turn % 3
        if whence == io.SEEK_SET:
            assert file.seek(offset) == offset
        elif whence == io.SEEK_CUR:
            here = file.tell()
            assert file.seek(offset - here, io.SEEK_CUR) == offset
        else:
            assert file.seek(offset - size, io.SEEK_END) == offset
        assert file.tell() == offset
        data = file.read(step)
        assert file.tell() == offset + len(data)
        out[offset:offset + len(data)] = data
    return bytes(out)


READERS = {
    "read, odd sizes": lambda f: read_in_chunks(f, [1, 511, 4096 * 3 + 1, 1024 * 1024 + 7]),
    "read()": lambda f: f.read(),
    "readall": lambda f: f.readall(),
    "readinto 1 MiB": lambda f: readinto_all(f, 1024 * 1024),
    "readinto 1000 bytes": lambda f: readinto_all(f, 1000),
    "pread 64 KiB + 1": lambda f: pread_all(f, 64 * 1024 + 1),
    "seek from each whence": seek_each_whence,
    "io.BufferedReader": lambda f: read_in_chunks(io.BufferedReader(f, 8192), [100, 70000]),
    "shutil.copyfileobj": lambda f: copy_out(f),
}


def copy_out(file):
    out = io.BytesIO()
    shutil.copyfileobj(file, out, 300 * 1024)
    return out.getvalue()


@pytest.mark.parametrize("reader", READERS, ids=list(READERS))
@pytest.mark.parametrize("name", IMAGE_NAMES)
def test_every_byte_equals_qemu_img(images, name, reader):
    image = images[name]
    with zelvhd.open(image.path) as item:
        (disk,) = item.disks
        for (label, start, size), file in zip(ranges_of(image), files_of(disk), strict=True):
            assert file.size == size, label
            got = READERS[reader](file)
            assert got == image.raw[start:start + size], label


def test_reads_at_and_past_the_end(images):
    image = images["plain.vhd"]
    size = len(image.raw)
    with zelvhd.open(image.path) as item:
        disk = item.disks[0]
        assert disk.pread(10, size - 4) == image.raw[-4:]
        assert disk.pread(10, size) == b""
        assert disk.pread(10, size + 12345) == b""
        assert disk.pread(0, 5) == b""
        disk.seek(size - 3)
        assert disk.read(100) == image.raw[-3:]
        assert disk.read(100) == b""
        assert disk.seek(10, io.SEEK_END) == size + 10
        assert disk.read() == b"" and disk.readinto(bytearray(8)) == 0
        # A position before 0 from the end is refused (io.BytesIO would take it as 0).
        with pytest.raises(ValueError):
            disk.seek(-size - 1, io.SEEK_END)
        # readinto takes any writable buffer (the arguments refused: test_arguments.py).
        view = memoryview(bytearray(600))[50:562]
        disk.seek(512)
        assert disk.readinto(view) == 512 and bytes(view) == image.raw[512:1024]


def test_file_object_traits(images):
    with zelvhd.open(images["gpt.vhd"].path) as item:
        disk = item.disks[0]
        assert isinstance(disk, io.RawIOBase)
        assert disk.readable() and disk.seekable() and not disk.writable()
        assert disk.mode == "rb"
        with pytest.raises(OSError):
            disk.write(b"x")
        with pytest.raises(OSError):
            disk.fileno()
        part = disk.partitions[0].open()
        assert isinstance(part, io.RawIOBase) and part.readable() and not part.writable()


def test_disks_come_in_the_order_of_the_images_with_their_origins(images):
    names = ["plain.vhd", "gpt.vhd", "filesystems.vhd", "plain.vhd"]
    paths = [images[name].path for name in names]
    # str, bytes and os.PathLike paths, in one set.
    given = [paths[0], os.fsencode(paths[1]), pathlib.Path(paths[2]), paths[3]]
    with zelvhd.open(*given) as item:
        assert item.name == "Virtual Hard Disks"
        assert [disk.origin for disk in item.disks] == paths
        assert [disk.number for disk in item.disks] == [1, 2, 3, 4]
        for disk, name in zip(item.disks, names, strict=True):
            assert disk.size == len(images[name].raw)
            assert disk.unit == 512
            assert disk.pread(4096, disk.size // 2) == \
                images[name].raw[disk.size // 2:disk.size // 2 + 4096]


@pytest.mark.parametrize("name", ["filesystems.vhd", "gpt.vhd"])
def test_partitions_are_those_sfdisk_lists(images, name):
    image = images[name]
    with zelvhd.open(image.path) as item:
        found = [{"number": p.number, "start": p.start, "size": p.size, "type": p.type,
                  "name": p.name} for p in item.disks[0].partitions]
    expected = []
    for part in image.partitions:
        entry = dict(part)
        if len(entry["type"]) <= 2:  # MBR: sfdisk writes "6", the table "06"
            entry["type"] = f"{int(entry['type'], 16):02x}"
        expected.append(entry)
    assert found == expected


def test_info_is_what_zel_vhd_info_json_gives(images, tool):
    paths = [images[name].path for name in IMAGE_NAMES]
    shown = json.loads(subprocess.run([tool, "info", "--json", *paths], check=True,
                                      capture_output=True).stdout)
    with zelvhd.open(*paths) as item:
        assert item.name == shown["item"]
        # The tool's info adds the bytes that the image's layout keeps from being read,
        # which the binding does not give.
        for disk in shown["disks"]:
            assert disk.pop("unreadable") == []
        assert [disk.info for disk in item.disks] == shown["disks"]
