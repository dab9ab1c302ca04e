# Type stub of zelvhd: the interface that editors and type checkers see.
import io
import os
from typing import Any, Optional, Protocol, SupportsIndex, Tuple, Union

class _BinaryFile(Protocol):
    def read(self, size: int = ..., /) -> bytes: ...
    def seek(self, offset: int, whence: int = ..., /) -> int: ...

_Image = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", _BinaryFile]

module_path: Optional[str]

class NotVHDError(ValueError):
    left_out: list[Tuple[bytes, str]]

def open(*images: _Image, module: Union[str, bytes, "os.PathLike[str]", None] = ...) -> Item: ...

class Item:
    name: str
    disks: Tuple[Disk, ...]
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> Item: ...
    def __exit__(self, *exception: Any) -> None: ...

class _ByteRange(io.RawIOBase):
    name: Optional[str]
    @property
    def size(self) -> int: ...
    @property
    def mode(self) -> str: ...
    def readinto(self, buffer: Any, /) -> int: ...
    def read(self, size: Optional[SupportsIndex] = ..., /) -> bytes: ...
    def readall(self) -> bytes: ...
    def pread(self, size: SupportsIndex, offset: SupportsIndex) -> bytes: ...
    def preadinto(self, buffer: Any, offset: SupportsIndex) -> int: ...
    def seek(self, offset: SupportsIndex, whence: SupportsIndex = ..., /) -> int: ...
    def tell(self) -> int: ...

class Disk(_ByteRange):
    number: int
    origin: Optional[str]
    unit: int
    info: dict[str, Any]
    partitions: Tuple[Partition, ...]

class Partition:
    disk: Disk
    number: int
    start: int
    size: int
    type: str
    type_name: str
    name: str
    guid: str
    bootable: bool
    extended: bool
    def open(self) -> PartitionFile: ...

class PartitionFile(_ByteRange):
    partition: Partition
