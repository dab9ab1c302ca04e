"""Read VHD disk images (fixed and dynamic) from Python, as file objects.

    import zelvhd
    with zelvhd.open("a.vhd", "b.vhd") as item:
        for disk in item.disks:              # one per image, in the order given
            print(disk.origin, disk.size, disk.unit)
            first_sector = disk.pread(512, 0)
            for part in disk.partitions:     # as `zel-vhd info` lists them
                with part.open() as data:    # the partition's bytes as a file object
                    boot_sector = data.read(512)

zelvhd is a host of the zel_vhd module like the zel-vhd tool: it loads the module file
(zel_vhd.so) at run time and offers it every image given to one open() call. Images are
paths (str, bytes or os.PathLike), http:// and https:// URLs (read by range requests;
see open()), or binary file objects with read() and seek() (an io.BytesIO, a zipfile
member, another library's stream), in any mix. probe(image) says
whether one image would be accepted, and why not, without loading the module.

Disks and partitions are io.RawIOBase objects: readable and seekable, never writable, so
io.BufferedReader, shutil.copyfileobj and `with` work on them. pread(size, offset) and
preadinto(buffer, offset) read without moving the position and may be called from
several threads at once; reads of image files let go of the GIL, so such threads read in
parallel. Reads through a Python file object hold the GIL while they call it, one at a
time per object.

Errors:
  FileNotFoundError, PermissionError, IsADirectoryError  an image path that cannot be read
  zelvhd.NotVHDError (a ValueError)  an image holds no VHD image that the module accepts;
      the message names every file left out and why (disk N is always image N, so a set
      with any image left out is not opened)
  OSError with errno.EIO  reading an image failed, while it was opened or while a disk was
      read: the message names the disk, the byte offset and the reason (attributes disk,
      offset and reason); the read returns nothing partial. A file object that raises in
      read() or seek() (KeyboardInterrupt too), answers something other than bytes, more
      bytes than asked, or ends early fails the read that way, its own words in the
      reason
  ValueError  a read, seek or tell of a closed disk or partition, or of one whose item
      is closed
  Arguments are taken as io takes them: offsets, sizes and whence are integers (any
      object with __index__; else TypeError); an offset may lie anywhere past the end,
      where reads give b"", but not before 0 (ValueError); a size must fit an
      index-sized integer (OverflowError, as io's read() gives) and not be negative
      (ValueError; read(-1) reads to the end); a buffer must be writable (TypeError).
      A file object given as an image must answer its size (seek(0, 2), else tell()) as
      an integer (TypeError) that is not negative (OSError) and below 2**63
      (ValueError), as io.BufferedReader requires of the stream it wraps.

Lifetimes: closing the item (leaving its `with` block) closes its disks and partitions
with it: their reads then raise ValueError. A disk, a partition or a partition's file
object closed on its own leaves the others open. Python may free the item, its disks and
its partitions in any order; the images and the module are let go once the item is
closed or every object of it is freed, and once the reads in progress have ended.

module_path is the module file that open() loads when given no module=: the one that
ZEL_VHD_MODULE names, else the one found where the zel-vhd tool looks (beside an
installed package, else under the install prefix; in a build tree, the build's own);
None when there is none. __version__ is zel_vhd's version.

zelvhd.tsk.Img_Info(disk_or_partition) is an image for The Sleuth Kit's pytsk3 (which
only importing zelvhd.tsk imports).
"""

import errno
import io
import operator
import os
import stat

from . import _zelvhd
from ._zelvhd import NotVHDError, __version__

__all__ = ["open", "probe", "Item", "Disk", "Partition", "PartitionFile", "NotVHDError",
           "module_path"]


def __getattr__(name):
    if name == "module_path":
        try:
            return _module_to_load(None)
        except OSError:
            return None
    raise AttributeError(f"module 'zelvhd' has no attribute {name!r}")


def _module_to_load(module):
    if module is not None:
        return os.fsdecode(module)
    named = os.environ.get("ZEL_VHD_MODULE")
    if named:
        return named
    return _zelvhd.default_module_path()


def _check_path(path):
    """Raises Python's own error for a path that cannot be read as an image file."""
    status = os.stat(path)
    if stat.S_ISDIR(status.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), os.fsdecode(path))
    # O_NONBLOCK: opening a FIFO must not wait for a writer (the module refuses it later).
    os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC))


