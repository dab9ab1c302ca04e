"""Reading one VHD image to the end from Python: zelvhd's readinto of 1 MiB buffers
against `zel-vhd cat > /dev/null` and pyvhdi's read_buffer, and 4 threads reading a
quarter each against one thread. One run of each; prints the rates and their ratios.

Run by bench/compare-python.sh, with PYTHONPATH at the built zelvhd package:
    python3 bench/python_read.py TOOL IMAGE
"""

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
    with open(image, "rb") as file:  # the image in the page cache for every reader
        while file.read(64 * CHUNK):
            pass
    rates = {}
    with zelvhd.open(image) as item:
        disk = item.disks[0]
        size = disk.size
        print(f"image {image}: {size} bytes of disk; zelvhd module {zelvhd.module_path}")
        with open("/dev/null", "wb") as null:
            seconds = timed(lambda: subprocess.run([tool, "cat", image], stdout=null,
                                                   check=True))
        rates["zel-vhd cat > /dev/null"] = size / seconds
        rates["zelvhd readinto, 1 MiB"] = size / timed(lambda: zelvhd_readinto(disk))
        rates["zelvhd preadinto, 1 thread"] = size / zelvhd_threads(disk, 1)
        rates["zelvhd preadinto, 4 threads"] = size / zelvhd_threads(disk, 4)
    rates["pyvhdi read_buffer, 1 MiB"] = size / timed(lambda: pyvhdi_read(image))
    for name, rate in rates.items():
        print(f"{name:34} {rate / CHUNK:9.1f} MiB/s")
    readinto = rates["zelvhd readinto, 1 MiB"]
    print(f"readinto / cat:              {readinto / rates['zel-vhd cat > /dev/null']:.2f}"
          "  (target >= 0.8)")
    print(f"readinto / pyvhdi:           {readinto / rates['pyvhdi read_buffer, 1 MiB']:.1f}"
          "  (target >= 20)")
    print(f"4 threads / 1 thread:        "
          f"{rates['zelvhd preadinto, 4 threads'] / rates['zelvhd preadinto, 1 thread']:.2f}"
          "  (target >= 2.5)")


if __name__ == "__main__":
    main()
