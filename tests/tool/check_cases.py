"""zel-vhd check on one image per problem, each made from an image that qemu-img wrote
and changed in one place, its checksums made right again where the problem is not the
checksum; and on sound images from qemu-img. For each case check must end with the
exit code given and name the problem by its code; a sound image must give exit code 0.

With --table FILE it also records, for the closing notes of the work, what check says
(text, JSON, exit code) and what other readers do with each image: zel-vhd cat,
qemu-img info and convert, libvhdi's pyvhdi, 7-Zip's `7zz t` and `7zz x`.

    check_cases.py --tool ZEL_VHD --module ZEL_VHD_SO --work-dir DIR [--table FILE]
                   [--more-images PATH...]
"""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys

from qemu_made import run as checked

MIB = 1 << 20
UNALLOCATED = 0xFFFFFFFF


def run(arguments, **options):
    return subprocess.run(arguments, capture_output=True, text=True, check=False, **options)


def checksum(data, at):
    return ~(sum(data[:at]) + sum(data[at + 4:])) & 0xFFFFFFFF


class Image:
    """An image's bytes with the places of its structures, to change and write out."""

    def __init__(self, path):
        with open(path, "rb") as source:
            self.data = bytearray(source.read())
        self.footer = len(self.data) - 512
        self.dynamic = struct.unpack_from(">I", self.data, self.footer + 60)[0] != 2
        if self.dynamic:
            self.header = struct.unpack_from(">Q", self.data, self.footer + 16)[0]
            self.table = struct.unpack_from(">Q", self.data, self.header + 16)[0]

    def footers(self):
        return [self.footer, 0] if self.dynamic else [self.footer]

    def set_footer(self, offset, fmt, value, copy=True):
        values = value if isinstance(value, tuple) else (value,)
        for at in self.footers() if copy else [self.footer]:
            struct.pack_into(fmt, self.data, at + offset, *values)

    def set_header(self, offset, fmt, value):
        struct.pack_into(fmt, self.data, self.header + offset, value)

    def entry(self, block):
        return struct.unpack_from(">I", self.data, self.table + 4 * block)[0]

    def set_entry(self, block, value):
        struct.pack_into(">I", self.data, self.table + 4 * block, value)

    def fix_checksums(self, footer=True, header=True):
        if footer:
            for at in self.footers():
                piece = self.data[at:at + 512]
                struct.pack_into(">I", self.data, at + 64, checksum(piece, 64))
        if header and self.dynamic and self.header + 1024 <= len(self.data):
            piece = self.data[self.header:self.header + 1024]
            struct.pack_into(">I", self.data, self.header + 36, checksum(piece, 36))

    def write(self, path):
        with open(path, "wb") as out:
            out.write(self.data)


def qemu_images(work):
    """A dynamic image of 64 MiB with three blocks written, and a fixed one of 16 MiB."""
    dynamic = os.path.join(work, "qemu-dynamic.vhd")
    checked(["qemu-img", "create", "-q", "-f", "vpc", "-o", "subformat=dynamic", dynamic, "64M"])
    checked(["qemu-io", "-f", "vpc", "-c", "write -P 0x11 0 2M", "-c", "write -P 0x22 8M 2M",
             "-c", "write -P 0x33 20M 1k", dynamic])
    fixed = os.path.join(work, "qemu-fixed.vhd")
    checked(["qemu-img", "create", "-q", "-f", "vpc", "-o", "subformat=fixed", fixed, "16M"])
    checked(["qemu-io", "-f", "vpc", "-c", "write -P 0x44 1M 3M", fixed])
    whole = os.path.join(work, "qemu-fixed-force-size.vhd")
    checked(["qemu-img", "create", "-q", "-f", "vpc", "-o", "subformat=fixed,force_size=on",
             whole, "16M"])
    return dynamic, fixed, whole