def _file_object_entry(file, position):
    """(file, name as bytes, size) for a binary file object given as image `position`."""
    if isinstance(file, io.TextIOBase):
        raise TypeError(f"image {position} is a text file object; open it in binary mode")
    for method in ("read", "seek"):
        if not callable(getattr(file, method, None)):
            raise TypeError(
                f"image {position} is neither a path nor a binary file object with "
                f"read() and seek(): {type(file).__name__}")
    if getattr(file, "closed", False):
        raise ValueError(f"image {position} is a closed file object")
    readable = getattr(file, "readable", None)
    if callable(readable) and not readable():
        raise ValueError(f"image {position} is a file object that is not readable")
    end = file.seek(0, io.SEEK_END)
    if not isinstance(end, int):
        end = file.tell()
    # Refused as io.BufferedReader refuses such a position from the stream it wraps.
    try:
        end = operator.index(end)
    except TypeError:
        raise TypeError(f"image {position}: the file object answers its size (seek(0, 2), "
                        f"then tell()) as {type(end).__name__}, not as an integer") from None
    if end < 0:
        raise OSError(f"image {position}: the file object answers a negative size, {end}")
    if end >= 1 << 63:
        raise ValueError(f"image {position}: the file object answers a size of {end} bytes, "
                         f"which cannot fit an offset-sized integer (at most 2**63 - 1)")
    name = getattr(file, "name", None)
    if isinstance(name, (str, bytes, os.PathLike)):
        name = os.fsencode(name)
    else:
        name = f"<{type(file).__name__} object, image {position}>".encode()
    return (file, name, end)


def _path_source(path):
    """A path as the native half takes one, once Python finds it readable."""
    _check_path(os.fspath(path))  # its errors name the path as given
    return os.fsencode(path)


def _is_path(image):
    return isinstance(image, (str, bytes, os.PathLike))


def _is_url(image):
    """True for an image named by an http:// or https:// URL."""
    if not isinstance(image, (str, bytes)):
        return False
    name = os.fsencode(image)
    return name.startswith(b"http://") or name.startswith(b"https://")


def _name_source(image):
    """A path or URL as the native half takes one; a path once Python finds it readable."""
    return os.fsencode(image) if _is_url(image) else _path_source(image)


def _header_lines(headers):
    """The extra request headers as "Name: value" lines, from a mapping or lines."""
    if headers is None:
        return []
    if hasattr(headers, "items"):
        return [f"{name}: {value}" for name, value in headers.items()]
    if isinstance(headers, (str, bytes)):
        raise TypeError("headers= is a mapping or a list of 'Name: value' strings, not one string")
    return [str(line) for line in headers]


def probe(image):
    """None when `image` holds a VHD image that the module accepts, else why not, in words.

    `image` is a path (str, bytes or os.PathLike), a URL (read with open()'s default
    headers, cacert and timeout) or a binary file object, as open() takes them; a file object's position is left anywhere. The answer comes from
    reading the image's footer and headers, without loading the module or opening a set,
    so a folder of files may be sorted quickly: the words are those that NotVHDError
    gives for a file left out ("the file is empty", "it is a VHDX image (the newer
    format), not a VHD image", ...), and, where reading the image failed, the failed
    read ("reading 'a.vhd' failed at byte 1024: Input/output error", then what a file
    object did, in parentheses). A path that cannot be read raises as open() does
    (FileNotFoundError, IsADirectoryError, ...).
    """
    source = _name_source(image) if _is_path(image) else _file_object_entry(image, 1)
    return _zelvhd.probe(source)


