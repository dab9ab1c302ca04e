"""The arguments of reads and seeks: taken and refused as io takes and refuses them, with
offsets of any size past the end reading nothing."""

import io

import pytest

import zelvhd


class Index:
    """An integer by __index__ alone, as numpy's integers are."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# Calls that io.BytesIO, the file object over bytes in memory, takes or refuses: a disk
# must answer what it answers, or raise the same type of error.
AS_IO_DOES = {
    "seek(True)": lambda f: f.seek(True),
    "seek(Index(5), Index(1)) from 3": lambda f: (f.seek(3), f.seek(Index(5), Index(1)))[1],
    "read(Index(3))": lambda f: f.read(Index(3)),
    "seek(1.0)": lambda f: f.seek(1.0),
    "seek('1')": lambda f: f.seek("1"),
    "seek(0, 1.0)": lambda f: f.seek(0, 1.0),
    "seek(0, 3)": lambda f: f.seek(0, 3),
    "seek(-1)": lambda f: f.seek(-1),
    "read(1.0)": lambda f: f.read(1.0),
    "read('1')": lambda f: f.read("1"),
    "read(2**63)": lambda f: f.read(2**63),
    "read(2**70)": lambda f: f.read(2**70),
    "readinto(b'xxxx')": lambda f: f.readinto(b"xxxx"),
    "readinto('text')": lambda f: f.readinto("text"),
    "readinto(None)": lambda f: f.readinto(None),
    "readinto(a read-only view)": lambda f: f.readinto(memoryview(bytearray(4)).toreadonly()),
}


def outcome(call, file):
    """(answer, position after) of the call, or the error it raised."""
    try:
        return call(file), file.tell()
    except Exception as error:  # noqa: BLE001 - the error is what is compared
        return error


def assert_in_words(error):
    """An error for the caller to read: not pybind11's dump of the native signature."""
    message = str(error)
    assert message and "incompatible function arguments" not in message, message
    assert "Unable to cast" not in message and "_zelvhd" not in message, message


@pytest.mark.parametrize("case", AS_IO_DOES)
def test_arguments_are_taken_as_io_takes_them(images, case):
    image = images["plain.vhd"]
    expected = outcome(AS_IO_DOES[case], io.BytesIO(image.raw))
    with zelvhd.open(image.path) as item:
        got = outcome(AS_IO_DOES[case], item.disks[0])
    if isinstance(expected, Exception):
        assert type(got) is type(expected), f"io raised {expected!r}, the disk {got!r}"
        assert_in_words(got)
    else:
        assert got == expected


# pread() and preadinto(), which io lacks, take their size and offset as the size of
# read() and the offset of seek(): their errors are of the same types.
PREAD_REFUSES = [
    ("pread(1.0, 0)", lambda d: d.pread(1.0, 0), TypeError, "'float' object"),
    ("pread(1, 0.0)", lambda d: d.pread(1, 0.0), TypeError, "'float' object"),
    ("pread(1, '0')", lambda d: d.pread(1, "0"), TypeError, "'str' object"),
    ("pread(None, 0)", lambda d: d.pread(None, 0), TypeError, "'NoneType' object"),
    ("pread(2**63, 0)", lambda d: d.pread(2**63, 0), OverflowError, "index-sized integer"),
    ("pread(-1, 0)", lambda d: d.pread(-1, 0), ValueError, "pread() size must not be negative"),
    ("pread(1, -1)", lambda d: d.pread(1, -1), ValueError, "pread() offset must not be negative"),
    ("pread(1, -2**70)", lambda d: d.pread(1, -2**70), ValueError, "offset must not be negative"),
    ("preadinto(b'xx', 0)", lambda d: d.preadinto(b"xx", 0), TypeError,
     "preadinto() argument must be read-write bytes-like object, not bytes"),
    ("preadinto(bytearray(2), 1.0)", lambda d: d.preadinto(bytearray(2), 1.0), TypeError,
     "'float' object"),
    ("preadinto(bytearray(2), -1)", lambda d: d.preadinto(bytearray(2), -1), ValueError,
     "preadinto() offset must not be negative"),
]


@pytest.mark.parametrize("label,call,error,words", PREAD_REFUSES,
                         ids=[case[0] for case in PREAD_REFUSES])
def test_pread_refuses_what_io_would(images, label, call, error, words):
    with zelvhd.open(images["plain.vhd"].path) as item:
        with pytest.raises(error) as raised:
            call(item.disks[0])
    assert type(raised.value) is error and words in str(raised.value), label
    assert_in_words(raised.value)


def test_integers_that_are_no_int_read_like_ints(images):
    image = images["plain.vhd"]
    with zelvhd.open(image.path) as item:
        disk = item.disks[0]
        assert disk.pread(Index(5), Index(1000)) == image.raw[1000:1005]
        buffer = bytearray(7)
        assert disk.preadinto(buffer, Index(3)) == 7 and buffer == image.raw[3:10]


# Offsets at and past the end of the disk, up to far beyond what 64 bits hold.
PAST_THE_END = {"the end": 0, "one past": 1, "2**63 - 1": 2**63 - 1, "2**63": 2**63,
                "2**64 - 5": 2**64 - 5, "2**64 - 1": 2**64 - 1, "2**64": 2**64,
                "2**70": 2**70}


@pytest.mark.parametrize("where", PAST_THE_END)
def test_reads_past_the_end_give_nothing_at_any_offset(images, where):
    """The whole disk and a partition that does not start at 0: its offsets are added to
    the partition's start before they are compared with its end."""
    image = images["filesystems.vhd"]
    with zelvhd.open(image.path) as item:
        disk = item.disks[0]
        for file in (disk, disk.partitions[1].open()):
            offset = PAST_THE_END[where] if PAST_THE_END[where] > 1 else \
                file.size + PAST_THE_END[where]
            assert file.pread(10, offset) == b""
            assert file.preadinto(bytearray(4), offset) == 0
            assert file.seek(offset) == offset
            assert file.read(10) == b"" and file.readinto(bytearray(4)) == 0
            assert file.read() == b"" and file.tell() == offset
            # From past the end, back to where there are bytes.
            assert file.seek(-offset, io.SEEK_CUR) == 0 and file.read(4) == file.pread(4, 0)
