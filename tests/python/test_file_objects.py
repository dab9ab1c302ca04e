"""Images read through Python file objects: a zipfile member, an io.BytesIO, a zelvhd disk
holding another image, and hostile objects, which must end in an exception, never a
crash or a wrong byte."""

import errno
import io
import random
import subprocess
import zipfile

import pytest

import zelvhd


def image_bytes(image):
    with open(image.path, "rb") as file:
        return file.read()


@pytest.mark.parametrize("compression", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])
def test_a_vhd_inside_a_zip(images, tmp_path, compression):
    image = images["gpt.vhd"]
    archive = tmp_path / "images.zip"
    with zipfile.ZipFile(archive, "w", compression=compression) as out:
        out.write(image.path, "inside/gpt.vhd")
    with zipfile.ZipFile(archive) as archive_file, archive_file.open("inside/gpt.vhd") as member:
        with zelvhd.open(member) as item:
            (disk,) = item.disks
            assert disk.origin == "inside/gpt.vhd"
            assert disk.read() == image.raw
            part = disk.partitions[1]
            assert part.name == "béta"
            with part.open() as data:
                assert data.read() == image.raw[part.start:part.start + part.size]


def test_bytes_io_and_paths_in_one_set(images):
    plain, gpt = images["plain.vhd"], images["gpt.vhd"]
    memory = io.BytesIO(image_bytes(plain))
    with zelvhd.open(gpt.path, memory, plain.path, memory) as item:
        assert [d.origin for d in item.disks] == [
            gpt.path, "<BytesIO object, image 2>", plain.path, "<BytesIO object, image 2>"]
        # The facts of an image through a file object are those through its path.
        unnamed = lambda disk: {**disk.info, "number": None, "origin": None}
        assert unnamed(item.disks[1]) == unnamed(item.disks[2])
        assert item.disks[1].info["type"] == "dynamic" and item.disks[1].info["block_size"]
        expected = [gpt.raw, plain.raw, plain.raw, plain.raw]
        for disk, raw in zip(item.disks, expected, strict=True):
            assert disk.read() == raw
        # The two disks over one object read it in turns, each at its own offsets.
        first, second = item.disks[1], item.disks[3]
        for offset in (5 * 1024 * 1024 + 7, 12345, 0, len(plain.raw) - 600):
            assert first.pread(600, offset) == plain.raw[offset:offset + 600]
            assert second.pread(1000, offset // 2) == plain.raw[offset // 2:offset // 2 + 1000]


def test_an_image_held_by_a_disk_of_another_image(images, tmp_path):
    """A zelvhd disk is a file object too: a VHD stored as the bytes of another VHD's disk
    opens through it, and reading the inner disk reads the outer one."""
    inner = images["plain.vhd"]
    data = image_bytes(inner)
    raw = tmp_path / "outer.raw"
    raw.write_bytes(data + bytes(-len(data) % 512))
    outer_vhd = tmp_path / "outer.vhd"
    subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "force_size=on",
                    raw, outer_vhd], check=True)
    with zelvhd.open(outer_vhd) as outer:
        with zelvhd.open(outer.disks[0]) as item:
            assert item.disks[0].origin == str(outer_vhd)
            assert item.disks[0].read() == inner.raw


class Hostile(io.RawIOBase):
    """A file object over `data` that misbehaves once `armed`: `behaviour` names how."""

    def __init__(self, data, behaviour, armed=False):
        super().__init__()
        self.data, self.behaviour, self.armed, self.position = data, behaviour, armed, 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        if self.armed and self.behaviour == "seek raises":
            raise OSError(errno.ESPIPE, "seek refused")
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self.position, io.SEEK_END: len(self.data)}[whence]
        self.position = base + offset
        return self.position

    def read(self, size=-1):
        if size is None or size < 0:
            size = len(self.data) - self.position
        piece = self.data[self.position:self.position + size]
        if self.armed:
            behaviour = self.behaviour
            if behaviour == "read raises OSError":
                raise OSError(errno.EIO, "the medium is gone")
            if behaviour == "read raises RuntimeError":
                raise RuntimeError("a bug in another library")
            if behaviour == "read answers too much":
                piece = piece + b"extra"
            if behaviour == "read answers str":
                return "text"
            if behaviour == "read answers None":
                return None
            if behaviour == "read answers b'' early":
                piece = b""
            if behaviour == "read answers an int":
                return 42
        self.position += len(piece)
        return piece


