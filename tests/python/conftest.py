"""Fixtures of the zelvhd tests: VHD images made by qemu-img from raw disks that sfdisk,
mkfs and mtools made, each image's raw conversion by qemu-img (the oracle), and lighttpd
serving a directory on 127.0.0.1.

ctest runs these with PYTHONPATH at the built package and ZEL_VHD_TOOL at the zel-vhd
tool of the same build (the judge of `info --json`).
"""

import json
import os
import random
import shutil
import socket
import subprocess
import time
from dataclasses import dataclass, field

import pytest

MIB = 1024 * 1024

# A sanitizer build preloads the sanitizers' runtimes into this interpreter (see
# CMakeLists.txt). The programs the tests start are not built with them and must not get
# them; the child interpreters that import zelvhd must.
SANITIZER_PRELOAD = os.environ.pop("LD_PRELOAD", None)


def python_environment():
    """The environment for a child interpreter that imports zelvhd."""
    environment = dict(os.environ)
    if SANITIZER_PRELOAD:
        environment["LD_PRELOAD"] = SANITIZER_PRELOAD
    return environment


def program(name):
    """The path of the program `name` on PATH or else in /usr/sbin or /sbin, where Debian
    puts sfdisk, mkfs.ext4 and mkfs.vfat and which the PATH of a user who is not root
    leaves out; `name` itself when it is nowhere, to fail as a shell would."""
    path = os.pathsep.join([os.environ.get("PATH", os.defpath), "/usr/sbin", "/sbin"])
    return shutil.which(name, path=path) or name


def run(name, *arguments, **options):
    return subprocess.run([program(name), *arguments], check=True, capture_output=True,
                          **options)


@dataclass
class Image:
    path: str           # the VHD image
    raw: bytes          # qemu-img's raw conversion of it
    partitions: list = field(default_factory=list)  # sfdisk's entries: start, size in bytes
    files: dict = field(default_factory=dict)        # per partition number: {name: bytes}


def qemu_raw(vhd, directory):
    """The disk of `vhd` as qemu-img reads it."""
    out = os.path.join(directory, os.path.basename(vhd) + ".qemu.raw")
    run("qemu-img", "convert", "-f", "vpc", "-O", "raw", vhd, out)
    with open(out, "rb") as file:
        data = file.read()
    os.unlink(out)
    return data


def to_vhd(raw, vhd, subformat):
    run("qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o",
        f"subformat={subformat},force_size=on", raw, vhd)


def sfdisk_partitions(raw):
    """sfdisk's view of the table: [(number, start, size, type, name)] in bytes."""
    table = json.loads(run("sfdisk", "--json", raw).stdout)["partitiontable"]
    sector = table.get("sectorsize", 512)
    found = []
    for entry in table["partitions"]:
        number = int(entry["node"][len(raw):])  # the node is the file's name and the number
        found.append({"number": number, "start": entry["start"] * sector,
                      "size": entry["size"] * sector, "type": entry["type"],
                      "name": entry.get("name", "")})
    return found


def write_at(raw, offset, data_path):
    with open(data_path, "rb") as source, open(raw, "r+b") as disk:
        disk.seek(offset)
        shutil.copyfileobj(source, disk)


def make_filesystems_disk(directory):
    """A 64 MiB MBR disk: partition 1 ext4 (mkfs.ext4 -d), partition 2 FAT (mkfs.vfat and
    mcopy), each holding hello.txt and a 300 KiB file of random bytes; the rest unused."""
    rng = random.Random(21)
    files = {"hello.txt": b"Hello from a partition inside a VHD.\n",
             "random.bin": bytes(rng.getrandbits(8) for _ in range(300 * 1024))}
    content = os.path.join(directory, "content")
    os.makedirs(content, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(content, name), "wb") as file:
            file.write(data)
    raw = os.path.join(directory, "filesystems.raw")
    with open(raw, "wb") as file:
        file.truncate(64 * MIB)
    run("sfdisk", "-q", raw, input=b"label: dos\nstart=2048, size=49152, type=83\n"
                                   b"start=51200, size=49152, type=6\n")
    ext4 = os.path.join(directory, "part.ext4")
    run("mkfs.ext4", "-q", "-F", "-d", content, ext4, "24M")
    fat = os.path.join(directory, "part.fat")
    run("mkfs.vfat", "-C", fat, str(24 * 1024))
    for name in files:
        run("mcopy", "-i", fat, os.path.join(content, name), "::" + name)
    write_at(raw, 2048 * 512, ext4)
    write_at(raw, 51200 * 512, fat)
    return raw, {1: files, 2: files}


