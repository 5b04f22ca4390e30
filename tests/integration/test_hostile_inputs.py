"""Requests a hostile or careless client can make: deep JSON, names with blanks, the same path
named thousands of times, FIFOs, malformed offsets, a finish racing a write, active content."""

import io
import itertools
import json
import os
import socket
import threading
import zipfile
from urllib.parse import urlencode

import pytest

from conftest import DEADLINE, assert_text_error, request, running


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    base = tmp_path_factory.mktemp("hostile")
    root = base / "share"
    root.mkdir()
    with running(base, folder=root) as launcher:
        launcher.root = root
        yield launcher


FOLDERS = itertools.count()


@pytest.fixture
def folder(served):
    path = served.root / f"case{next(FOLDERS)}"
    path.mkdir()
    return path


def rel(served, path):
    return str(path.relative_to(served.root))


def post_json(served, endpoint, body):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    return request(served.port, "POST", "/api/" + endpoint, headers={"Content-Type": "application/json"}, body=data)


def test_deeply_nested_json_is_refused_and_the_server_lives(served):
    for body in [b'{"paths":' + b"[" * 200000 + b"]" * 200000 + b"}",
                 b'{"paths":["a",' + b'{"a":' * 200000 + b"1" + b"}" * 200000 + b"]}"]:
        assert_text_error(post_json(served, "download_zip", body), 400, "bad request")
        post_json(served, "delete_batch", body)
    assert served.get("/api/list").status == 200


@pytest.mark.parametrize("names, sent, left", [
    (["notes.txt", "notes.txt "], "{d}/notes.txt ", ["notes.txt"]),
    (["Photos/ ", "Photos/a.jpg"], "{d}/Photos/ ", ["Photos", "Photos/a.jpg"]),
    (["plain.txt"], " {d}/plain.txt ", []),
], ids=["trailing blank names its own file", "a file named blank", "trimmed when nothing has the exact name"])
def test_the_exact_path_wins_over_the_trimmed_one(served, folder, names, sent, left):
    for name in names:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(name)
    reply = post_json(served, "delete", {"path": sent.format(d=rel(served, folder))})
    assert reply.status == 200, reply
    assert sorted(str(p.relative_to(folder)) for p in folder.rglob("*")) == left


def zip_names(served, paths):
    reply = post_json(served, "download_zip", {"paths": paths})
    assert reply.status == 200, reply
    return zipfile.ZipFile(io.BytesIO(reply.body)).namelist()


def test_zip_of_repeated_and_nested_paths_holds_each_entry_once(served, folder):
    for name in ["Trip/a.txt", "Trip/sub/b.txt", "one.txt"]:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(name)
    trip = rel(served, folder / "Trip")
    once = zip_names(served, [trip, rel(served, folder / "one.txt")])
    repeated = [trip] * 20000 + [trip + "/sub", trip + "/a.txt", "/" + trip + "/", rel(served, folder / "one.txt")] * 50
    assert zip_names(served, repeated) == once
    assert once == ["Trip/", "Trip/a.txt", "Trip/sub/", "Trip/sub/b.txt", "one.txt"]


def test_fifos_are_never_opened(served, folder):
    os.mkfifo(folder / "pipe.txt")
    assert_text_error(served.get("/api/download?" + urlencode({"path": rel(served, folder / "pipe.txt")})),
                      404, "not found")
    assert_text_error(post_json(served, "download_zip", {"paths": [rel(served, folder / "pipe.txt")]}),
                      404, "not found")


def upload(served, endpoint, folder, body=None, **params):
    query = urlencode({"path": rel(served, folder), "id": "up1", **params})
    return request(served.port, "POST", f"/api/{endpoint}?{query}", body=body)


@pytest.mark.parametrize("off", ["+5", "99999999999999999999", "5x", " 5"])
def test_offset_that_does_not_parse_is_refused(served, folder, off):
    assert upload(served, "upload_init", folder).status == 200
    assert_text_error(upload(served, "upload_chunk", folder, b"data", off=off), 400, "bad offset")
    assert upload(served, "upload_chunk", folder, b"data").status == 200


def test_finish_never_publishes_bytes_of_a_write_still_in_flight(served, folder):
    assert upload(served, "upload_init", folder).status == 200
    assert upload(served, "upload_chunk", folder, b"0123456789", off=0).status == 200
    # A chunk that extends the file: its head is in, and the server has asked for the body.
    chunk = socket.create_connection(("127.0.0.1", served.port), timeout=DEADLINE)
    query = urlencode({"path": rel(served, folder), "id": "up1", "off": 10})
    chunk.sendall((f"POST /api/upload_chunk?{query} HTTP/1.1\r\nHost: 127.0.0.1:{served.port}\r\n"
                   "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n").encode())
    assert chunk.recv(100).startswith(b"HTTP/1.1 100 Continue")
    finished = {}
    finisher = threading.Thread(target=lambda: finished.update(
        reply=upload(served, "upload_finish", folder, name="out.bin", total=10)))
    finisher.start()
    finisher.join(0.5)  # lets a finish that does not wait publish before the chunk's bytes come
    chunk.sendall(b"LATE!")
    assert b"200 OK" in chunk.recv(1000)
    chunk.close()
    finisher.join(DEADLINE)
    published = folder / "out.bin"
    assert not published.exists() or published.read_bytes() == b"0123456789"
    assert finished["reply"].status == 409, finished["reply"]


@pytest.mark.parametrize("name, body", [
    ("page.html", b"<script>fetch('/api/mkdir',{method:'POST',body:'{}'})</script>"),
    ("image.svg", b'<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>'),
    ("noext", b"<html><script>alert(1)</script>"),
])
def test_shared_files_never_run_as_script_on_our_origin(served, folder, name, body):
    (folder / name).write_bytes(body)
    for reply in [served.get("/api/download?" + urlencode({"path": rel(served, folder / name)})),
                  post_json(served, "download_zip", {"paths": [rel(served, folder / name)]})]:
        assert reply.status == 200, reply
        assert reply.header("Content-Security-Policy") == "sandbox"
        assert reply.header("X-Content-Type-Options") == "nosniff"