def open(*images, module=None, headers=None, cacert=None, timeout=30):
    """Opens `images` (paths, URLs and binary file objects, in any mix) as one set of disks.

    Every image must hold a VHD image that the module accepts: disk N is image N. The
    module is `module` (a path) when given, else module_path. Images named by an
    http:// or https:// URL are read from their web server by range requests, with the
    extra request `headers` (a mapping, or "Name: value" strings: a token, say), HTTPS
    checked with the certificate authorities of the file `cacert` (default: the
    system's), and a read failing after `timeout` seconds without a byte (0: never).
    Returns an Item, which is a context manager; see help(zelvhd) for the errors.
    """
    if not images:
        raise TypeError("zelvhd.open() needs at least one image")
    module_file = _module_to_load(module)
    _check_path(module_file)
    web = (_header_lines(headers), os.fsencode(cacert) if cacert is not None else b"",
           operator.index(timeout))
    if web[2] < 0:
        raise ValueError(f"timeout= is a number of seconds, not {web[2]}")
    sources = []
    named = {}  # id() -> entry: an object given twice is one file, under its first name
    for position, image in enumerate(images, 1):
        if _is_path(image):
            sources.append(_name_source(image))
        elif id(image) in named:
            sources.append(named[id(image)])
        else:
            named[id(image)] = _file_object_entry(image, position)
            sources.append(named[id(image)])
    handle, name, disks = _zelvhd.open_item(os.fsencode(module_file), sources, *web)
    return Item(handle, name, disks)


def _human_size(size):
    """The size as zel-vhd info writes it: "1.5 MiB"."""
    if size < 1024:
        return f"{size} B"
    units = ("KiB", "MiB", "GiB", "TiB", "PiB", "EiB")
    value, unit = size / 1024, 0
    while value >= 1024 and unit + 1 < len(units):
        value /= 1024
        unit += 1
    return f"{value:.1f} {units[unit]}"


class Item:
    """The disks found in the images of one zelvhd.open(), in their order.

    A context manager: leaving the `with` block closes the item and every disk and
    partition opened from it.
    """

    def __init__(self, handle, name, disks):
        self._handle = handle
        self.name = name
        self.disks = tuple(Disk(handle, number, facts) for number, facts in enumerate(disks, 1))

    @property
    def closed(self):
        return self._handle.closed

    def close(self):
        """Closes the item: reads of its disks and partitions then raise ValueError."""
        self._handle.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def __repr__(self):
        state = "closed" if self.closed else f"{len(self.disks)} disks"
        return f"<zelvhd.Item {self.name!r}, {state}>"


class _ByteRange(io.RawIOBase):
    """A read-only, seekable file object over a range of bytes of a disk."""

    def __init__(self, reader, name):
        super().__init__()
        self._reader = reader
        self._position = 0
        self.name = name

    @property
    def closed(self):
        reader = getattr(self, "_reader", None)
        return reader is None or reader.closed or super().closed

    def close(self):
        """Closes this file object only; the item's other disks and partitions stay open."""
        reader = getattr(self, "_reader", None)
        if reader is not None:
            reader.close()
        super().close()

    def _check_open(self):
        if self.closed:
            raise ValueError("I/O operation on a closed disk or partition")

    def readable(self):
        self._check_open()
        return True

    def seekable(self):
        self._check_open()
        return True

    def writable(self):
        self._check_open()
        return False

    def write(self, data):
        self._check_open()
        raise io.UnsupportedOperation("a VHD disk is read-only")

    def truncate(self, size=None):
        self._check_open()
        raise io.UnsupportedOperation("a VHD disk is read-only")

    @property
    def mode(self):
        return "rb"

    @property
    def size(self):
        """The size in bytes."""
        return self._reader.size

    def tell(self):
        self._check_open()
        return self._position

    def seek(self, offset, whence=io.SEEK_SET):
        """Moves the position; anywhere past the end is allowed (reads there give b"")."""
        self._check_open()
        offset = operator.index(offset)
        whence = operator.index(whence)
        if whence == io.SEEK_SET:
            position = offset
        elif whence == io.SEEK_CUR:
            position = self._position + offset
        elif whence == io.SEEK_END:
            position = self._reader.size + offset
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if position < 0:
            raise ValueError(f"negative seek position {position}")
        self._position = position
        return position

    def readinto(self, buffer):
        """Reads into `buffer` from the position; answers the count (0 at the end)."""
        self._check_open()
        count = self._reader.readinto(buffer, self._position)
        self._position += count
        return count

    def read(self, size=-1):
        self._check_open()
        if size is None:
            return self.readall()
        try:
            size = operator.index(size)
        except TypeError:
            raise TypeError(
                f"argument should be integer or None, not {type(size).__name__!r}") from None
        if size < 0:
            return self.readall()
        data = self._reader.pread(size, self._position)
        self._position += len(data)
        return data

    def readall(self):
        self._check_open()
        data = self._reader.pread(max(self._reader.size - self._position, 0), self._position)
        self._position += len(data)
        return data

    def pread(self, size, offset):
        """Up to `size` bytes from byte `offset` (fewer only at the end, b"" from the end
        on, however far past it); the position stays. Several threads may pread() one
        disk at once."""
        return self._reader.pread(size, offset)

    def preadinto(self, buffer, offset):
        """Reads into `buffer` from byte `offset`, as pread() does into a buffer of the
        caller's (no bytes object made per read); answers the count (0 from the end on)."""
        return self._reader.preadinto(buffer, offset)


