"""The binding's own look at an image's layout: the runs of Disk.extents() and
Partition.extents() against `zel-vhd map --json`, and the reason given for a read that
the module refuses though no read of the file failed."""

import json
import os
import shutil
import struct
import subprocess

import pytest

import zelvhd

IMAGE_NAMES = ["filesystems.vhd", "filesystems-fixed.vhd", "gpt.vhd", "plain.vhd"]


def mapped(tool, path, partition=None):
    """`zel-vhd map --json`'s runs, in the keys of extents(): offset None where absent."""
    command = [tool, "map", "--json", path]
    if partition is not None:
        command[2:2] = ["--partition", str(partition)]
    runs = json.loads(subprocess.run(command, check=True, capture_output=True).stdout)
    return [{"start": run["start"], "length": run["length"], "data": run["data"],
             "zero": run["zero"], "offset": run.get("offset")} for run in runs]


@pytest.mark.parametrize("name", IMAGE_NAMES)
def test_extents_are_the_runs_of_map_json(images, tool, name):
    path = images[name].path
    with zelvhd.open(path) as item:
        disk = item.disks[0]
        assert disk.extents() == mapped(tool, path)
        assert sum(run["length"] for run in disk.extents()) == disk.size
        for part in disk.partitions:
            assert part.extents() == mapped(tool, path, part.number), part.number


def test_extents_of_a_closed_item_raise_value_error(images):
    with zelvhd.open(images["plain.vhd"].path) as item:
        disk = item.disks[0]
    with pytest.raises(ValueError):
        disk.extents()


def damaged(source, directory, name, offset, value):
    """A copy of the dynamic image `source` with `value` written at `offset`, where an
    offset below 0 counts into the Block Allocation Table (whose place the header says)."""
    path = os.path.join(directory, name)
    shutil.copy(source, path)
    with open(path, "r+b") as file:
        file.seek(512 + 16)
        table = struct.unpack(">Q", file.read(8))[0]
        file.seek(table + (-offset - 1) * 4 if offset < 0 else offset)
        file.write(value)
    return path


@pytest.mark.parametrize("name, offset, value, reason", [
    ("entry-past-the-end", -1, bytes.fromhex("7fffff00"),
     "block 0's table entry 0x7fffff00 puts it at byte 1099511496704, past the file's end "
     "at {size}"),
    ("block-size-0", 512 + 32, struct.pack(">I", 0),
     "the image's Block Size is 0: no byte has a block"),
    ("table-past-the-end", 512 + 16, struct.pack(">Q", 1 << 30),
     "block 0's table entry lies at byte 1073741824, past the file's end at {size}"),
])
def test_a_refused_read_says_why_from_the_layout(images, tmp_path, name, offset, value,
                                                   reason):
    path = damaged(images["plain.vhd"].path, str(tmp_path), name + ".vhd", offset, value)
    expected = reason.format(size=os.path.getsize(path))
    with zelvhd.open(path) as item:
        disk = item.disks[0]
        assert disk.info["check"]["corruptions"] >= 1
        with pytest.raises(OSError) as raised:
            disk.pread(4096, 0)
    assert raised.value.reason == expected
    assert raised.value.offset == 0
    assert str(raised.value).endswith("failed at byte offset 0 of " + str(disk.size) + ": " +
                                      expected)


def test_allocated_bytes_count_what_the_file_stores_as_info_does(images, tmp_path, tool):
    """A block whose table entry points past the file's end is not stored: the binding's
    allocated_bytes is the tool's, on a sound image and on a damaged one."""
    sound = images["plain.vhd"].path
    bad = damaged(sound, str(tmp_path), "entry-past-the-end.vhd", -1, bytes.fromhex("7fffff00"))
    for path in (sound, bad):
        shown = json.loads(subprocess.run([tool, "info", "--json", path],
                                          capture_output=True).stdout)["disks"][0]
        with zelvhd.open(path) as item:
            assert item.disks[0].info["allocated_bytes"] == shown["allocated_bytes"], path
    with zelvhd.open(sound) as item, zelvhd.open(bad) as damaged_item:
        assert damaged_item.disks[0].info["allocated_bytes"] < item.disks[0].info["allocated_bytes"]
