# Type stub of zelvhd: the interface that editors and type checkers see.
import io
import os
from typing import (Any, Iterable, Literal, Mapping, NoReturn, Optional, Protocol,
                    SupportsIndex, Tuple, TypedDict, Union)

from _typeshed import WriteableBuffer

class _BinaryFile(Protocol):
    def read(self, size: int = ..., /) -> bytes: ...
    def seek(self, offset: int, whence: int = ..., /) -> int: ...

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Image = Union[_Path, _BinaryFile]

__version__: str
module_path: Optional[str]

class NotVHDError(ValueError):
    left_out: list[Tuple[bytes, str]]

# Disk.info: the keys that open()'s native half gives, with their types. These types exist
# for type checkers only: at run time, info and what it holds are dicts.
class _CreatorInfo(TypedDict):
    application: str  # the Creator Application field, less trailing NULs and spaces ("qemu")
    version: str  # "5.3"
    host_os: str  # "Wi2k", "Mac", or "0x%08x" when not printable

class _GeometryInfo(TypedDict):
    cylinders: int
    heads: int
    sectors_per_track: int

class _PartitionInfo(TypedDict):
    number: int  # as Linux numbers it
    first_byte: int
    length: int  # bytes
    type: str  # the MBR type byte in hexadecimal ("83"), or the GPT type GUID
    type_name: str  # a short name for the common types ("Linux"); "" otherwise
    name: str  # the GPT entry's name; "" for MBR
    guid: str  # the GPT entry's GUID; "" for MBR
    bootable: bool
    extended: bool  # an MBR extended partition, which holds the logical ones

class _PartitionTableInfo(TypedDict):
    kind: Literal["mbr", "gpt", "none"]
    id: Optional[str]  # MBR: its signature ("0x5a454c31"); GPT: its GUID; else None
    sector_size: int
    partitions: list[_PartitionInfo]
    damage: list[str]  # what is wrong with the table, a sentence each

# What `zel-vhd check` finds in the image, summed up as `zel-vhd info --json` gives it.
class _CheckInfo(TypedDict):
    corruptions: int
    leaks: int
    warnings: int
    summary: str  # "no problems found", or the counts and the first problem

class _DiskInfoAlways(TypedDict):
    number: int  # from 1: disk N is image N
    origin: Optional[str]
    size: int
    size_text: str  # "64.0 MiB"
    native_unit: int
    check: _CheckInfo
    partition_table: _PartitionTableInfo

# A run of Disk.extents() and Partition.extents(), as `zel-vhd map --json` gives it.
class _Extent(TypedDict):
    start: int  # from the disk's (or the partition's) first byte
    length: int
    data: bool  # stored in the image file
    zero: bool  # reads as zeros: not stored, or stored over a hole of the file
    offset: Optional[int]  # the file's byte that holds start; None where nothing is stored

# The image's own facts, left out when the image file could not be read for them; the
# last three are a dynamic image's only.
class _DiskInfo(_DiskInfoAlways, total=False):
    type: Literal["fixed", "dynamic"]
    creator: _CreatorInfo
    uuid: str
    timestamp: str
    original_size: int
    current_size: int
    geometry: _GeometryInfo
    saved_state: bool
    block_size: int
    table_entries: int
    allocated_bytes: Optional[int]  # of the disk, in allocated blocks; None when uncountable

def open(
    *images: _Image,
    module: Optional[_Path] = ...,
    headers: Union[Mapping[str, str], Iterable[str], None] = ...,
    cacert: Optional[_Path] = ...,
    timeout: SupportsIndex = ...,
) -> Item: ...
def probe(image: _Image) -> Optional[str]: ...

# The classes below are made by open(), from objects of its native half (an opened
# item's handle, a reader of a range of a disk, the facts of a disk): their
# constructors are not for callers.
class Item:
    name: str
    disks: Tuple[Disk, ...]
    def __init__(self, handle: object, name: str, disks: list[Mapping[str, Any]]) -> None: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> Item: ...
    def __exit__(self, *exception: object) -> None: ...

class _ByteRange(io.RawIOBase):
    name: Optional[str]
    def __init__(self, reader: object, name: Optional[str]) -> None: ...
    @property
    def size(self) -> int: ...
    @property
    def mode(self) -> str: ...
    def readinto(self, buffer: WriteableBuffer) -> int: ...
    def read(self, size: Optional[SupportsIndex] = ...) -> bytes: ...
    def readall(self) -> bytes: ...
    def pread(self, size: SupportsIndex, offset: SupportsIndex) -> bytes: ...
    def preadinto(self, buffer: WriteableBuffer, offset: SupportsIndex) -> int: ...
    def seek(self, offset: SupportsIndex, whence: SupportsIndex = ...) -> int: ...
    def tell(self) -> int: ...
    # Read-only: both raise io.UnsupportedOperation.
    def write(self, data: object) -> NoReturn: ...
    def truncate(self, size: Optional[int] = ...) -> NoReturn: ...

class Disk(_ByteRange):
    number: int
    origin: Optional[str]
    unit: int
    info: _DiskInfo
    partitions: Tuple[Partition, ...]
    def __init__(self, handle: object, number: int, facts: Mapping[str, Any]) -> None: ...
    def extents(self) -> list[_Extent]: ...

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
    def __init__(self, disk: Disk, entry: _PartitionInfo) -> None: ...
    def open(self) -> PartitionFile: ...
    def extents(self) -> list[_Extent]: ...

class PartitionFile(_ByteRange):
    partition: Partition
    def __init__(self, partition: Partition) -> None: ...
