"""Threads reading one disk at once, each at random offsets, get the bytes qemu-img reads."""

import io
import random
import threading

import pytest

import zelvhd


def read_at_random(disk, raw, seed, reads, mismatches):
    rng = random.Random(seed)
    for _ in range(reads):
        size = rng.choice((1, 512, 4096, rng.randrange(1, 300 * 1024)))
        offset = rng.randrange(0, len(raw) + 1000)
        if disk.pread(size, offset) != raw[offset:offset + size]:
            mismatches.append((seed, offset, size))


@pytest.mark.parametrize("source", ["file", "BytesIO"])
@pytest.mark.parametrize("name", ["filesystems.vhd", "filesystems-fixed.vhd", "plain.vhd"])
def test_eight_threads_read_one_disk(images, name, source):
    image = images[name]
    given = image.path if source == "file" else io.BytesIO(open(image.path, "rb").read())
    with zelvhd.open(given) as item:
        disk = item.disks[0]
        mismatches, errors = [], []

        def run(seed):
            try:
                read_at_random(disk, image.raw, seed, 300 if source == "file" else 60, mismatches)
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)

        threads = [threading.Thread(target=run, args=(seed,)) for seed in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert errors == [] and mismatches == []
