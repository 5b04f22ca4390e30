"""Uploads: the resumable protocol's states, parallel writes and finishes, multipart posts."""

import concurrent.futures
import itertools
import os
import random
import re
import socket
import stat
import threading
import uuid
from urllib.parse import quote, urlencode

import pytest

import conftest
from conftest import assert_text_error, running

DATA = random.Random(5).randbytes(300)
NAME = "f.bin"
PREFIX = ".corvia-upl-"
ENDPOINTS = ["upload", "upload_init", "upload_chunk", "upload_stream", "upload_finish", "upload_cancel"]

OK = (200, {"ok": True})
SAVED = (200, {"saved": NAME})
INCOMPLETE = (409, {"error": "incomplete upload"})
LOST = (409, {"error": "upload state lost, please retry"})
NOT_FOUND = (404, "not found")
CONFLICT = (409, "conflict")


def n(count):
    return (200, {"n": count, "ok": True})


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    base = tmp_path_factory.mktemp("uploads")
    root = base / "share"
    root.mkdir()
    (base / "outside").mkdir()
    with running(base, folder=root) as launcher:
        launcher.root = root
        launcher.outside = base / "outside"
        yield launcher


FOLDERS = itertools.count()


def fresh_folder(launcher, request):
    """A fresh folder in the launcher's share for one test."""
    folder = launcher.root / f"{next(FOLDERS)}-{re.sub(r'[^A-Za-z0-9]+', '_', request.node.name)}"
    folder.mkdir()
    return folder


@pytest.fixture
def dest(served, request):
    return fresh_folder(served, request)


def api(served, endpoint, body=None, headers=(), **params):
    target = f"/api/{endpoint}?" + urlencode(params, quote_via=quote)
    return conftest.request(served.port, "POST", target, headers=headers, body=body)


class Upload:
    def __init__(self, served, folder, upload_id=None):
        self.served = served
        self.folder = folder
        self.id = upload_id or str(uuid.uuid4())

    def call(self, endpoint, body=None, **params):
        return api(self.served, endpoint, body, path=self.folder.name, id=self.id, **params)

    def init(self):
        return self.call("upload_init", total=len(DATA))

    def write(self, data, off, endpoint="upload_chunk"):
        return self.call(endpoint, data, off=off)

    def finish(self, total, name=NAME):
        return self.call("upload_finish", total=total, name=name)

    def step(self, text):
        """One step of a scenario: "init", "chunk LO HI" ("_" for LO: no offset sent),
        "stream LO HI", "finish [TOTAL]", "cancel"."""
        op, *args = text.split()
        if op in ("chunk", "stream"):
            lo, hi = args
            start = 0 if lo == "_" else int(lo)
            params = {} if lo == "_" else {"off": lo}
            return self.call(f"upload_{op}", DATA[start:int(hi)], **params)
        if op == "finish":
            return self.call("upload_finish", name=NAME, **({"total": args[0]} if args else {}))
        return self.init() if op == "init" else self.call(f"upload_{op}")


def check(reply, expected):
    status, body = expected
    if isinstance(body, str):
        assert_text_error(reply, status, body)
    else:
        assert reply.status == status, reply
        assert reply.header("Content-Type") == "application/json", reply
        assert reply.json() == body, reply


def leftovers(folder):
    return [p.name for p in folder.iterdir() if p.name.startswith(PREFIX)]


