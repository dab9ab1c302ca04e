"""Python's errors for what cannot be opened, closed objects, the module's path, and
objects freed in any order (in child interpreters, so that a crash fails only its case)."""

import errno
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

import zelvhd
from conftest import python_environment


def test_paths_that_cannot_be_read(images, tmp_path):
    missing = tmp_path / "missing.vhd"
    with pytest.raises(FileNotFoundError) as raised:
        zelvhd.open(images["plain.vhd"].path, missing)
    assert raised.value.filename == str(missing)
    with pytest.raises(IsADirectoryError) as raised:
        zelvhd.open(str(tmp_path))
    assert raised.value.filename == str(tmp_path)


def test_a_path_without_permission(images):
    """Run as the user nobody when the suite runs as root, whom no mode stops. The file and
    a copy of the module lie in a directory of their own that nobody can reach, wherever
    the build is (a checkout in /root is not), so that only the file's mode refuses it."""
    with tempfile.TemporaryDirectory(prefix="zelvhd-test-") as place:
        os.chmod(place, 0o755)
        locked = os.path.join(place, "locked.vhd")
        module = os.path.join(place, "zel_vhd.so")
        shutil.copyfile(images["plain.vhd"].path, locked)
        shutil.copyfile(zelvhd.module_path, module)
        os.chmod(locked, 0)
        script = textwrap.dedent(f"""
            import os, zelvhd
            if os.getuid() == 0:
                os.setgid(65534); os.setuid(65534)
            try:
                zelvhd.open({locked!r}, module={module!r})
            except PermissionError as error:
                print("PermissionError", error.filename)
        """)
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                env=python_environment())
    assert result.stdout.strip() == f"PermissionError {locked}", result.stderr


def test_files_that_hold_no_vhd_are_named_with_their_reasons(images, tmp_path):
    empty = tmp_path / "empty.vhd"
    empty.write_bytes(b"")
    raw = tmp_path / "disk.raw"
    raw.write_bytes(images["plain.vhd"].raw[:1024 * 1024])
    with pytest.raises(zelvhd.NotVHDError) as raised:
        zelvhd.open(images["plain.vhd"].path, empty, images["gpt.vhd"].path, raw)
    error = raised.value
    assert isinstance(error, ValueError)
    assert [name for name, _ in error.left_out] == [os.fsencode(empty), os.fsencode(raw)]
    message = str(error)
    for name, reason in error.left_out:
        assert f"'{os.fsdecode(name)}' is left out: {reason}" in message
    assert images["plain.vhd"].path not in message
    # None accepted: the message says so first.
    with pytest.raises(zelvhd.NotVHDError, match="^no VHD image found: "):
        zelvhd.open(raw)


def test_the_module(images, tmp_path):
    build_module = zelvhd.module_path
    assert build_module and os.path.isfile(build_module)
    with zelvhd.open(images["plain.vhd"].path, module=build_module) as item:
        assert item.disks[0].size == len(images["plain.vhd"].raw)
    with pytest.raises(FileNotFoundError):
        zelvhd.open(images["plain.vhd"].path, module=tmp_path / "none.so")
    not_module = tmp_path / "not_a_module.so"
    not_module.write_bytes(b"not an ELF file")
    with pytest.raises(OSError, match="not_a_module.so"):
        zelvhd.open(images["plain.vhd"].path, module=not_module)
    with pytest.raises(TypeError):
        zelvhd.open()


def test_module_path_follows_zel_vhd_module(monkeypatch, tmp_path):
    monkeypatch.setenv("ZEL_VHD_MODULE", str(tmp_path / "elsewhere.so"))
    assert zelvhd.module_path == str(tmp_path / "elsewhere.so")
    monkeypatch.delenv("ZEL_VHD_MODULE")
    assert zelvhd.module_path.endswith("/zel_vhd.so")


def test_closed_objects_raise_value_error(images):
    image = images["filesystems.vhd"]
    with zelvhd.open(image.path, image.path) as item:
        first, second = item.disks
        part_file = first.partitions[0].open()
        first.close()
        # A disk closed alone leaves the rest open.
        assert first.closed and not second.closed and not part_file.closed
        assert second.pread(8, 0) == image.raw[:8] and part_file.read(4)
        for call in (lambda: first.read(1), lambda: first.readinto(bytearray(1)),
                     lambda: first.pread(1, 0), lambda: first.seek(0), lambda: first.tell(),
                     lambda: first.readable()):
            with pytest.raises(ValueError):
                call()
    # Leaving the item's `with` closes every disk and partition file of it.
    assert item.closed and second.closed and part_file.closed
    for call in (lambda: second.read(1), lambda: second.pread(1, 0),
                 lambda: part_file.read(1), lambda: second.seek(0),
                 lambda: second.partitions[0].open().read(1)):
        with pytest.raises(ValueError):
            call()
    item.close()  # twice is no error
    second.close()