def make_gpt_disk(directory):
    """A 16 MiB GPT disk with two named partitions of random bytes."""
    raw = os.path.join(directory, "gpt.raw")
    with open(raw, "wb") as file:
        file.truncate(16 * MIB)
    run("sfdisk", "-q", raw, input=b"label: gpt\n"
        b"start=2048, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=alpha\n"
        b"start=10240, size=12288, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"b\xc3\xa9ta\"\n")
    rng = random.Random(7)
    with open(raw, "r+b") as file:
        for start, size in ((2048 * 512, 4 * MIB), (10240 * 512, 6 * MIB)):
            file.seek(start)
            file.write(bytes(rng.getrandbits(8) for _ in range(256 * 1024)))
            file.seek(start + size - 4096)
            file.write(rng.randbytes(4096))
    return raw


def make_random_disk(directory, name, size, seed):
    """A disk of `size` bytes, random in its first half-block runs and zeros elsewhere, so
    that a dynamic image of it has blocks allocated and not."""
    raw = os.path.join(directory, name)
    rng = random.Random(seed)
    with open(raw, "wb") as file:
        file.truncate(size)
        for start in range(0, size, 2 * MIB):
            if rng.random() < 0.5:
                file.seek(start)
                file.write(rng.randbytes(min(1 * MIB + 12345, size - start)))
    return raw


@pytest.fixture(scope="session")
def images(tmp_path_factory):
    """name -> Image: dynamic and fixed images of a disk with an ext4 and a FAT partition,
    a dynamic GPT disk with named partitions, and a dynamic disk with no table whose size
    is no multiple of the block size."""
    directory = str(tmp_path_factory.mktemp("images"))
    made = {}
    fs_raw, fs_files = make_filesystems_disk(directory)
    gpt_raw = make_gpt_disk(directory)
    plain_raw = make_random_disk(directory, "plain.raw", 7 * MIB + 3 * 512, 3)
    for name, raw, subformat, files in (
            ("filesystems.vhd", fs_raw, "dynamic", fs_files),
            ("filesystems-fixed.vhd", fs_raw, "fixed", fs_files),
            ("gpt.vhd", gpt_raw, "dynamic", {}),
            ("plain.vhd", plain_raw, "dynamic", {})):
        vhd = os.path.join(directory, name)
        to_vhd(raw, vhd, subformat)
        image = Image(vhd, qemu_raw(vhd, directory), files=files)
        image.partitions = sfdisk_partitions(raw) if files or name == "gpt.vhd" else []
        made[name] = image
    return made


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("ZEL_VHD_TOOL")
    if not path:
        pytest.fail("ZEL_VHD_TOOL names no zel-vhd tool (ctest sets it)")
    return path


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Lighttpd:
    """lighttpd serving `root` on 127.0.0.1, over HTTPS when given a certificate."""

    def __init__(self, directory, root, certificate=None, key=None):
        self.port = free_port()
        self.scheme = "https" if certificate else "http"
        config = os.path.join(directory, f"lighttpd-{self.scheme}.conf")
        with open(config, "w") as file:
            file.write(f'server.document-root = "{root}"\nserver.bind = "127.0.0.1"\n'
                       f'server.port = {self.port}\n'
                       f'server.errorlog = "{directory}/lighttpd-{self.scheme}.log"\n'
                       'mimetype.assign = ("" => "application/octet-stream")\n')
            if certificate:
                file.write('server.modules = ("mod_openssl")\nssl.engine = "enable"\n'
                           f'ssl.pemfile = "{certificate}"\nssl.privkey = "{key}"\n')
        self.process = subprocess.Popen([program("lighttpd"), "-D", "-f", config],
                                        stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    pytest.fail(f"lighttpd did not serve {self.scheme} on port {self.port}")
                time.sleep(0.02)

    def url(self, name):
        return f"{self.scheme}://127.0.0.1:{self.port}/{name}"

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10)


@pytest.fixture(scope="module")
def lighttpd(tmp_path_factory):
    """serve(root, certificate=None, key=None): a Lighttpd serving `root`, stopped when
    the module's tests are done."""
    servers = []

    def serve(root, certificate=None, key=None):
        servers.append(Lighttpd(str(tmp_path_factory.mktemp("lighttpd")), root,
                                certificate, key))
        return servers[-1]

    yield serve
    for server in servers:
        server.stop()