class Disk(_ByteRange):
    """One virtual disk: its bytes as a read-only file object, and what it holds.

    origin: the image's path (or the file object's name); size: bytes; unit: the
    disk's sector size (512); info: the facts that `zel-vhd info --json` gives of it
    (those of the image file's footer and dynamic header are left out when the file
    could not be read for them), with "check", the summary of what `zel-vhd check`
    finds in the image;
    partitions: its MBR or GPT partitions.
    """

    def __init__(self, handle, number, facts):
        origin = facts["origin"]
        origin = os.fsdecode(origin) if origin is not None else None
        super().__init__(_zelvhd.Reader(handle, number - 1, 0, facts["size"]), origin)
        self._handle = handle
        self.number = number
        self.origin = origin
        self.unit = facts["native_unit"]
        self.info = {
            "number": number,
            "origin": origin,
            "size": facts["size"],
            "size_text": _human_size(facts["size"]),
            "native_unit": facts["native_unit"],
            **facts["image"],
            "check": facts["check"],
            "partition_table": facts["partition_table"],
        }
        self.partitions = tuple(
            Partition(self, entry) for entry in facts["partition_table"]["partitions"])

    def extents(self):
        """The disk's runs, as `zel-vhd map --json` gives them, from the image's table: a
        list of dicts, in order, with start and length (bytes), data (stored in the image
        file), zero (reads as zeros: not stored, or stored over a hole of the file) and
        offset (the file's byte that holds start; None where nothing is stored). Runs
        neither stored nor zero cannot be read. Reads nothing: the table was read when
        the item was opened."""
        return self._reader.extents()

    def __repr__(self):
        return f"<zelvhd.Disk {self.number} {self.origin!r}, {self.size} bytes>"


class Partition:
    """A partition of a disk, as `zel-vhd info` lists it; open() reads its bytes.

    number: as Linux numbers it (MBR 1-4 primary, 5 on logical; GPT entry index + 1);
    start and size: bytes; type: the MBR type byte as hex ("83") or the GPT type GUID;
    name: the GPT entry's name ("" for MBR). type_name, guid, bootable and extended as
    in info's partition table.
    """

    def __init__(self, disk, entry):
        self.disk = disk
        self.number = entry["number"]
        self.start = entry["first_byte"]
        self.size = entry["length"]
        self.type = entry["type"]
        self.type_name = entry["type_name"]
        self.name = entry["name"]
        self.guid = entry["guid"]
        self.bootable = entry["bootable"]
        self.extended = entry["extended"]

    def open(self):
        """A new read-only file object over the partition's bytes, positioned at 0."""
        return PartitionFile(self)

    def extents(self):
        """The partition's runs, as Disk.extents() gives them, counted from the
        partition's first byte (as `zel-vhd map --partition N --json` gives them)."""
        disk = self.disk
        return _zelvhd.Reader(disk._handle, disk.number - 1, self.start, self.size).extents()

    def __repr__(self):
        return (f"<zelvhd.Partition {self.number} of disk {self.disk.number}: "
                f"{self.size} bytes from {self.start}, type {self.type}>")


class PartitionFile(_ByteRange):
    """The bytes of one partition, as a read-only file object (see Partition.open())."""

    def __init__(self, partition):
        disk = partition.disk
        reader = _zelvhd.Reader(disk._handle, disk.number - 1, partition.start, partition.size)
        name = f"{disk.origin} partition {partition.number}"
        super().__init__(reader, name)
        self.partition = partition