def run_python(script):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                            text=True, timeout=120, env=python_environment())
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result.stdout


ORDERS = {
    "item first, disk reads on": """
        item = zelvhd.open(PATH, io.BytesIO(open(PATH, 'rb').read()))
        disks = item.disks; part = disks[0].partitions[0].open()
        del item; gc.collect()
        assert disks[1].pread(4, 0) == RAW[:4] and part.read(4)
        del disks; gc.collect(); assert part.read(4)
        del part; gc.collect()
    """,
    "partition file outlives everything": """
        part = zelvhd.open(PATH).disks[0].partitions[1].open()
        gc.collect(); assert len(part.read(1000)) == 1000
    """,
    # The image's read() waits, inside the read of 1 MiB at 1 MiB, until the item has been
    # closed and the disk dropped by all but the reading thread, which frees it last.
    "item closed and disk dropped while a read is in flight": """
        import hashlib, threading, weakref
        inside, go_on = threading.Event(), threading.Event()
        class Gate(io.BytesIO):
            armed = False
            def read(self, size=-1):
                if self.armed:
                    Gate.armed = False
                    inside.set(); assert go_on.wait(60)
                return super().read(size)
        item = zelvhd.open(Gate(open(PATH, 'rb').read()))
        disk = item.disks[0]; freed = weakref.ref(disk)
        outcome = []
        def reader(d):
            try:
                outcome.append(d.pread(1 << 20, 1 << 20))
            except (OSError, ValueError) as error:
                outcome.append(error)
        thread = threading.Thread(target=reader, args=(disk,))
        Gate.armed = True; thread.start()
        assert inside.wait(60), "the read never reached the image"
        item.close(); del item, disk; gc.collect()
        assert freed() is not None and thread.is_alive()  # the read holds the disk
        go_on.set(); thread.join(60); assert not thread.is_alive()
        del thread; gc.collect(); assert freed() is None
        (got,) = outcome
        if isinstance(got, bytes):
            assert hashlib.sha256(got).hexdigest() == MIB_AT_MIB, "wrong bytes"
        else:  # a clean error: the disk's item was closed
            assert "closed" in str(got), repr(got)
    """,
    "interpreter ends with everything alive": """
        item = zelvhd.open(PATH, io.BytesIO(open(PATH, 'rb').read()))
        keep = [item, item.disks, [p.open() for p in item.disks[0].partitions]]
        keep[2][0].read(10)
    """,
    "cycles freed by the collector": """
        item = zelvhd.open(PATH, io.BytesIO(open(PATH, 'rb').read()))
        for disk in item.disks: disk.loop = (disk, item)
        item.loop = item
        del item, disk; gc.collect()
    """,
    "closed item, then freed in reverse": """
        with zelvhd.open(PATH) as item:
            disk = item.disks[0]; part = disk.partitions[0].open()
        del part, disk, item; gc.collect()
    """,
}


@pytest.mark.parametrize("order", ORDERS)
def test_objects_freed_in_any_order(images, order):
    image = images["filesystems.vhd"]
    prelude = (f"import gc, io, zelvhd\nPATH = {image.path!r}\n"
               f"RAW = {image.raw[:4]!r}\n"
               f"MIB_AT_MIB = {hashlib.sha256(image.raw[1 << 20:2 << 20]).hexdigest()!r}\n")
    run_python(prelude + textwrap.dedent(ORDERS[order]))


def test_help_and_the_type_stub():
    text = run_python("import zelvhd; help(zelvhd)")
    for words in ("zelvhd.open", "NotVHDError", "pread", "module_path", "class Disk"):
        assert words in text
    stub = os.path.join(os.path.dirname(zelvhd.__file__), "__init__.pyi")
    assert "def open(" in open(stub).read()
    assert os.path.isfile(os.path.join(os.path.dirname(zelvhd.__file__), "py.typed"))


def test_the_version_is_the_tools(tool):
    # One version, from the project's CMake, for the tool and the package.
    printed = subprocess.run([tool, "--version"], capture_output=True, text=True, check=True)
    assert printed.stdout.split() == ["zel-vhd", zelvhd.__version__]
