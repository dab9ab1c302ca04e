"""The readers that the suite compares: zel-vhd (the module under test) and the
independent ones. Each converts an image to raw bytes, knows the size that it gives a
disk (its size rule, as measured and explained in docs/conformance.md) and says in a
few words why it failed."""

import fcntl
import os
import re
import subprocess
import tempfile

from sparse_file import SparseFile

F_SETPIPE_SZ = 1031
HERE = os.path.dirname(os.path.abspath(__file__))

# Creator Applications for which qemu-img takes the disk's size from Current Size; for
# every other creator it multiplies out the geometry (cylinders x heads x sectors),
# unless the geometry is the largest there is.
QEMU_CURRENT_SIZE_CREATORS = (b"win ", b"qem2", b"d2v ", b"CTXS", b"tap\0")
MAX_GEOMETRY = (65535, 16, 255)


class Outcome:
    """What a reader did with an image: read it, refused it, or failed while reading."""

    def __init__(self, kind, message=""):
        self.kind = kind  # "read", "refuse" or "fail"
        self.message = message


class Conversion:
    """A reader at work on one image. It writes either to a pipe or, where it can leave
    holes, to a sparse file in the scratch directory, which is removed once compared."""

    def __init__(self, reader, argv, output=None):
        self.reader = reader
        self.output = output
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stderr=self.errors,
            stdout=subprocess.PIPE if output is None else subprocess.DEVNULL)
        self.stream = None
        if output is None:
            try:  # a larger pipe means fewer switches between writer and reader
                fcntl.fcntl(self.process.stdout, F_SETPIPE_SZ, 1 << 20)
            except OSError:
                pass

    def open_stream(self):
        """The bytes it wrote: its pipe, or its file once it has ended (None if it made
        none)."""
        if self.output is None:
            self.stream = self.process.stdout
        else:
            self.process.wait()
            self.stream = SparseFile(self.output) if os.path.exists(self.output) else None
        return self.stream

    def finish(self, length):
        if self.stream is not None:
            self.stream.close()
        status = self.process.wait()
        if self.output is not None and os.path.exists(self.output):
            os.remove(self.output)
        self.errors.seek(0)
        message = self.errors.read().decode(errors="replace")
        self.errors.close()
        if status == 0:
            return Outcome("read")
        return Outcome(self.reader.outcome_of(status, length), self.reader.summary(message))


def output_path(scratch, image, reader):
    return os.path.join(scratch, "%s.%s.raw" % (os.path.basename(image), reader))


class Reader:
    name = ""
    package = ""  # the Debian package that brings it

    def expected_size(self, fields):
        """The size this reader gives the disk, and the name of the field it comes from."""
        raise NotImplementedError

    def outcome_of(self, status, length):
        return "fail" if length > 0 else "refuse"

    def summary(self, message):
        lines = [line.strip() for line in message.splitlines() if line.strip()]
        return lines[-1] if lines else "no message"


class ZelVhd(Reader):
    """The module, through the tool: `zel-vhd convert IMAGE OUTPUT`. Its exit code
    tells a refused image (1) from a failed read (3)."""

    name = "zel-vhd"

    def __init__(self, tool, module):
        self.tool = tool
        self.module = module

    def start(self, image, scratch):
        output = output_path(scratch, image, "zel-vhd")
        return Conversion(self, [self.tool, "--module", self.module, "convert", "-q", image,
                                 output], output)

    def outcome_of(self, status, length):
        return {1: "refuse", 3: "fail"}.get(status, "exit status %d" % status)

    def summary(self, message):
        text = Reader.summary(self, message).removeprefix("zel-vhd: ")
        return re.sub(r" \('[^']*'\)", "", text).split(";")[0]


class QemuImg(Reader):
    """`qemu-img convert -f vpc -O raw`, which needs a regular file as its output."""

    name = "qemu-img"
    package = "qemu-utils"

    def start(self, image, scratch):
        output = output_path(scratch, image, "qemu")
        return Conversion(self, ["qemu-img", "convert", "-f", "vpc", "-O", "raw", image, output],
                          output)

    def expected_size(self, fields):
        geometry = (fields.cylinders, fields.heads, fields.sectors_per_track)
        if fields.creator in QEMU_CURRENT_SIZE_CREATORS or geometry == MAX_GEOMETRY:
            return fields.current_size, "Current Size"
        return fields.geometry_size, "geometry"

    def summary(self, message):
        return re.sub(r"^qemu-img: (Could not open '[^']*': )?", "", Reader.summary(self, message))


class SevenZip(Reader):
    """7-Zip's VHD handler: `7zz x -so -tvhd IMAGE` writes the disk to standard output
    (its file output would not be sparse)."""

    name = "7-Zip"
    package = "7zip"

    def start(self, image, scratch):
        return Conversion(self, ["7zz", "x", "-so", "-tvhd", image])

    def expected_size(self, fields):
        return fields.current_size, "Current Size"

    def summary(self, message):
        return re.sub(r"^(Open )?ERROR: | : \S+$", "", Reader.summary(self, message))


class Libvhdi(Reader):
    """libvhdi through its Python binding (read_with_libvhdi.py), run by the system's
    Python, which is the one that has the binding."""

    name = "libvhdi"
    package = "python3-libvhdi"

    def start(self, image, scratch):
        output = output_path(scratch, image, "libvhdi")
        return Conversion(self, ["/usr/bin/python3", os.path.join(HERE, "read_with_libvhdi.py"),
                                 image, output], output)

    def expected_size(self, fields):
        return fields.original_size, "Original Size"


def peers():
    return [QemuImg(), SevenZip(), Libvhdi()]


def package_version(reader):
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", reader.package],
                          capture_output=True, text=True)
    return done.stdout if done.returncode == 0 else "not installed"