# behaviour -> what the failed read's reason must say.
HOSTILE_READS = {
    "read raises OSError": "raised OSError: [Errno 5] the medium is gone",
    "read raises RuntimeError": "raised RuntimeError: a bug in another library",
    "read answers too much": "bytes",
    "read answers str": "answered str, not bytes",
    "read answers None": "answered None",
    "read answers an int": "answered int, not bytes",
    "read answers b'' early": "the file ends at byte",
    "seek raises": "raised OSError: [Errno 29] seek refused",
}


@pytest.mark.parametrize("behaviour", HOSTILE_READS)
def test_a_hostile_object_fails_the_read_of_its_disk(images, behaviour):
    image = images["plain.vhd"]
    hostile = Hostile(image_bytes(image), behaviour)
    with zelvhd.open(hostile) as item:
        disk = item.disks[0]
        assert disk.pread(4096, 0) == image.raw[:4096]
        hostile.armed = True
        # In an allocated block past the first one: it holds bytes other than zeros.
        block = 2 * 1024 * 1024
        offset = next(start for start in range(block, len(image.raw), block)
                      if image.raw[start:start + block].count(0) < block) + 100
        buffer = bytearray(b"\xaa" * 70000)
        for read in (lambda: disk.pread(70000, offset), lambda: disk.readinto(buffer),
                     lambda: disk.read(70000)):
            disk.seek(offset)
            with pytest.raises(OSError) as raised:
                read()
            assert raised.value.errno == errno.EIO
            assert raised.value.disk == 1 and raised.value.offset >= offset
            assert HOSTILE_READS[behaviour] in raised.value.reason
            assert "<Hostile object, image 1>" in str(raised.value)
            assert disk.tell() == offset  # nothing was read
        hostile.armed = False
        assert disk.pread(70000, offset) == image.raw[offset:offset + 70000]


@pytest.mark.parametrize("behaviour", HOSTILE_READS)
def test_a_hostile_object_fails_the_open(images, behaviour):
    hostile = Hostile(image_bytes(images["plain.vhd"]), behaviour, armed=True)
    with pytest.raises(OSError) as raised:
        zelvhd.open(hostile)
    if behaviour == "seek raises":
        # Its size is asked first, by open() itself, which lets its error through.
        assert raised.value.errno == errno.ESPIPE
    else:
        assert raised.value.errno == errno.EIO
        assert "reading '<Hostile object, image 1>' failed at byte" in str(raised.value)
        assert HOSTILE_READS[behaviour] in str(raised.value)


@pytest.mark.parametrize("behaviour", HOSTILE_READS)
def test_probe_names_the_read_that_failed_and_what_the_object_did(images, behaviour):
    hostile = Hostile(image_bytes(images["plain.vhd"]), behaviour, armed=True)
    if behaviour == "seek raises":
        with pytest.raises(OSError) as raised:  # its size, asked first, as by open()
            zelvhd.probe(hostile)
        assert raised.value.errno == errno.ESPIPE
        return
    answer = zelvhd.probe(hostile)
    assert answer.startswith("reading '<Hostile object, image 1>' failed at byte "), answer
    assert HOSTILE_READS[behaviour] in answer
    hostile.armed = False
    assert zelvhd.probe(hostile) is None


def test_an_object_closed_midway(images):
    image = images["plain.vhd"]
    memory = io.BytesIO(image_bytes(image))
    with zelvhd.open(memory) as item:
        disk = item.disks[0]
        assert disk.pread(100, 0) == image.raw[:100]
        memory.close()
        with pytest.raises(OSError) as raised:
            disk.pread(100, 5 * 1024 * 1024)
        assert raised.value.errno == errno.EIO
        assert "ValueError: I/O operation on closed file" in raised.value.reason


