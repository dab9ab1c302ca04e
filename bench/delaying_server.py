#!/usr/bin/env python3
"""A web server that stands in for storage far away: it serves the files of a directory
with range requests, as web and object storage do, but waits D ms before the first byte
of each response and D ms more on a new connection, as a link with a round trip of D ms
would. Every request goes to an access log (method, path, range, status, bytes sent),
from which the benchmarks count GETs and bytes fetched.

Python's standard library only: threads, one per connection, kept open between
requests (HTTP/1.1), and bodies sent with sendfile().

    delaying_server.py --root DIR [--port 0] [--delay-ms D] [--log FILE]

With --port 0 the system picks a free port; the first line on standard output is then
"port N". Stops on SIGINT or SIGTERM.
"""

import argparse
import email.utils
import http.server
import os
import re
import signal
import sys
import threading
import time
import urllib.parse

RANGE = re.compile(r"^bytes=\s*(\d*)\s*-\s*(\d*)\s*$")


def parse_range(header, size):
    """The range a Range header asks for, as (first, last) within a file of `size` bytes;
    None to answer with the whole file; "unsatisfiable" for 416. Answers as lighttpd
    does: a range header of another unit is ignored, a malformed or empty byte range
    is unsatisfiable, and a list of ranges is served whole (lighttpd sends them as
    multipart/byteranges, which no reader here asks for)."""
    if header is None or not header.startswith("bytes="):
        return None
    if "," in header:
        return None
    match = RANGE.match(header)
    if not match or (match.group(1) == "" and match.group(2) == ""):
        return "unsatisfiable"
    first, last = match.group(1), match.group(2)
    if first == "":  # the last N bytes
        count = int(last)
        if count == 0 or size == 0:
            return "unsatisfiable"
        return max(0, size - count), size - 1
    first = int(first)
    last = size - 1 if last == "" else min(int(last), size - 1)
    if first >= size or first > last:
        return "unsatisfiable"
    return first, last


class DelayingHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # connections kept open between requests
    # The headers and a small body leave as two writes; without TCP_NODELAY the second
    # waited for the client's delayed acknowledgement, some 40 ms per request.
    disable_nagle_algorithm = True
    server_version = "delaying_server"

    def setup(self):
        super().setup()
        self.first_response = True

    def log_message(self, format, *args):  # the access log says what matters
        pass

    def wait_before_answering(self):
        delay = self.server.delay
        if self.first_response:
            delay *= 2
            self.first_response = False
        if delay > 0:
            time.sleep(delay)

    def log_request_line(self, status, sent):
        with self.server.log_lock:
            self.server.log.write(
                "%s %s %s %d %d\n"
                % (self.command, self.path, self.headers.get("Range", "-").replace(" ", ""),
                   status, sent))
            self.server.log.flush()

    def send_status_only(self, status, extra=()):
        self.wait_before_answering()
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", "0")
        self.end_headers()
        self.log_request_line(status, 0)

    def file_path(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        parts = [part for part in path.split("/") if part not in ("", ".")]
        if ".." in parts:
            return None
        return os.path.join(self.server.root, *parts)

    def do_HEAD(self):
        self.answer(body=False)

    def do_GET(self):
        self.answer(body=True)

    def answer(self, body):
        path = self.file_path()
        try:
            file = open(path, "rb") if path else None
        except OSError:
            file = None
        if file is None or not os.path.isfile(path):
            if file:
                file.close()
            self.send_status_only(404)
            return
        with file:
            status = os.fstat(file.fileno())
            size = status.st_size
            etag = '"%x-%x"' % (status.st_mtime_ns, size)
            modified = email.utils.formatdate(status.st_mtime, usegmt=True)
            if_match = self.headers.get("If-Match")
            if if_match is not None and if_match.strip() != "*" and etag not in [
                    tag.strip() for tag in if_match.split(",")]:
                self.send_status_only(412)
                return
            since = self.headers.get("If-Unmodified-Since")
            if since is not None and if_match is None:
                try:
                    limit = email.utils.parsedate_to_datetime(since).timestamp()
                except (TypeError, ValueError):
                    limit = None
                if limit is not None and int(status.st_mtime) > limit:
                    self.send_status_only(412)
                    return
            wanted = parse_range(self.headers.get("Range"), size)
            if wanted == "unsatisfiable":
                self.send_status_only(416, [("Content-Range", "bytes */%d" % size)])
                return
            first, last = wanted if wanted else (0, size - 1)
            count = last - first + 1 if size > 0 else 0
            self.wait_before_answering()
            self.send_response(206 if wanted else 200)
            if wanted:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(count))
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("ETag", etag)
            self.send_header("Last-Modified", modified)
            self.end_headers()
            sent = 0
            if body and count > 0:
                try:
                    sent = self.connection.sendfile(file, first, count)
                except OSError:
                    self.close_connection = True
            self.log_request_line(206 if wanted else 200, sent)


class DelayingServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", required=True, help="the directory to serve")
    parser.add_argument("--port", type=int, default=0, help="0: any free port (printed)")
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--delay-ms", type=float, default=0.0,
                        help="wait before each response's first byte, twice on a new connection")
    parser.add_argument("--log", default=os.devnull, help="the access log")
    options = parser.parse_args()

    server = DelayingServer((options.bind, options.port), DelayingHandler)
    server.root = os.path.abspath(options.root)
    server.delay = options.delay_ms / 1000.0
    server.log = open(options.log, "a", buffering=1)
    server.log_lock = threading.Lock()
    print("port %d" % server.server_address[1], flush=True)

    def stop(signal_number, frame):
        threading.Thread(target=server.shutdown).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server.serve_forever()
    server.server_close()
    server.log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
