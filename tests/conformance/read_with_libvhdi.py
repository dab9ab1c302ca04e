#!/usr/bin/python3
"""Writes the virtual disk of a VHD image as libvhdi reads it (Debian's python3-libvhdi)
to a raw file, leaving runs of zeros as holes, so that it can be compared like the
other readers' output.

    read_with_libvhdi.py IMAGE OUTPUT

On an error OUTPUT holds what was read before it, and the program prints libvhdi's
innermost reason on standard error and exits 1."""

import sys

import pyvhdi

CHUNK = 4 << 20
ZEROS = bytes(CHUNK)


def innermost_reason(error):
    # libvhdi chains "function: reason." sentences, the Python binding's first and then
    # the innermost cause; later ones only repeat how the call got there.
    sentences = [s for s in str(error).split(". ") if s]
    reason = sentences[1] if len(sentences) > 1 else sentences[0]
    return reason.split(": ", 1)[-1].rstrip(".")


def main(path, output):
    image = pyvhdi.file()
    done = 0
    with open(output, "wb") as raw:
        try:
            image.open(path)
            size = image.get_media_size()
            while done < size:
                data = image.read_buffer(min(CHUNK, size - done))
                if not data:
                    raise OSError("read: no data. read_buffer: no data before the media's end")
                if data != ZEROS[:len(data)]:
                    raw.seek(done)
                    raw.write(data)
                done += len(data)
        except OSError as error:
            print(innermost_reason(error), file=sys.stderr)
            return 1
        finally:
            raw.truncate(done)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
