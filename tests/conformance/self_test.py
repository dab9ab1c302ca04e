"""Tests of the suite's own parts: the side-by-side comparison of streams, the reading
of sparse files, and the judgement on made-up reader results (the cases where it must
fail an image, and the disagreements among readers that it must let pass)."""

import io
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
import corpus
import image_fields
import judgement
import readers
from readers import Outcome
from sparse_file import SparseFile
from stream_compare import CHUNK, compare_streams

SIZE = 4 << 20
FIELDS = image_fields.ImageFields(b"qem2", SIZE, SIZE, 65535, 16, 255, 3, 2 << 20)
MODULE = readers.ZelVhd("zel-vhd", "zel_vhd.so")
PEERS = readers.peers()
NAMES = [MODULE.name] + [peer.name for peer in PEERS]


def read(length=SIZE):
    return judgement.Result(Outcome("read"), length)


def refused():
    return judgement.Result(Outcome("refuse", "no"), 0)


def judge(outcome, module, peers, differences=None):
    image = corpus.CorpusImage("image", "test", outcome, "", "image.vhd")
    results = dict(zip(NAMES, [module] + peers))
    difference = {(a, b): None for i, a in enumerate(NAMES) for b in NAMES[i + 1:]}
    difference.update(differences or {})
    return judgement.ImageJudge(image, FIELDS, MODULE, PEERS, results, difference).judge()


def changed(data, offset):
    out = bytearray(data)
    out[offset] ^= 0xFF
    return bytes(out)


class StreamCompareTest(unittest.TestCase):
    def test_first_difference_and_lengths(self):
        disk = corpus.noise("disk", 3 * CHUNK + 100)
        cases = [
            ("the same", disk, None),
            ("differs in the first byte", changed(disk, 0), 0),
            ("differs in a later chunk", changed(disk, 2 * CHUNK + 5), 2 * CHUNK + 5),
            ("differs in the last byte", changed(disk, len(disk) - 1), len(disk) - 1),
            ("shorter, the same up to its end", disk[:CHUNK + 3], None),
            ("shorter, differs in its partial last chunk", changed(disk[:CHUNK + 3], CHUNK + 1),
             CHUNK + 1),
            ("longer, with more after the same bytes", disk + b"x", None),
        ]
        for name, other, difference in cases:
            with self.subTest(name):
                lengths, found = compare_streams({"a": io.BytesIO(disk), "b": io.BytesIO(other)})
                self.assertEqual(lengths, {"a": len(disk), "b": len(other)})
                self.assertEqual(found, {("a", "b"): difference})


class SparseFileTest(unittest.TestCase):
    def test_reads_what_the_file_holds(self):
        size = 5 * CHUNK + 123
        pieces = [(0, b"first"), (4095, b"across a page"), (CHUNK, b"x"),
                  (3 * CHUNK + 7, corpus.noise("run", 70000)), (size - 3, b"end")]
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "disk.raw")
            corpus.write_raw(path, size, pieces)
            with open(path, "rb") as plain:
                expected = plain.read()
            for request in (CHUNK, 4096, 1000):
                with self.subTest(request=request):
                    sparse, got = SparseFile(path), bytearray()
                    buffer = bytearray(request)
                    while (count := sparse.readinto(buffer)) > 0:
                        got += buffer[:count]
                    sparse.close()
                    self.assertEqual(bytes(got), expected)


class JudgementTest(unittest.TestCase):
    def test_failures(self):
        cases = [
            ("module differs where the peers agree", "read", read(), [read()] * 3,
             {("zel-vhd", "qemu-img"): 9, ("zel-vhd", "7-Zip"): 9, ("zel-vhd", "libvhdi"): 9},
             "differs from the independent readers"),
            ("module matches none of the peers, which disagree", "read", read(), [read()] * 3,
             {("zel-vhd", "qemu-img"): 9, ("zel-vhd", "7-Zip"): 9, ("zel-vhd", "libvhdi"): 5,
              ("qemu-img", "libvhdi"): 5, ("7-Zip", "libvhdi"): 5}, "agrees with none"),
            ("module refuses an image it must read", "read", refused(), [read()] * 3, None,
             "expected to read"),
            ("module reads an image it must refuse", "refuse", read(), [refused()] * 3, None,
             "expected to refuse"),
            ("module's size is not Original Size", "read", read(SIZE - 512), [read()] * 3, None,
             "but Original Size is"),
            ("a peer's size breaks its size rule", "read", read(), [read(), read(SIZE + 512),
                                                                     read()], None,
             "7-Zip gave"),
            ("no peer reads the image", "read", read(), [refused()] * 3, None,
             "no independent reader"),
        ]
        for name, outcome, module, peers, differences, reason in cases:
            with self.subTest(name):
                judged = judge(outcome, module, peers, differences)
                self.assertEqual((judged.kind, judged.verdict), ("FAIL", "FAIL"))
                self.assertTrue(any(reason in failure for failure in judged.failures),
                                judged.failures)

    def test_passes(self):
        cases = [
            ("every reader the same", "read", read(), [read()] * 3, None, "identical"),
            ("a peer refuses, the others agree", "read", read(), [refused(), read(), read()],
             None, "identical (2 of 3 read it)"),
            ("peers disagree, the module matches one", "read", read(), [read()] * 3,
             {("zel-vhd", "libvhdi"): 7, ("qemu-img", "libvhdi"): 7, ("7-Zip", "libvhdi"): 7},
             "readers disagree; same bytes as qemu-img, 7-Zip"),
            ("refused as it must be", "refuse", refused(), [read()] * 3, None,
             "refused, as expected"),
        ]
        for name, outcome, module, peers, differences, verdict in cases:
            with self.subTest(name):
                judged = judge(outcome, module, peers, differences)
                self.assertEqual(judged.failures, [])
                self.assertEqual(judged.verdict, verdict)


if __name__ == "__main__":
    unittest.main()
