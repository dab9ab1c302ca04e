"""zelvhd on the workers of a dask.distributed cluster: a LocalCluster of four worker
processes opens eight images by URL from lighttpd and hashes and lists them. Every hash
equals that of qemu-img's conversion of the local file, the work is spread over more
than one worker process, and errors raised on a worker reach the caller as zelvhd raised
them."""

import hashlib
import importlib.util
import logging
import os
import sys
from unittest import mock

import pytest

if importlib.util.find_spec("distributed") is None:
    pytest.skip("python3-distributed is not installed: no dask.distributed cluster to run on",
                allow_module_level=True)

import cloudpickle
from distributed import Client, LocalCluster, get_task_stream

import zelvhd
from conftest import MIB, make_random_disk, python_environment, qemu_raw, run, to_vhd

CHUNK = 16 * MIB

# Debian's distributed starts its event loop in a way that Debian's tornado deprecates.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

# On a cluster the workers have zelvhd but not this file: the scheduler sends them the
# task function itself, as it does a script's.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


def disk_report(url, **web_options):
    """On a worker: the disk at `url` as (size, [(number, start, size)], sha256)."""
    digest = hashlib.sha256()
    with zelvhd.open(url, **web_options) as item:
        (disk,) = item.disks
        for offset in range(0, disk.size, CHUNK):
            digest.update(disk.pread(CHUNK, offset))
        partitions = [(part.number, part.start, part.size) for part in disk.partitions]
        return disk.size, partitions, digest.hexdigest()


def expected_report(raw, partitions):
    return len(raw), [(entry["number"], entry["start"], entry["size"])
                      for entry in partitions], hashlib.sha256(raw).hexdigest()


@pytest.fixture(scope="module")
def served(images, lighttpd, tmp_path_factory):
    """(server, {name: expected report}): lighttpd serving eight images, fixed and
    dynamic, with an MBR, a GPT or no table, and a file that is no VHD image."""
    root = str(tmp_path_factory.mktemp("dask-images"))
    expected = {}
    for name, image in images.items():
        os.symlink(image.path, os.path.join(root, name))
        expected[name] = expected_report(image.raw, image.partitions)
    gpt = images["gpt.vhd"]
    gpt_raw = os.path.join(root, "gpt.raw")
    with open(gpt_raw, "wb") as file:
        file.write(gpt.raw)
    made = {"gpt-fixed.vhd": (gpt_raw, "fixed", gpt.partitions),
            # Read in three chunks, the last one short.
            "sparse.vhd": (make_random_disk(root, "sparse.raw", 2 * CHUNK + 8 * MIB + 512, 5),
                           "dynamic", []),
            "plain-fixed.vhd": (make_random_disk(root, "plain.raw", 3 * MIB + 512, 9),
                                "fixed", [])}
    for name, (raw, subformat, _) in made.items():
        to_vhd(raw, os.path.join(root, name), subformat)
        os.unlink(raw)
    run("qemu-img", "create", "-q", "-f", "vpc", "-o", "subformat=dynamic,force_size=on",
        os.path.join(root, "empty.vhd"), "5M")
    made["empty.vhd"] = (None, "dynamic", [])
    for name, (_, _, partitions) in made.items():
        expected[name] = expected_report(qemu_raw(os.path.join(root, name), root), partitions)
    with open(os.path.join(root, "notes.txt"), "w") as file:
        file.write("not a disk")
    return lighttpd(root), expected


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    """A client of a LocalCluster of four single-threaded worker processes."""
    # The workers are interpreters that this one starts: they start with the environment
    # of the tests' other child interpreters, which find the build's package (and in a
    # sanitizer build preload the sanitizers' runtimes).
    with mock.patch.dict(os.environ, python_environment()):
        cluster = LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                               dashboard_address=None, silence_logs=logging.ERROR,
                               local_directory=str(tmp_path_factory.mktemp("dask")))
    with cluster, Client(cluster) as connected:
        yield connected


def test_workers_hash_and_list_every_image_by_url(served, client):
    server, expected = served
    names = sorted(expected)
    with get_task_stream(client) as stream:
        reports = client.gather(client.map(disk_report, [server.url(name) for name in names],
                                           timeout=10))
    for name, report in zip(names, reports):
        assert report == expected[name], name
    pids = client.run(os.getpid)
    ran_in = {pids[task["worker"]] for task in stream.data}
    assert os.getpid() not in ran_in
    assert len(ran_in) > 1, f"every image was read by worker process {ran_in}"


def test_a_workers_error_reaches_the_caller_as_raised(served, client):
    server, _ = served
    with pytest.raises(zelvhd.NotVHDError) as raised:
        client.submit(disk_report, server.url("notes.txt")).result()
    assert raised.value.left_out == [(server.url("notes.txt").encode(), "the file is 10 bytes, "
                                      "less than the 1024 bytes of the smallest VHD image")]
    with pytest.raises(OSError, match="the server answered 404 Not Found"):
        client.submit(disk_report, server.url("missing.vhd")).result()