# Each scenario: steps with their expected replies, and the published file's content (None
# when nothing is published).
SCENARIOS = {
    "empty file": ([("init", OK), ("finish 0", SAVED)], b""),
    "in order, first chunk without offset": (
        [("init", OK), ("chunk _ 100", n(100)), ("chunk 100 200", n(100)), ("stream 200 300", n(100)),
         ("finish 300", SAVED)], DATA),
    "out of order, both endpoints": (
        [("init", OK), ("stream 200 300", n(100)), ("chunk 0 100", n(100)), ("stream 100 200", n(100)),
         ("finish 300", SAVED)], DATA),
    "overlaps and retries": (
        [("init", OK), ("chunk 0 150", n(150)), ("chunk 100 300", n(200)), ("chunk 100 300", n(200)),
         ("stream 0 300", n(300)), ("finish 300", SAVED)], DATA),
    "gap refused, then filled": (
        [("init", OK), ("chunk 0 100", n(100)), ("chunk 200 300", n(100)), ("finish 300", INCOMPLETE),
         ("chunk 100 200", n(100)), ("finish 300", SAVED)], DATA),
    "size mismatch": (
        [("init", OK), ("chunk 0 300", n(300)), ("finish 200", INCOMPLETE), ("finish 400", INCOMPLETE),
         ("finish 300", SAVED)], DATA),
    "init again restarts": (
        [("init", OK), ("chunk 0 300", n(300)), ("init", OK), ("finish 300", INCOMPLETE),
         ("chunk 0 200", n(200)), ("finish 200", SAVED)], DATA[:200]),
    "second finish": (
        [("init", OK), ("chunk 0 300", n(300)), ("finish 300", SAVED), ("finish 300", NOT_FOUND),
         ("chunk 0 100", CONFLICT)], DATA),
    "cancel": (
        [("init", OK), ("chunk 0 100", n(100)), ("cancel", OK), ("chunk 100 200", CONFLICT),
         ("finish 300", NOT_FOUND), ("cancel", OK)], None),
    "never initialised": ([("chunk 0 100", CONFLICT), ("finish 100", NOT_FOUND), ("cancel", OK)], None),
    "no total: a gap is refused": (
        [("init", OK), ("chunk 0 100", n(100)), ("chunk 200 300", n(100)), ("finish 0", INCOMPLETE),
         ("finish -5", INCOMPLETE), ("finish", INCOMPLETE), ("chunk 100 200", n(100)), ("finish 0", SAVED)],
        DATA),
    "no total: ranges not from 0 are refused": (
        [("init", OK), ("chunk 100 300", n(200)), ("finish 0", INCOMPLETE), ("finish x", INCOMPLETE),
         ("cancel", OK)], None),
    "no total: contiguous writes publish": (
        [("init", OK), ("chunk 0 120", n(120)), ("chunk 120 300", n(180)), ("finish", SAVED)], DATA),
}


