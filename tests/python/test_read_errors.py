"""Image files that the system fails to read, as a failing disk does: nbdkit's file plugin
under its ddrescue filter serves the image with a range marked bad, and nbdfuse shows the
export as a file on a FUSE mount, whose reads of that range fail with EIO."""

import contextlib
import errno
import io
import os
import shutil
import subprocess
import tempfile
import time

import pytest

import zelvhd

KIB = 1024
MIB = 1024 * KIB


def faulty_files_unavailable():
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "faulty files need FUSE, and /dev/fuse is not usable here"
    for program in ("nbdkit", "nbdfuse", "fusermount3"):
        if shutil.which(program) is None:
            return f"faulty files need {program}, which is not installed"
    probe = subprocess.run(["nbdkit", "--filter=ddrescue", "file", "--dump-plugin"],
                           capture_output=True)
    if probe.returncode != 0:
        return "faulty files need nbdkit's file plugin and ddrescue filter, which do not load"
    return ""


def wait_for_file(path, process, what):
    deadline = time.monotonic() + 30
    while not (os.path.exists(path) and os.path.getsize(path) > 0):
        if process.poll() is not None:
            raise RuntimeError(f"{what} ended before it was ready")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} was not ready within 30 s")
        time.sleep(0.01)


@contextlib.contextmanager
def faulty_file(image, mount_dir, bad_start, bad_length):
    """`image` as mount_dir/bad.vhd, whose bytes [bad_start, bad_start + bad_length) fail
    with EIO. Stops both programs (by their process ids) and unmounts on the way out."""
    size = os.path.getsize(image)
    bad_end = min(bad_start + bad_length, size)
    work = tempfile.mkdtemp(prefix="faulty-file-")
    with open(os.path.join(work, "map"), "w") as map_file:
        map_file.write("# Rescue Logfile\n0x0 +\n")
        for start, end, status in ((0, bad_start, "+"), (bad_start, bad_end, "-"),
                                   (bad_end, size, "+")):
            if start < end:
                map_file.write(f"{start:#x} {end - start:#x} {status}\n")
    os.makedirs(mount_dir, exist_ok=True)
    log = open(os.path.join(work, "log"), "w")
    nbdkit = nbdfuse = None
    try:
        nbdkit = subprocess.Popen(
            ["nbdkit", "--foreground", "--exit-with-parent", "--readonly", "--unix",
             os.path.join(work, "socket"), "--pidfile", os.path.join(work, "nbdkit.pid"),
             "--filter=ddrescue", "file", "file=" + os.path.abspath(image),
             "ddrescue-mapfile=" + os.path.join(work, "map")],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        wait_for_file(os.path.join(work, "nbdkit.pid"), nbdkit, "nbdkit")
        path = os.path.join(mount_dir, "bad.vhd")
        nbdfuse = subprocess.Popen(
            ["nbdfuse", "--readonly", "--pidfile", os.path.join(work, "nbdfuse.pid"), path,
             "--unix", os.path.join(work, "socket")],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        wait_for_file(os.path.join(work, "nbdfuse.pid"), nbdfuse, "nbdfuse")
        assert os.path.getsize(path) == size
        yield path
    finally:
        if nbdfuse is not None:
            for _ in range(50):
                if subprocess.run(["fusermount3", "-u", "-q", mount_dir]).returncode == 0:
                    break
                if nbdfuse.poll() is not None:
                    break
                time.sleep(0.1)
            try:
                nbdfuse.wait(10)
            except subprocess.TimeoutExpired:
                nbdfuse.kill()
                nbdfuse.wait()
                subprocess.run(["fusermount3", "-u", "-z", "-q", mount_dir])
        if nbdkit is not None:
            nbdkit.terminate()
            try:
                nbdkit.wait(10)
            except subprocess.TimeoutExpired:
                nbdkit.kill()
                nbdkit.wait()
        log.close()
        shutil.rmtree(work, ignore_errors=True)
        with contextlib.suppress(OSError):
            os.rmdir(mount_dir)


@pytest.fixture
def need_faulty_files():
    reason = faulty_files_unavailable()
    if reason:
        pytest.skip(reason)


def test_a_failed_read_names_the_disk_offset_and_reason(images, tmp_path, need_faulty_files):
    # A fixed image holds its disk from byte 0 on: the bad range is at the same disk offset.
    image = images["filesystems-fixed.vhd"]
    bad_start = 1 * MIB + 64 * KIB
    with faulty_file(image.path, str(tmp_path / "mount"), bad_start, 64 * KIB) as path:
        with zelvhd.open(path) as item:
            disk = item.disks[0]
            part = disk.partitions[0].open()  # starts at 1 MiB
            assert disk.pread(64 * KIB, 1 * MIB) == image.raw[1 * MIB:bad_start]
            assert disk.pread(MIB, bad_start + 64 * KIB) == \
                image.raw[bad_start + 64 * KIB:bad_start + 64 * KIB + MIB]
            buffer = bytearray(b"\x5a" * MIB)
            reads = {
                "pread": lambda: disk.pread(MIB, MIB),
                "read": lambda: (disk.seek(MIB), disk.read(MIB)),
                "readinto": lambda: (disk.seek(MIB), disk.readinto(buffer)),
                "partition pread": lambda: part.pread(256 * KIB, 0),
                "io.BufferedReader": lambda: io.BufferedReader(part, 128 * KIB).read(),
                "a 512-byte read in the range": lambda: disk.pread(512, bad_start + 4096),
            }
            for name, read in reads.items():
                disk.seek(7)
                with pytest.raises(OSError) as raised:
                    read()
                error = raised.value
                assert error.errno == errno.EIO, name
                assert error.disk == 1, name
                first_bad = bad_start + 4096 if "512" in name else bad_start
                assert error.offset == first_bad, name
                assert error.reason == \
                    f"reading '{path}' failed at byte {first_bad}: Input/output error", name
                assert str(error) == (
                    f"[Errno 5] reading disk 1 ('{path}') failed at byte offset {first_bad} "
                    f"of {disk.size}: {error.reason}"), name
                if name in ("read", "readinto"):
                    assert disk.tell() == MIB, name  # a failed read moves nothing


def test_a_failed_read_while_opening(images, tmp_path, need_faulty_files):
    image = images["filesystems-fixed.vhd"]
    size = os.path.getsize(image.path)
    # The footer, which the module reads first.
    with faulty_file(image.path, str(tmp_path / "mount"), size - 512, 512) as path:
        with pytest.raises(OSError) as raised:
            zelvhd.open(images["plain.vhd"].path, path)
        assert raised.value.errno == errno.EIO
        assert not isinstance(raised.value, zelvhd.NotVHDError)
        assert f"reading '{path}' failed at byte" in str(raised.value)
        assert "Input/output error" in str(raised.value)


def test_probe_answers_the_failed_read(images, tmp_path, need_faulty_files):
    image = images["filesystems-fixed.vhd"]
    footer = os.path.getsize(image.path) - 512
    with faulty_file(image.path, str(tmp_path / "mount"), footer, 512) as path:
        assert zelvhd.probe(path) == \
            f"reading '{path}' failed at byte {footer}: Input/output error"
