"""Single-file downloads: ranges, conditional requests, content types, attachment names."""

import calendar
import email.message
import email.utils
import os
from urllib.parse import quote

import pytest

from conftest import assert_text_error, request, running

DATA = bytes(range(256)) * 4  # 1024 bytes
SIZE = len(DATA)
MTIME = calendar.timegm((2023, 1, 2, 3, 4, 5))
LAST_MODIFIED = "Mon, 02 Jan 2023 03:04:05 GMT"
EARLIER = email.utils.formatdate(MTIME - 60, usegmt=True)
LATER = email.utils.formatdate(MTIME + 60, usegmt=True)
PNG = b"\x89PNG\r\n\x1a\n" + b"\0\0\0\rIHDR" + bytes(32)


def target(path, dl=None):
    return "/api/download?path=" + quote(path, safe="") + ("" if dl is None else f"&dl={dl}")


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    base = tmp_path_factory.mktemp("download")
    root = base / "share"
    (root / "folder").mkdir(parents=True)
    (base / "outside").mkdir()
    (base / "outside" / "secret.txt").write_text("s")
    contents = {"data.bin": DATA, "v.MKV": b"x", "clip.mov": b"x", "s.Opus": b"x", "noext": PNG,
                "a b.txt": b"ab", "Résumé 1.pdf": b"r", "folder/real.txt": b"real"}
    for name, data in contents.items():
        (root / name).write_bytes(data)
    # A fraction of a second that Last-Modified cannot carry.
    os.utime(root / "data.bin", ns=(MTIME * 10**9 + 250_000_000,) * 2)
    os.symlink("folder/real.txt", root / "lnk.txt")
    os.symlink(base / "outside" / "secret.txt", root / "escape.txt")
    with running(base, folder=root) as launcher:
        yield launcher


def fetch(served, headers=(), method="GET", path="data.bin"):
    return request(served.port, method, target(path), headers=headers)


def test_whole_file(served):
    reply = fetch(served)
    assert reply.status == 200
    assert reply.body == DATA
    assert reply.header("Content-Length") == str(SIZE)
    assert reply.header("Accept-Ranges") == "bytes"
    assert reply.header("Last-Modified") == LAST_MODIFIED
    assert reply.header("Content-Disposition") is None


def test_head_sends_headers_only(served):
    reply = fetch(served, method="HEAD")
    assert (reply.status, reply.body) == (200, b"")
    assert reply.header("Content-Length") == str(SIZE)
    assert reply.header("Last-Modified") == LAST_MODIFIED


@pytest.mark.parametrize("ranges, first, last", [
    ("bytes=0-99", 0, 99),
    ("bytes=1000-", 1000, SIZE - 1),
    ("bytes=-10", SIZE - 10, SIZE - 1),
    ("bytes=1020-5000", 1020, SIZE - 1),
    ("bytes=0-99999999999999999999", 0, SIZE - 1),
])
def test_single_range(served, ranges, first, last):
    reply = fetch(served, {"Range": ranges})
    assert reply.status == 206, reply
    assert reply.header("Content-Range") == f"bytes {first}-{last}/{SIZE}"
    assert reply.header("Content-Length") == str(last - first + 1)
    assert reply.body == DATA[first:last + 1]


def test_range_in_another_unit_is_ignored(served):
    reply = fetch(served, {"Range": "items=0-1"})
    assert (reply.status, reply.body) == (200, DATA), reply
    assert reply.header("Content-Range") is None


def byteranges(reply):
    """[(Content-Range, data)] of a multipart/byteranges body."""
    message = email.message.Message()
    message["Content-Type"] = reply.header("Content-Type")
    assert message.get_content_type() == "multipart/byteranges"
    delimiter = b"\r\n--" + message.get_param("boundary").encode()
    sections = (b"\r\n" + reply.body).split(delimiter)
    assert sections[-1] in (b"--\r\n", b"--"), sections[-1]
    parts = []
    for section in sections[1:-1]:
        head, _, data = section.partition(b"\r\n\r\n")
        headers = dict(line.split(b":", 1) for line in head.split(b"\r\n") if line)
        headers = {k.strip().lower(): v.strip().decode() for k, v in headers.items()}
        parts.append((headers[b"content-range"], data))
    return parts


def test_several_ranges(served):
    reply = fetch(served, {"Range": "bytes=0-9,500-509,-4"})
    assert reply.status == 206, reply
    assert byteranges(reply) == [
        (f"bytes 0-9/{SIZE}", DATA[0:10]),
        (f"bytes 500-509/{SIZE}", DATA[500:510]),
        (f"bytes {SIZE - 4}-{SIZE - 1}/{SIZE}", DATA[-4:]),
    ]


@pytest.mark.parametrize("ranges", [f"bytes={SIZE}-", f"bytes={SIZE + 10}-{SIZE + 20}"])
def test_unsatisfiable_range(served, ranges):
    reply = fetch(served, {"Range": ranges})
    assert reply.status == 416, reply
    assert reply.header("Content-Range") == f"bytes */{SIZE}"


@pytest.mark.parametrize("headers, status", [
    ({"Range": "bytes=0-9", "If-Range": LAST_MODIFIED}, 206),
    ({"Range": "bytes=0-9", "If-Range": EARLIER}, 200),
    ({"If-Modified-Since": LAST_MODIFIED}, 304),
    ({"If-Modified-Since": LATER}, 304),
    ({"If-Modified-Since": EARLIER}, 200),
    ({"If-Unmodified-Since": EARLIER}, 412),
    ({"If-Unmodified-Since": LAST_MODIFIED}, 200),
])
def test_conditional_requests(served, headers, status):
    reply = fetch(served, headers)
    assert reply.status == status, reply
    expected_body = {206: DATA[:10], 200: DATA, 304: b""}.get(status)
    if expected_body is not None:
        assert reply.body == expected_body


@pytest.mark.parametrize("path, content_type", [
    ("v.MKV", "video/x-matroska"),
    ("clip.mov", "video/quicktime"),
    ("s.Opus", "audio/ogg"),
    ("noext", "image/png"),
])
def test_content_type(served, path, content_type):
    reply = served.get(target(path))
    assert reply.status == 200
    assert reply.header("Content-Type") == content_type


@pytest.mark.parametrize("path, dl, disposition", [
    ("a b.txt", "1", "attachment; filename*=UTF-8''a%20b.txt"),
    ("Résumé 1.pdf", "1", "attachment; filename*=UTF-8''R%C3%A9sum%C3%A9%201.pdf"),
    ("lnk.txt", "1", "attachment; filename*=UTF-8''real.txt"),
    ("a b.txt", None, None),
    ("a b.txt", "true", None),
])
def test_content_disposition(served, path, dl, disposition):
    reply = served.get(target(path, dl))
    assert reply.status == 200
    assert reply.header("Content-Disposition") == disposition


@pytest.mark.parametrize("path, status, message", [
    ("folder", 404, "not found"),
    ("", 404, "not found"),
    ("missing.txt", 404, "not found"),
    ("../x", 403, "forbidden"),
    ("escape.txt", 403, "forbidden"),
])
def test_refusals(served, path, status, message):
    assert_text_error(served.get(target(path)), status, message)