@pytest.mark.parametrize("steps, published", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_resumable_states(served, dest, steps, published):
    upload = Upload(served, dest)
    for number, (text, expected) in enumerate(steps):
        reply = upload.step(text)
        try:
            check(reply, expected)
        except AssertionError as error:
            raise AssertionError(f"step {number} {text!r}: {error}") from None
    if published is None:
        assert not (dest / NAME).exists()
    else:
        assert (dest / NAME).read_bytes() == published
    assert leftovers(dest) == []


def test_parallel_writes_in_any_order(served, dest):
    data = random.Random(6).randbytes(2 * 1024 * 1024 + 123)
    chunk = 48 * 1024
    offsets = list(range(0, len(data), chunk))
    random.Random(7).shuffle(offsets)
    upload = Upload(served, dest)
    check(upload.init(), OK)

    def send(index_offset):
        index, off = index_offset
        endpoint = "upload_stream" if index % 2 else "upload_chunk"
        return upload.write(data[off:off + chunk], off, endpoint)

    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        replies = list(pool.map(send, enumerate(offsets)))
    for off, reply in zip(offsets, replies):
        check(reply, n(len(data[off:off + chunk])))
    check(upload.finish(len(data)), SAVED)
    assert (dest / NAME).read_bytes() == data


def test_parallel_finishes_never_pick_the_same_name(served, dest):
    (dest / "same.txt").write_bytes(b"old")
    uploads = [Upload(served, dest) for _ in range(8)]
    contents = {}
    for i, upload in enumerate(uploads):
        contents[upload.id] = f"upload number {i}".encode()
        check(upload.init(), OK)
        check(upload.write(contents[upload.id], 0), n(len(contents[upload.id])))
    start = threading.Barrier(len(uploads))

    def finish(upload):
        start.wait()
        return upload, upload.finish(len(contents[upload.id]), name="same.txt")

    with concurrent.futures.ThreadPoolExecutor(len(uploads)) as pool:
        results = list(pool.map(finish, uploads))
    saved = {}
    for upload, reply in results:
        assert reply.status == 200, reply
        saved[reply.json()["saved"]] = contents[upload.id]
    assert sorted(saved) == sorted(f"same ({i}).txt" for i in range(1, 9))
    for name, content in saved.items():
        assert (dest / name).read_bytes() == content
    assert (dest / "same.txt").read_bytes() == b"old"


def test_body_cut_short_keeps_what_arrived(served, dest):
    upload = Upload(served, dest)
    check(upload.init(), OK)
    target = f"/api/upload_chunk?path={dest.name}&id={upload.id}&off=0"
    with socket.create_connection(("127.0.0.1", served.port), timeout=conftest.DEADLINE) as sock:
        head = f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1:{served.port}\r\nContent-Length: 1000\r\n\r\n"
        sock.sendall(head.encode() + DATA[:200])
        sock.shutdown(socket.SHUT_WR)
        reply = sock.makefile("rb").read()
    assert reply.startswith(b"HTTP/1.1 500 "), reply
    assert reply.endswith(b"\r\n\r\nwrite error\n"), reply
    check(upload.finish(300), INCOMPLETE)
    check(upload.finish(200), SAVED)
    assert (dest / NAME).read_bytes() == DATA[:200]


def test_lost_state_is_refused(served, dest):
    (dest / f"{PREFIX}planted").write_bytes(b"0123456789")
    (dest / f"{PREFIX}empty").write_bytes(b"")
    planted = Upload(served, dest, "planted")
    check(planted.finish(10), LOST)
    check(planted.finish(0), LOST)
    check(planted.call("upload_cancel"), OK)
    assert leftovers(dest) == [f"{PREFIX}empty"]
    check(Upload(served, dest, "empty").finish(0), SAVED)
    assert (dest / NAME).read_bytes() == b""


# --- a disk that fills up during an upload -------------------------------------------------

FULL_AT = 64 * 1024  # where the fault library stops writes to "*.writefail" files
BIG = random.Random(7).randbytes(FULL_AT + 4096)
WRITE_FAILED = (409, {"error": "incomplete upload: a write failed"})
DISK_FULL = (507, {"error": "Not enough disk space"})


@pytest.fixture(scope="module")
def full_disk(tmp_path_factory):
    """A launcher whose writes to files named "*.writefail", or in folders so named, stop at
    64 KiB with ENOSPC."""
    env = conftest.fault_library_env("CORVIA_READFAIL_LIB", "disk-fault")
    base = tmp_path_factory.mktemp("full-disk")
    root = base / "share"
    root.mkdir()
    with running(base, folder=root, env=env) as launcher:
        launcher.root = root
        yield launcher


# Without a size the finish could only trust the file's own, which the failed write cut short;
# with one, the recorded ranges show what is missing.
@pytest.mark.parametrize("finish, expected", [
    ({}, WRITE_FAILED),
    ({"total": 0}, WRITE_FAILED),
    ({"total": len(BIG)}, INCOMPLETE),
], ids=["no total", "total 0", "total"])
def test_failed_write_is_never_published(full_disk, request, finish, expected):
    folder = fresh_folder(full_disk, request)
    upload = Upload(full_disk, folder, "up.writefail")
    check(upload.init(), OK)
    check(upload.write(BIG, 0), DISK_FULL)
    check(upload.call("upload_finish", name=NAME, **finish), expected)
    assert not (folder / NAME).exists()
    assert leftovers(folder) == [PREFIX + upload.id], "the upload stays to be retried or cancelled"


def test_init_again_forgets_a_failed_write(full_disk, request):
    folder = fresh_folder(full_disk, request)
    upload = Upload(full_disk, folder, "again.writefail")
    check(upload.init(), OK)
    check(upload.write(BIG, 0), DISK_FULL)
    check(upload.init(), OK)
    check(upload.write(DATA, 0), n(len(DATA)))
    check(upload.call("upload_finish", name=NAME), SAVED)
    assert (folder / NAME).read_bytes() == DATA


@pytest.mark.parametrize("plant", [os.symlink, os.link], ids=["symlink", "hard link"])
def test_links_at_the_temporary_name_are_never_followed(served, dest, plant):
    victim = served.outside / f"victim-{dest.name}.txt"
    victim.write_bytes(b"keep")
    plant(victim, dest / f"{PREFIX}evil")
    evil = Upload(served, dest, "evil")
    assert_text_error(evil.init(), 500, "server error")
    assert_text_error(evil.write(b"overwrite", 0), 500, "server error")
    check(evil.finish(0), NOT_FOUND)
    assert victim.read_bytes() == b"keep"
    assert not (dest / NAME).exists()


@pytest.mark.parametrize("name, saved", [
    ("C:\\fakepath\\photo.jpg", "photo.jpg"),
    ("  dir/sub/x.txt  ", "x.txt"),
    (".hidden", ".hidden"),
    ("con.txt", None),
    ("name.", None),
    ("", None),
    ("D:", None),
    ("a/..", None),
])
def test_finish_names(served, dest, name, saved):
    upload = Upload(served, dest)
    check(upload.init(), OK)
    check(upload.write(DATA, 0), n(len(DATA)))
    reply = upload.finish(len(DATA), name=name)
    if saved is None:
        assert_text_error(reply, 400, "bad name")
        assert leftovers(dest) != []
    else:
        check(reply, (200, {"saved": saved}))
        assert (dest / saved).read_bytes() == DATA


@pytest.mark.parametrize("endpoint", ["upload_init", "upload_chunk", "upload_stream", "upload_finish"])
@pytest.mark.parametrize("upload_id", ["", "a/b", "x" * 81, "a b", "\u00e4", "a\x00b"])
def test_invalid_ids(served, dest, endpoint, upload_id):
    reply = api(served, endpoint, b"x", path=dest.name, id=upload_id, off=0, total=1, name=NAME)
    assert_text_error(reply, 400, "bad id")
    check(api(served, "upload_cancel", path=dest.name, id=upload_id), OK)
    assert list(dest.iterdir()) == []


@pytest.mark.parametrize("upload_id", ["x" * 80, "..", "A-z_0.9"])
def test_longest_and_odd_ids_are_valid(served, dest, upload_id):
    upload = Upload(served, dest, upload_id)
    check(upload.init(), OK)
    assert leftovers(dest) == [PREFIX + upload_id]
    check(upload.write(DATA, 0), n(len(DATA)))
    check(upload.finish(len(DATA)), SAVED)
    assert (dest / NAME).read_bytes() == DATA


@pytest.mark.parametrize("endpoint", ENDPOINTS)
def test_forbidden_paths(served, endpoint):
    reply = api(served, endpoint, b"x", path="../outside", id="abc", name=NAME, total=1)
    if endpoint == "upload_cancel":
        check(reply, OK)
    else:
        assert_text_error(reply, 403, "forbidden")
    assert list(served.outside.glob(f"{PREFIX}*")) == []


@pytest.mark.parametrize("endpoint", ["upload", "upload_init"])
@pytest.mark.parametrize("path", ["missing", "a-file.txt"])
def test_destination_must_be_a_folder(served, endpoint, path):
    (served.root / "a-file.txt").write_bytes(b"x")
    assert_text_error(api(served, endpoint, path=path, id="abc"), 404, "not found")


@pytest.mark.parametrize("endpoint", ENDPOINTS)
def test_post_only(served, endpoint):
    reply = conftest.request(served.port, "GET", f"/api/{endpoint}?path=&id=abc")
    assert_text_error(reply, 405, "method")


# --- the simple multipart upload ------------------------------------------------------------

BOUNDARY = "----corviaFormBoundary7MA4YWxkTrZu0gW"


def form(parts, boundary=BOUNDARY, close=True):
    """A multipart/form-data body of (form name, file name or None, content) parts."""
    body = b""
    for name, filename, content in parts:
        disposition = f'form-data; name="{name}"' + ("" if filename is None else f'; filename="{filename}"')
        body += (f"--{boundary}\r\nContent-Disposition: {disposition}\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n").encode() + content + b"\r\n"
    return body + (f"--{boundary}--\r\n".encode() if close else b"")


def post_form(served, folder, body, content_type=f"multipart/form-data; boundary={BOUNDARY}"):
    return api(served, "upload", body, headers={"Content-Type": content_type}, path=folder.name)


def test_multipart_saves_the_files_parts(served, dest):
    big = random.Random(8).randbytes(3 * 1024 * 1024 + 7)
    body = form([
        ("files", "a.txt", b"alpha"),
        ("other", "b.txt", b"not a file part"),
        ("files", "con.txt", b"reserved name"),
        ("files", None, b"a field"),
        ("files", "C:\\fakepath\\photo.jpg", big),
        ("files", "a.txt", b"second a"),
    ])
    reply = post_form(served, dest, body)
    check(reply, (200, {"saved": ["a.txt", "photo.jpg", "a (1).txt"]}))
    assert sorted(p.name for p in dest.iterdir()) == ["a (1).txt", "a.txt", "photo.jpg"]
    assert (dest / "a.txt").read_bytes() == b"alpha"
    assert (dest / "a (1).txt").read_bytes() == b"second a"
    assert (dest / "photo.jpg").read_bytes() == big
    assert stat.S_IMODE(os.stat(dest / "photo.jpg").st_mode) == 0o644


def test_multipart_without_files(served, dest):
    check(post_form(served, dest, form([("note", None, b"hi")])), (200, {"saved": []}))


@pytest.mark.parametrize("content_type", ["application/octet-stream", "multipart/form-data", ""])
def test_multipart_not_multipart(served, dest, content_type):
    assert_text_error(post_form(served, dest, form([("files", "a.txt", b"x")]), content_type), 400, "bad request")
    assert list(dest.iterdir()) == []


# A post that fails part-way keeps the files it saved and names them in the error.
FIRST_SAVED = form([("files", "first.txt", b"one")], close=False)


@pytest.mark.parametrize("body, expected", [
    (FIRST_SAVED + f"--{BOUNDARY}\r\nno colon here\r\n\r\n".encode(), (400, "bad request")),
    (form([("files", "first.txt", b"one"), ("files", "second.txt", b"two" * 1000)], close=False)[:-100],
     (500, "upload failed")),
], ids=["broken part", "body cut inside a file"])
def test_multipart_failure_keeps_and_names_earlier_files(served, dest, body, expected):
    status, error = expected
    check(post_form(served, dest, body), (status, {"error": error, "saved": ["first.txt"]}))
    assert sorted(p.name for p in dest.iterdir()) == ["first.txt"]


def test_multipart_disk_full_names_the_saved_files(full_disk, request):
    folder = full_disk.root / f"{next(FOLDERS)}.writefail"
    folder.mkdir()
    body = form([("files", "small.txt", b"fits"), ("files", "big.bin", BIG), ("files", "after.txt", b"x")])
    check(post_form(full_disk, folder, body), (507, {"error": "Not enough disk space", "saved": ["small.txt"]}))
    assert sorted(p.name for p in folder.iterdir()) == ["small.txt"]
