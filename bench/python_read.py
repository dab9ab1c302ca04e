"""Reading one VHD image to the end from Python: zelvhd's readinto of 1 MiB buffers
against `zel-vhd cat > /dev/null` and pyvhdi's read_buffer, and 4 threads reading a
quarter each against one thread. Each is measured in every one of ROUNDS rounds (default 5), in turn,
and its median rate taken; pyvhdi, 100 times slower, reads once. Prints the rates and
their ratios.

Run by bench/compare-python.sh, with PYTHONPATH at the built zelvhd package:
    python3 bench/python_read.py TOOL IMAGE [ROUNDS]
"""

import os
import statistics
import subprocess
import sys
import threading
import time

import pyvhdi

import zelvhd

CHUNK = 1024 * 1024


def timed(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def zelvhd_readinto(disk):
    buffer = bytearray(CHUNK)
    disk.seek(0)
    while disk.readinto(buffer):
        pass


def zelvhd_range(disk, start, end, ready):
    buffer = memoryview(bytearray(CHUNK))
    ready.wait()
    for offset in range(start, end, CHUNK):
        disk.preadinto(buffer[:min(CHUNK, end - offset)], offset)


def zelvhd_threads(disk, count):
    """Seconds for `count` threads to read a share each with preadinto of 1 MiB, timed
    from when all of them are started and waiting."""
    share = -(-disk.size // count)
    ready = threading.Barrier(count + 1)
    threads = [threading.Thread(target=zelvhd_range,
                                args=(disk, n * share, min(disk.size, (n + 1) * share), ready))
               for n in range(count)]
    for thread in threads:
        thread.start()
    ready.wait()
    start = time.perf_counter()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start


def file_range(descriptor, start, end, ready):
    buffer = memoryview(bytearray(CHUNK))
    ready.wait()
    for offset in range(start, end, CHUNK):
        os.preadv(descriptor, [buffer[:min(CHUNK, end - offset)]], offset)


def file_threads(image, count):
    """The same for the image file itself, read with os.preadv (which lets go of the GIL):
    how well this machine's page cache copies scale, the ceiling of any reader's."""
    descriptor = os.open(image, os.O_RDONLY)
    size = os.fstat(descriptor).st_size  # the seconds it takes are answered
    share = -(-size // count)
    ready = threading.Barrier(count + 1)
    threads = [threading.Thread(target=file_range,
                                args=(descriptor, n * share, min(size, (n + 1) * share), ready))
               for n in range(count)]
    for thread in threads:
        thread.start()
    ready.wait()
    start = time.perf_counter()
    for thread in threads:
        thread.join()
    seconds = time.perf_counter() - start
    os.close(descriptor)
    return seconds


def pyvhdi_read(image):
    file = pyvhdi.file()
    file.open(image)
    size = file.get_media_size()
    for offset in range(0, size, CHUNK):
        file.seek_offset(offset, 0)
        file.read_buffer(min(CHUNK, size - offset))
    file.close()


def main():
    tool, image = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with open(image, "rb") as file:  # the image in the page cache for every reader
        while file.read(64 * CHUNK):
            pass
    seconds = {}  # name -> the times of its rounds
    with zelvhd.open(image) as item, open("/dev/null", "wb") as null:
        disk = item.disks[0]
        size = disk.size
        print(f"image {image}: {size} bytes of disk; zelvhd module {zelvhd.module_path}")
        file_size = os.path.getsize(image)
        # (name, bytes read, what answers its seconds), in turn, reversed every other
        # round, so that a slow spell of a shared machine falls on all of them alike.
        work = [
            ("zel-vhd cat > /dev/null", size,
             lambda: timed(lambda: subprocess.run([tool, "cat", image], stdout=null, check=True))),
            ("zelvhd readinto, 1 MiB", size, lambda: timed(lambda: zelvhd_readinto(disk))),
            ("zelvhd preadinto, 1 thread", size, lambda: zelvhd_threads(disk, 1)),
            ("zelvhd preadinto, 4 threads", size, lambda: zelvhd_threads(disk, 4)),
            ("image file preadv, 1 thread", file_size, lambda: file_threads(image, 1)),
            ("image file preadv, 4 threads", file_size, lambda: file_threads(image, 4)),
        ]
        for turn in range(rounds):
            for name, _, measure in (work if turn % 2 == 0 else work[::-1]):
                seconds.setdefault(name, []).append(measure())
    rates = {name: bytes_read / statistics.median(seconds[name]) for name, bytes_read, _ in work}
    spread = {name: (bytes_read / max(seconds[name]), bytes_read / min(seconds[name]))
              for name, bytes_read, _ in work}
    rates["pyvhdi read_buffer, 1 MiB"] = size / timed(lambda: pyvhdi_read(image))
    print(f"rates: medians of {rounds} alternating rounds (lowest to highest); pyvhdi once")
    for name, rate in rates.items():
        low, high = spread.get(name, (rate, rate))
        print(f"{name:30} {rate / CHUNK:9.1f} MiB/s  ({low / CHUNK:.0f} to {high / CHUNK:.0f})")
    ratio = lambda one, other: rates[one] / rates[other]
    print(f"readinto / cat:                {ratio('zelvhd readinto, 1 MiB', 'zel-vhd cat > /dev/null'):.2f}"
          "  (target >= 0.8)")
    print(f"readinto / pyvhdi:             {ratio('zelvhd readinto, 1 MiB', 'pyvhdi read_buffer, 1 MiB'):.1f}"
          "  (target >= 20)")
    print(f"4 threads / 1 thread:          {ratio('zelvhd preadinto, 4 threads', 'zelvhd preadinto, 1 thread'):.2f}"
          "  (target >= 2.5)")
    print(f"the image file, 4 / 1 threads: {ratio('image file preadv, 4 threads', 'image file preadv, 1 thread'):.2f}"
          "  (how this machine's page cache copies scale)")


if __name__ == "__main__":
    main()
