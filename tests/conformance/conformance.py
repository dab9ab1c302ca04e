#!/usr/bin/python3
"""The conformance suite: makes the corpus, converts every image with zel-vhd and with
the independent readers (qemu-img, 7-Zip, libvhdi), compares their bytes and fails if
the module reads an image otherwise than the format defines. With --doc it also writes
the table of docs/conformance.md.

    conformance.py --tool ZEL_VHD --module ZEL_VHD_SO --builder-corpus MAKER
                   [--work-dir DIR] [--doc docs/conformance.md]
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
import corpus
import doc_table
import image_fields
import judgement
import readers
import stream_compare


def missing_peers():
    missing = [tool for tool in ("qemu-img", "7zz") if shutil.which(tool) is None]
    if subprocess.run(["/usr/bin/python3", "-c", "import pyvhdi"],
                      capture_output=True).returncode != 0:
        missing.append("pyvhdi (python3-libvhdi)")
    return missing


def check_image(image, fields, module, peers, scratch):
    """Runs every reader on the image at once and compares their bytes."""
    started = time.monotonic()
    everyone = [module] + peers
    conversions = [reader.start(image.path, scratch) for reader in everyone]
    streams = {c.reader.name: c.open_stream() for c in conversions}
    streams = {name: stream for name, stream in streams.items() if stream is not None}
    lengths, difference = stream_compare.compare_streams(streams)
    results = {}
    for conversion in conversions:
        length = lengths.get(conversion.reader.name, 0)
        results[conversion.reader.name] = judgement.Result(conversion.finish(length), length)
    judged = judgement.ImageJudge(image, fields, module, peers, results, difference).judge()
    return judged, time.monotonic() - started


def make_corpus(work, maker):
    shutil.rmtree(work, ignore_errors=True)
    for part in ("qemu", "builder", "scratch"):
        os.makedirs(os.path.join(work, part))
    return (corpus.make_qemu_images(os.path.join(work, "qemu"))
            + corpus.make_builder_images(maker, os.path.join(work, "builder")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="the zel-vhd executable")
    parser.add_argument("--module", required=True, help="the zel_vhd.so module")
    parser.add_argument("--builder-corpus", required=True, help="the make_builder_corpus program")
    parser.add_argument("--work-dir", help="where the corpus is made (default: a temporary "
                        "directory, removed at the end)")
    parser.add_argument("--doc", help="write the table into this document")
    options = parser.parse_args()

    missing = missing_peers()
    if missing:
        print("conformance: missing readers: %s; scripts/test installs them" % ", ".join(missing))
        return 1
    started = time.monotonic()
    work = options.work_dir or tempfile.mkdtemp(prefix="zel_vhd_conformance_")
    try:
        images = make_corpus(work, options.builder_corpus)
        made = time.monotonic() - started
        module = readers.ZelVhd(options.tool, options.module)
        peers = readers.peers()
        scratch = os.path.join(work, "scratch")
        fields = {image.name: image_fields.read_fields(image.path) for image in images}
        # The largest disks first, so that they do not all come at the end.
        order = sorted(images, key=lambda image: -fields[image.name].original_size)
        with concurrent.futures.ThreadPoolExecutor(min(4, os.cpu_count() or 1)) as pool:
            checked = dict(zip((image.name for image in order), pool.map(
                lambda image: check_image(image, fields[image.name], module, peers, scratch),
                order)))
    finally:
        if options.work_dir is None:
            shutil.rmtree(work, ignore_errors=True)

    rows = [(image, fields[image.name], checked[image.name][0]) for image in images]
    failed = 0
    for image, _, judged in rows:
        print("%-36s %-45s %6.1f s" % (image.name, judged.verdict, checked[image.name][1]))
        for failure in judged.failures:
            print("    FAIL: " + failure)
        failed += bool(judged.failures)
    print("corpus made in %.1f s; %d images checked in %.1f s" % (
        made, len(images), time.monotonic() - started))
    if options.doc:
        doc_table.update_doc(options.doc, rows, [module] + peers)
        print("wrote the table into " + options.doc)
    print("conformance: %d passed, %d failed" % (len(images) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