# Each case: its name, what is wrong, the image it starts from ("dynamic" or "fixed"),
# the change, the exit code check must give and the code of the finding it must name.
def cases():
    def footer(offset, fmt, value, copy=True):
        def change(image):
            image.set_footer(offset, fmt, value, copy)
            image.fix_checksums()
        return change

    def header(offset, fmt, value, fix=True):
        def change(image):
            image.set_header(offset, fmt, value)
            if fix:
                image.fix_checksums()
        return change

    def bad_cookie(image):
        image.data[image.footer:image.footer + 8] = b"conectiy"

    def bad_checksum(image):
        image.set_footer(64, ">I", 0x12345678)

    def geometry(image):
        image.set_footer(28, "4s", b"abcd")
        image.set_footer(56, ">HBB", (200, 16, 63))
        image.fix_checksums()

    def future(image):
        image.set_footer(24, ">I", 0xF0000000)
        image.fix_checksums()

    def copy_missing(image):
        image.data[0:8] = bytes(8)

    def reserved(image):
        for at in image.footers():
            image.data[at + 200:at + 204] = b"boot"
        image.fix_checksums()

    def copy_differs(image):
        struct.pack_into(">I", image.data, 24, 12345)
        piece = image.data[0:512]
        struct.pack_into(">I", image.data, 64, checksum(piece, 64))

    def parent_name(image):
        image.data[image.header + 64:image.header + 70] = "base".encode("utf-16-be")[:6]
        image.fix_checksums()

    def entry(block, value):
        def change(image):
            image.set_entry(block, value(image) if callable(value) else value)
        return change

    def differencing(image):
        # qemu-img writes no differencing VHD: Disk Type 4 and a parent's name and
        # Unique Id in the header of qemu-img's dynamic image.
        image.set_footer(60, ">I", 4)
        image.data[image.header + 40:image.header + 56] = bytes(range(1, 17))
        name = "base.vhd".encode("utf-16-be")
        image.data[image.header + 64:image.header + 64 + len(name)] = name
        image.fix_checksums()

    def cut_short(image):
        del image.data[len(image.data) - 512 - MIB:]

    def fixed_cut_short(image):
        del image.data[0:MIB]

    return [
        ("footer-cookie", "the footer's cookie is \"conectiy\" (the copy is sound)", "dynamic",
         bad_cookie, 2, "footer-missing"),
        ("footer-checksum", "the footer's checksum is wrong (in the copy too)", "dynamic",
         bad_checksum, 2, "footer-checksum"),
        ("features", "Features is 0, without the bit 0x2", "dynamic", footer(8, ">I", 0), 2,
         "footer-features"),
        ("format-version", "File Format Version is 1.1", "dynamic",
         footer(12, ">I", 0x00010001), 2, "footer-version"),
        ("disk-type", "Disk Type is 5", "dynamic", footer(60, ">I", 5), 2, "footer-disk-type"),
        ("data-offset", "Data Offset points past the file's end", "dynamic",
         footer(16, ">Q", 1 << 40), 2, "header-past-end"),
        ("future-time-stamp", "the Time Stamp is in 2127", "dynamic", future, 0,
         "future-time-stamp"),
        ("geometry", "the geometry gives less than Current Size, creator \"abcd\"", "dynamic",
         geometry, 0, "geometry-size"),
        ("saved-state", "Saved State is 1", "dynamic", footer(84, ">B", 1), 0, "saved-state"),
        ("reserved", "four reserved footer bytes are not zero", "dynamic", reserved, 0,
         "footer-reserved"),
        ("copy-differs", "the copy at the start has another Time Stamp", "dynamic",
         copy_differs, 2, "copy-differs"),
        ("copy-missing", "the copy at the start has lost its cookie", "dynamic", copy_missing, 2,
         "copy-missing"),
        ("header-cookie", "the dynamic header's cookie is \"cxsparsf\"", "dynamic",
         header(0, "8s", b"cxsparsf"), 2, "header-cookie"),
        ("header-checksum", "the dynamic header's checksum is wrong", "dynamic",
         header(36, ">I", 0x11111111, fix=False), 2, "header-checksum"),
        ("header-version", "Header Version is 2.0", "dynamic", header(24, ">I", 0x00020000), 2,
         "header-version"),
        ("table-offset", "Table Offset points past the file's end", "dynamic",
         header(16, ">Q", 1 << 40), 2, "table-past-end"),
        ("block-size-odd", "Block Size is 3 MiB, not a power of two", "dynamic",
         header(32, ">I", 3 * MIB), 2, "block-size"),
        ("block-size-zero", "Block Size is 0", "dynamic", header(32, ">I", 0), 2, "block-size"),
        ("table-too-small", "Max Table Entries is 8, the disk needs 33", "dynamic",
         header(28, ">I", 8), 2, "table-too-small"),
        ("parent-fields", "a parent name in an image that is not differencing", "dynamic",
         parent_name, 0, "parent-fields"),
        ("entry-past-end", "block 0's entry is 0x7fffff00, past the file's end", "dynamic",
         entry(0, 0x7FFFFF00), 2, "block-past-end"),
        ("entry-on-header", "block 4's entry points at the dynamic header", "dynamic",
         entry(4, lambda image: image.header // 512), 2, "block-over-structure"),
        ("blocks-overlap", "block 5's entry is block 0's", "dynamic",
         entry(5, lambda image: image.entry(0)), 2, "block-overlap"),
        ("leak", "block 4 (the 1 KiB write) is stored but no entry names it", "dynamic",
         entry(10, UNALLOCATED), 3, "leak"),
        ("cut-short", "the file lost its footer and the last block's second half", "dynamic",
         cut_short, 2, "footer-missing"),
        ("fixed-cut-short", "a fixed image lost its first MiB", "fixed", fixed_cut_short, 2,
         "fixed-cut-short"),
        ("differencing", "Disk Type 4, with a parent's name and Unique Id", "dynamic",
         differencing, 0, "differencing"),
    ]


def readers(tool, module, path, work):
    """What each reader does with the image: a short word and its message."""
    said = {}
    done = subprocess.run([tool, "--module", module, "cat", path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, check=False)
    said["zel-vhd cat"] = (done.returncode, last_line(done.stderr))
    done = run(["qemu-img", "info", "-f", "vpc", path])
    said["qemu-img info"] = (done.returncode, last_line(done.stderr))
    raw = os.path.join(work, "out.raw")
    done = run(["qemu-img", "convert", "-f", "vpc", "-O", "raw", path, raw])
    said["qemu-img convert"] = (done.returncode, last_line(done.stderr))
    reader = ("import pyvhdi, sys\n"
              "f = pyvhdi.file(); f.open(sys.argv[1])\n"
              "size = f.get_media_size(); left = size\n"
              "while left:\n"
              "    n = min(left, 1 << 22); got = f.read_buffer(n)\n"
              "    assert len(got) == n, 'short read'\n"
              "    left -= n\n"
              "print(size)\n")
    done = run(["/usr/bin/python3", "-c", reader, path])
    said["pyvhdi"] = (done.returncode, last_line(done.stderr) or "read %s bytes" % done.stdout.strip())
    done = run(["7zz", "t", path])
    said["7zz t"] = (done.returncode, seven_zip_words(done))
    out = os.path.join(work, "7z")
    shutil.rmtree(out, ignore_errors=True)
    done = run(["7zz", "x", "-y", "-o" + out, path])
    said["7zz x"] = (done.returncode, seven_zip_words(done))
    shutil.rmtree(out, ignore_errors=True)
    if os.path.exists(raw):
        os.unlink(raw)
    return said


def last_line(text):
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return lines[-1].strip() if lines else ""


def seven_zip_words(done):
    for line in (done.stdout + done.stderr).splitlines():
        line = line.strip()
        if line.startswith(("ERROR", "Can not open", "Is not archive", "Type =",
                            "Everything is Ok", "Sub items Errors", "Headers Error",
                            "Unexpected end", "Data Error")):
            if line.startswith("Type ="):
                continue
            return line
    return last_line(done.stdout)


def cell(result):
    code, words = result
    return ("ok" if code == 0 else "**%d**" % code) + (": " + words if words and code else "")


def first_finding(report):
    findings = [f for f in report["findings"] if f["severity"] != "note"]
    if not findings:
        # A note is no problem, but say the one that a case is about (not Azure's).
        notes = [f for f in report["findings"] if f["code"] != "azure"]
        return "no problems found" + ("; note: " + notes[0]["problem"] if notes else "")
    first = findings[0]
    return "%s at byte %d: %s" % (first["severity"], first["byte"], first["problem"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--table")
    parser.add_argument("--more-images", nargs="*", default=[])
    options = parser.parse_args()
    shutil.rmtree(options.work_dir, ignore_errors=True)
    os.makedirs(options.work_dir)
    dynamic, fixed, whole = qemu_images(options.work_dir)

    failures, rows, details = [], [], []

    def look(name, what, path, expected_code, expected_finding):
        text = run([options.tool, "check", path])
        as_json = run([options.tool, "check", "--json", path])
        report = json.loads(as_json.stdout)
        codes = [finding["code"] for finding in report["findings"]]
        if text.returncode != expected_code or as_json.returncode != expected_code:
            failures.append("%s: check exits %d (JSON %d), expected %d:\n%s" % (
                name, text.returncode, as_json.returncode, expected_code, text.stdout))
        elif expected_finding and expected_finding not in codes:
            failures.append("%s: check names %s, not %s:\n%s" % (name, codes, expected_finding,
                                                                 text.stdout))
        else:
            print("ok: %s: exit %d, %s" % (name, text.returncode,
                                          expected_finding or "no problems found"))
        if options.table:
            said = readers(options.tool, options.module, path, options.work_dir)
            rows.append((name, what, text.returncode, first_finding(report), said))
            details.append((name, what, text.stdout, as_json.stdout, text.returncode))

    sound = {"dynamic": dynamic, "fixed": fixed}
    for name, what, base, change, code, finding in cases():
        image = Image(sound[base])
        change(image)
        path = os.path.join(options.work_dir, name + ".vhd")
        image.write(path)
        look(name, what, path, code, finding)

    for name, path in (("qemu-img dynamic", dynamic), ("qemu-img fixed", fixed),
                       ("qemu-img fixed, force_size", whole)):
        look(name, "sound, as qemu-img wrote it", path, 0, None)
    for path in options.more_images:
        look(os.path.basename(path), "sound", path, 0, None)

    if options.table:
        write_table(options.table, rows, details)
    for failure in failures:
        print("FAIL: " + failure)
    shutil.rmtree(options.work_dir, ignore_errors=True)
    return 1 if failures else 0


def write_table(path, rows, details):
    readers_order = ["zel-vhd cat", "qemu-img info", "qemu-img convert", "pyvhdi", "7zz t",
                     "7zz x"]
    lines = ["| case | problem | check (exit) | check's first finding | " +
             " | ".join(readers_order) + " |",
             "|" + "---|" * (4 + len(readers_order))]
    for name, what, code, first, said in rows:
        lines.append("| %s | %s | %d | %s | %s |" % (
            name, what, code, first.replace("|", "\\|"),
            " | ".join(cell(said[reader]).replace("|", "\\|") for reader in readers_order)))
    out = ["## Cases", "", *lines, "", "## check's text and JSON on each case", ""]
    for name, what, text, as_json, code in details:
        out += ["### %s (exit %d): %s" % (name, code, what), "", "```", text.rstrip(), "```", "",
                "```json", as_json.rstrip(), "```", ""]
    with open(path, "w", encoding="utf-8") as table:
        table.write("\n".join(out) + "\n")


if __name__ == "__main__":
    sys.exit(main())
