"""zelvhd.probe(): whether zelvhd.open() would take an image, and why not, over files that
qemu-img writes in each format, a differencing VHD, and VHD images cut short."""

import io
import os
import pathlib
import subprocess
import sys

import pytest

import zelvhd
from conftest import python_environment, run

MIB = 1024 * 1024


def vhd_checksum(structure, checksum_offset):
    """The ones' complement of the sum of the structure's bytes but its checksum field."""
    total = sum(structure) - sum(structure[checksum_offset:checksum_offset + 4])
    return (~total & 0xFFFFFFFF).to_bytes(4, "big")


def make_differencing(dynamic, out, parent_name):
    """`dynamic` (a dynamic VHD) made a differencing one whose header names
    `parent_name`: Disk Type 4 in the footer and its copy, the name in the dynamic header,
    and the checksums that these changes need. qemu-img writes no differencing images."""
    data = bytearray(pathlib.Path(dynamic).read_bytes())
    for start in (0, len(data) - 512):
        data[start + 60:start + 64] = (4).to_bytes(4, "big")
        data[start + 64:start + 68] = vhd_checksum(data[start:start + 512], 64)
    header = int.from_bytes(data[16:24], "big")
    name = parent_name.encode("utf-16-be")
    data[header + 64:header + 64 + len(name)] = name
    data[header + 36:header + 40] = vhd_checksum(data[header:header + 1024], 36)
    pathlib.Path(out).write_bytes(bytes(data))


@pytest.fixture(scope="session")
def probed(tmp_path_factory, images):
    """name -> (path, None for an image that open() takes, else words of the reason)."""
    directory = tmp_path_factory.mktemp("probed")
    made = {}

    def create(name, format_name, *options):
        path = str(directory / name)
        run("qemu-img", "create", "-q", "-f", format_name, *options, path, "4M")
        return path

    made["fixed VHD"] = (create("fixed.vhd", "vpc", "-o", "subformat=fixed,force_size=on"), None)
    dynamic = create("dynamic.vhd", "vpc", "-o", "subformat=dynamic,force_size=on")
    made["dynamic VHD"] = (dynamic, None)
    made["VHDX"] = (create("disk.vhdx", "vhdx"), "it is a VHDX image")
    made["qcow2"] = (create("disk.qcow2", "qcow2"), "it is a qcow image")
    made["VMDK"] = (create("disk.vmdk", "vmdk"), "it is a VMDK image")
    made["VDI"] = (create("disk.vdi", "vdi"), "it is a VDI image")
    made["raw"] = (create("disk.raw", "raw"), "its last 512 bytes hold no VHD footer")
    differencing = str(directory / "child.vhd")
    make_differencing(dynamic, differencing, "parent.vhd")
    made["differencing VHD"] = (differencing, "it is a differencing image, which is not "
                                'supported: it needs its parent image ("parent.vhd")')
    # As a copy or a download that stopped: at half of a dynamic image with data in
    # its blocks, and just before a fixed image's footer.
    for name, source, words, keep in (
            ("dynamic VHD cut short", images["filesystems.vhd"].path, "the file looks cut short",
             lambda data: data[:len(data) // 2]),
            ("fixed VHD cut short", made["fixed VHD"][0],
             "its last 512 bytes hold no VHD footer", lambda data: data[:-512])):
        path = directory / ("cut-" + os.path.basename(source))
        path.write_bytes(keep(pathlib.Path(source).read_bytes()))
        made[name] = (str(path), words)
    empty = directory / "empty"
    empty.write_bytes(b"")
    made["empty file"] = (str(empty), "the file is empty")
    return made


IMAGES = ["fixed VHD", "dynamic VHD", "VHDX", "qcow2", "VMDK", "VDI", "raw", "differencing VHD",
          "dynamic VHD cut short", "fixed VHD cut short", "empty file"]

# How an image is given: every way that open() takes one.
FORMS = {
    "str": str,
    "bytes": os.fsencode,
    "pathlib.Path": pathlib.Path,
    "open file": lambda path: open(path, "rb"),
    "io.BytesIO": lambda path: io.BytesIO(pathlib.Path(path).read_bytes()),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name", IMAGES)
def test_probe_answers_as_open_decides(probed, name, form):
    path, words = probed[name]
    image = FORMS[form](path)
    answer = zelvhd.probe(image)
    if words is None:
        assert answer is None
        with zelvhd.open(image) as item:
            assert item.disks[0].size == 4 * MIB
    else:
        assert answer is not None and answer.startswith(words), answer
        # The same words as open() gives for the file it leaves out.
        with pytest.raises(zelvhd.NotVHDError) as raised:
            zelvhd.open(image)
        assert raised.value.left_out[0][1] == answer
    if hasattr(image, "close"):
        image.close()


@pytest.mark.parametrize("given,error", [
    ("no-such-file.vhd", FileNotFoundError),
    (".", IsADirectoryError),
    (io.StringIO("text"), TypeError),
    (42, TypeError),
])
def test_probe_refuses_what_open_refuses(tmp_path, given, error):
    if isinstance(given, str):
        given = str(tmp_path / given)
    with pytest.raises(error):
        zelvhd.probe(given)
    with pytest.raises(error):
        zelvhd.open(given)


def test_probe_needs_no_module(probed):
    # With no module to be found, open() cannot work at all; probe() still answers.
    script = (f"import zelvhd\n"
              f"assert zelvhd.probe({probed['fixed VHD'][0]!r}) is None\n"
              f"print(zelvhd.probe({probed['VHDX'][0]!r}))\n"
              f"try:\n    zelvhd.open({probed['fixed VHD'][0]!r})\n"
              f"except FileNotFoundError:\n    print('open: no module')\n")
    environment = python_environment()
    environment["ZEL_VHD_MODULE"] = "/nonexistent/zel_vhd.so"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=environment, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [zelvhd.probe(probed["VHDX"][0]), "open: no module"]