def test_an_object_that_shrinks(images):
    image = images["plain.vhd"]
    memory = io.BytesIO(image_bytes(image))
    with zelvhd.open(memory) as item:
        memory.truncate(3 * 1024 * 1024)
        with pytest.raises(OSError) as raised:
            item.disks[0].read()
        assert raised.value.errno == errno.EIO
        assert "the file ends at byte" in raised.value.reason


def test_an_object_that_answers_a_little_at_a_time_is_read_whole(images):
    """A raw file object may answer fewer bytes than asked: that is no failure."""
    image = images["plain.vhd"]

    class Trickle(io.BytesIO):
        def read(self, size=-1):
            return super().read(min(size, 777) if size >= 0 else 777)

    class Views(io.BytesIO):
        def read(self, size=-1):
            return memoryview(bytearray(super().read(size)))

    for file in (Trickle(image_bytes(image)), Views(image_bytes(image))):
        with zelvhd.open(file) as item:
            assert item.disks[0].read() == image.raw


@pytest.mark.parametrize("given,error,words", [
    (io.StringIO("text"), TypeError, "text file object"),
    (object(), TypeError, "neither a path nor a binary file object"),
    (42, TypeError, "neither a path nor a binary file object"),
])
def test_what_is_no_file_object_is_refused(given, error, words):
    with pytest.raises(error, match=words):
        zelvhd.open(given)


def test_a_closed_or_unseekable_object_is_refused(images):
    closed = io.BytesIO(b"x")
    closed.close()
    with pytest.raises(ValueError, match="closed file object"):
        zelvhd.open(closed)

    class Unseekable(io.RawIOBase):
        def readable(self):
            return True

    with pytest.raises(OSError):  # io.UnsupportedOperation
        zelvhd.open(Unseekable())


def test_a_file_object_that_holds_no_vhd(images):
    data = bytes(random.Random(1).randbytes(100000))
    with pytest.raises(zelvhd.NotVHDError) as raised:
        zelvhd.open(images["plain.vhd"].path, io.BytesIO(data))
    assert "'<BytesIO object, image 2>' is left out" in str(raised.value)
    ((name, reason),) = raised.value.left_out
    assert name == b"<BytesIO object, image 2>"
    assert reason and reason in str(raised.value)


class AnswersItsSize(io.RawIOBase):
    """A readable raw stream over `data` whose end, as seek(0, SEEK_END) and then tell()
    answer it, is `end`."""

    def __init__(self, data, end):
        super().__init__()
        self.data, self.end, self.position = data, end, 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        self.position = self.end if whence == io.SEEK_END else offset
        return self.position

    def tell(self):
        return self.position

    def readinto(self, buffer):
        piece = self.data[self.position:self.position + len(buffer)]
        buffer[:len(piece)] = piece
        self.position += len(piece)
        return len(piece)


@pytest.mark.parametrize("end", [2**70, 2**64, 2**63, -5, 1.5, "big"])
def test_a_size_that_io_refuses_is_refused_alike(images, end):
    """io.BufferedReader judges the end that its stream answers: zelvhd.open() must raise
    the same type of error for it, in words that name the image."""
    data = image_bytes(images["plain.vhd"])
    with pytest.raises(Exception) as by_io:
        io.BufferedReader(AnswersItsSize(data, end)).seek(0, io.SEEK_END)
    with pytest.raises(Exception) as by_open:
        zelvhd.open(images["gpt.vhd"].path, AnswersItsSize(data, end))
    assert type(by_open.value) is type(by_io.value), (by_io.value, by_open.value)
    assert str(by_open.value).startswith("image 2: the file object answers")
    assert "Unable to cast" not in str(by_open.value)


def test_a_size_within_reach_opens(images):
    image = images["plain.vhd"]
    data = image_bytes(image)
    with zelvhd.open(AnswersItsSize(data, len(data))) as item:
        assert item.disks[0].read() == image.raw
