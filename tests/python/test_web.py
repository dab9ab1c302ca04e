"""zelvhd.open() of images named by URL, served by lighttpd on 127.0.0.1 over HTTP and
over HTTPS with a certificate authority the test makes: every byte of every disk and
partition equals qemu-img's conversion of the local file, with files and URLs mixed;
and what the web options and a server's refusal give."""

import os

import pytest

import zelvhd
from conftest import run


def make_certificates(directory):
    """(authority, certificate, key): a CA, and a certificate for 127.0.0.1 it signed."""
    paths = [os.path.join(directory, name) for name in ("ca.pem", "server.pem", "server.key")]
    extensions = os.path.join(directory, "server.ext")
    with open(extensions, "w") as file:
        file.write("subjectAltName = IP:127.0.0.1\n")
    ca_key, request = os.path.join(directory, "ca.key"), os.path.join(directory, "server.csr")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
        "-out", paths[0], "-subj", "/CN=zel test authority", "-days", "2")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", paths[2], "-out", request,
        "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", request, "-CA", paths[0], "-CAkey", ca_key,
        "-CAcreateserial", "-out", paths[1], "-days", "2", "-extfile", extensions)
    return paths


@pytest.fixture(scope="module")
def web(images, lighttpd, tmp_path_factory):
    """(servers, CA file): lighttpd over HTTP and HTTPS, serving the images' directory."""
    authority, certificate, key = make_certificates(str(tmp_path_factory.mktemp("web")))
    root = os.path.dirname(next(iter(images.values())).path)
    return [lighttpd(root), lighttpd(root, certificate, key)], authority


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_every_byte_through_a_url_equals_qemu_img(web, images, scheme):
    servers, authority = web
    server = next(server for server in servers if server.scheme == scheme)
    for name, image in images.items():
        url = server.url(os.path.basename(image.path))
        with zelvhd.open(url, cacert=authority) as item:
            (disk,) = item.disks
            assert disk.origin == url
            assert disk.pread(disk.size, 0) == image.raw, name
            assert len(disk.partitions) == len(image.partitions), name
            for partition, entry in zip(disk.partitions, image.partitions):
                start, size = entry["start"], entry["size"]
                with partition.open() as data:
                    assert data.read() == image.raw[start:start + size], (name, partition)


def test_urls_and_files_in_one_set(web, images):
    (server, _), _ = web
    fixed, dynamic = images["filesystems-fixed.vhd"], images["plain.vhd"]
    with zelvhd.open(fixed.path, server.url("plain.vhd"), headers={"X-Trace": "1"},
                     timeout=5) as item:
        assert [disk.origin for disk in item.disks] == [fixed.path, server.url("plain.vhd")]
        assert item.disks[0].pread(item.disks[0].size, 0) == fixed.raw
        assert item.disks[1].pread(item.disks[1].size, 0) == dynamic.raw


def test_refusals(web):
    (server, secure), authority = web
    cases = [
        ((server.url("missing.vhd"),), {}, OSError, "the server answered 404 Not Found"),
        # The system's store does not know the test's authority.
        ((secure.url("plain.vhd"),), {}, OSError, "certificate"),
        ((server.url("plain.vhd"),), {"headers": "X-A: 1"}, TypeError, "a mapping or a list"),
        ((server.url("plain.vhd"),), {"headers": ["no colon"]}, OSError,
         "is not of the form 'Name: value'"),
        ((server.url("plain.vhd"),), {"timeout": -1}, ValueError, "timeout="),
        (("http://user:pa55word@127.0.0.1:1/a.vhd",), {}, OSError,
         "cannot read 'http://127.0.0.1:1/a.vhd'"),
    ]
    for images, options, error, words in cases:
        with pytest.raises(error) as raised:
            zelvhd.open(*images, **options)
        assert words in str(raised.value), (images, options)
        assert "pa55word" not in str(raised.value)
