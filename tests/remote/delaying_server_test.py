#!/usr/bin/env python3
"""bench/delaying_server.py (at no delay) against lighttpd serving the same directory:
the same status and the same bytes for each range of a table, the same status for
malformed and unsatisfiable ranges, the validators, the precondition, and an access
log line per request. Both servers run on 127.0.0.1 and are stopped at the end."""

import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DELAYING_SERVER = os.path.join(ROOT, "bench", "delaying_server.py")
SIZE = 100003

# Range headers and what both servers answer; None sends no Range at all.
RANGES = [
    None, "bytes=0-0", "bytes=0-", "bytes=5-200000", "bytes=99999-", "bytes=%d-" % (SIZE - 1),
    "bytes=-10", "bytes=-200000", "bytes=4096-69631", "bytes= 3-4", "items=0-1",
    # unsatisfiable or malformed: 416 from both
    "bytes=%d-" % SIZE, "bytes=abc", "bytes=100-50", "bytes=-0", "bytes=-", "bytes=1-2-3",
]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until_serving(port, process):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("the server exited with %d" % process.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("the server did not serve on port %d" % port)


def fetch(port, range_header, method="GET", headers=()):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        sent = dict(headers)
        if range_header is not None:
            sent["Range"] = range_header
        connection.request(method, "/object", headers=sent)
        response = connection.getresponse()
        return response.status, response.read(), dict(response.getheaders())
    finally:
        connection.close()


class DelayingServerMatchesLighttpd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        root = os.path.join(cls.scratch.name, "served")
        os.mkdir(root)
        cls.object = bytes((index * 7 + index // 251) % 256 for index in range(SIZE))
        with open(os.path.join(root, "object"), "wb") as file:
            file.write(cls.object)
        cls.log = os.path.join(cls.scratch.name, "access.log")
        cls.delaying = subprocess.Popen(
            [sys.executable, DELAYING_SERVER, "--root", root, "--port", "0", "--log", cls.log],
            stdout=subprocess.PIPE, text=True)
        cls.delaying_port = int(cls.delaying.stdout.readline().split()[1])
        wait_until_serving(cls.delaying_port, cls.delaying)
        cls.lighttpd_port = free_port()
        config = os.path.join(cls.scratch.name, "lighttpd.conf")
        with open(config, "w") as file:
            file.write('server.document-root = "%s"\nserver.bind = "127.0.0.1"\n'
                       'server.port = %d\nserver.errorlog = "%s"\n'
                       'mimetype.assign = ("" => "application/octet-stream")\n'
                       % (root, cls.lighttpd_port, os.path.join(cls.scratch.name, "error.log")))
        # Debian puts lighttpd in /usr/sbin, which a user's PATH may leave out.
        lighttpd = shutil.which("lighttpd", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
        cls.lighttpd = subprocess.Popen([lighttpd or "lighttpd", "-D", "-f", config],
                                        stdin=subprocess.DEVNULL)
        wait_until_serving(cls.lighttpd_port, cls.lighttpd)

    @classmethod
    def tearDownClass(cls):
        for process in (cls.delaying, cls.lighttpd):
            process.terminate()
            process.wait(timeout=10)
        cls.delaying.stdout.close()
        cls.scratch.cleanup()

    def test_the_same_status_and_bytes_for_each_range(self):
        for range_header in RANGES:
            with self.subTest(range=range_header):
                ours = fetch(self.delaying_port, range_header)
                theirs = fetch(self.lighttpd_port, range_header)
                self.assertEqual(ours[0], theirs[0])
                if ours[0] in (200, 206):
                    self.assertEqual(ours[1], theirs[1])
                    self.assertEqual(ours[2].get("Content-Range"), theirs[2].get("Content-Range"))
                if ours[0] == 206:
                    first = int(ours[2]["Content-Range"].split()[1].split("-")[0])
                    self.assertEqual(ours[1], self.object[first:first + len(ours[1])])

    def test_head_gives_the_size_and_validators_without_a_body(self):
        status, body, headers = fetch(self.delaying_port, None, method="HEAD")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers["Content-Length"], str(SIZE))
        self.assertTrue(headers["ETag"].startswith('"'))
        self.assertIn("GMT", headers["Last-Modified"])

    def test_a_precondition_on_another_object_fails(self):
        etag = fetch(self.delaying_port, "bytes=0-0")[2]["ETag"]
        cases = [
            ({"If-Match": etag}, 206),
            ({"If-Match": '"another"'}, 412),
            ({"If-Unmodified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"}, 412),
            ({"If-Unmodified-Since": "Fri, 01 Jan 2100 00:00:00 GMT"}, 206),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                self.assertEqual(fetch(self.delaying_port, "bytes=0-9", headers=headers)[0],
                                 status)

    def test_requests_on_one_connection_each_in_the_log(self):
        with open(self.log) as file:
            before = len(file.readlines())
        connection = http.client.HTTPConnection("127.0.0.1", self.delaying_port, timeout=30)
        for first in (0, 1000, 50000):
            connection.request("GET", "/object", headers={"Range": "bytes=%d-%d" % (first, first + 99)})
            response = connection.getresponse()
            self.assertEqual(response.read(), self.object[first:first + 100])
        connection.request("GET", "/missing")
        self.assertEqual(connection.getresponse().status, 404)
        connection.close()
        expected = ["GET /object bytes=0-99 206 100\n",
                    "GET /object bytes=1000-1099 206 100\n",
                    "GET /object bytes=50000-50099 206 100\n",
                    "GET /missing - 404 0\n"]
        # The server writes each line once the response is sent: wait for the last. A
        # line of another test's request, answered just before, may still come after
        # `before`; only this test's own lines are compared.
        deadline = time.monotonic() + 10
        while True:
            with open(self.log) as file:
                lines = [line for line in file.readlines()[before:] if line in expected]
            if len(lines) >= 4 or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        self.assertEqual(lines, expected)


if __name__ == "__main__":
    unittest.main()
