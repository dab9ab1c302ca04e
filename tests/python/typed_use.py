"""zelvhd as a typed program uses it, for test_type_stub.py: `mypy --strict` must take
use() as it is and find each fault in misuse() that its `type: ignore` names (--strict
reports an ignore that covers no error). Run with an image's path, use() reads it."""

import io
import os
import sys
from typing import Literal, Optional

import pytsk3  # type: ignore[import]

import zelvhd
import zelvhd.tsk


class BytesPath:
    """An os.PathLike[bytes]."""

    def __init__(self, path: bytes) -> None:
        self.path = path

    def __fspath__(self) -> bytes:
        return self.path


def use(path: str) -> None:
    version: str = zelvhd.__version__
    assert version
    reason: Optional[str] = zelvhd.probe(path)
    assert reason is None
    assert zelvhd.probe(io.BytesIO(b"")) == "the file is empty"
    module = zelvhd.module_path
    assert module is not None
    module_bytes = BytesPath(os.fsencode(module))
    with zelvhd.open(path, BytesPath(os.fsencode(path)), module=module_bytes) as item:
        disk = item.disks[0]
        info = disk.info
        size: int = info["size"]
        kind: Literal["mbr", "gpt", "none"] = info["partition_table"]["kind"]
        starts = [entry["first_byte"] for entry in info["partition_table"]["partitions"]]
        assert size == disk.size and kind == "mbr" and starts
        block_size: Optional[int] = info.get("block_size")
        allocated: Optional[int] = info.get("allocated_bytes")
        assert block_size and allocated is not None
        if "creator" in info:
            application: str = info["creator"]["application"]
            assert application
        # Every argument by name, as io's file objects take them.
        assert disk.seek(offset=0, whence=io.SEEK_SET) == 0
        assert len(disk.read(size=512)) == 512
        buffer = bytearray(512)
        assert disk.readinto(buffer=buffer) == 512
        assert disk.pread(size=512, offset=512) == bytes(buffer) == disk.pread(512, 512)
        assert disk.preadinto(buffer=buffer, offset=0) == 512
        part = disk.partitions[0]
        with part.open() as data:
            assert data.partition.disk.number == 1 and data.size == part.size
        files = pytsk3.FS_Info(zelvhd.tsk.Img_Info(part))
        assert files.open_dir("/")
        try:
            disk.write(data=b"read-only")
        except io.UnsupportedOperation:
            pass
    try:
        zelvhd.open(io.BytesIO(b"\0" * 4096))
    except zelvhd.NotVHDError as error:
        name: bytes = error.left_out[0][0]
        assert name


def misuse(disk: zelvhd.Disk, path: str) -> None:
    disk.info["sizes"]  # type: ignore[typeddict-item]
    text: str = disk.info["size"]  # type: ignore[assignment]
    zelvhd.probe(path).upper()  # type: ignore[union-attr]
    zelvhd.open(3.5)  # type: ignore[arg-type]
    zelvhd.open(path, module=3)  # type: ignore[arg-type]
    zelvhd.tsk.Img_Info(path)  # type: ignore[arg-type]
    disk.pread(512)  # type: ignore[call-arg]
    disk.info["partition_table"]["partitions"][0]["start"]  # type: ignore[typeddict-item]
    print(text)


if __name__ == "__main__":
    use(sys.argv[1])
