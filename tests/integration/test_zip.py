"""Zip archives: request forms, archive names, members, and the archive read back by two readers."""

import json
import os
import subprocess
import zipfile
from urllib.parse import urlencode

import pytest

from conftest import RawResponse, assert_text_error, request, running

TREE = {
    "Trip/a.txt": b"alpha",
    "Trip/.hidden": b"hidden",
    "Trip/Icon\r": b"",
    "Trip/sub/b.bin": bytes(range(256)) * 12,
    "Fotos ü/bild ä.txt": b"bild",
    "a.jpg": b"\xff\xd8\xff\xe0jpeg",
    "one.txt": b"one",
    "two.txt": b"two",
}
TRIP = ["Trip/", "Trip/.hidden", "Trip/Icon\r", "Trip/a.txt", "Trip/sub/", "Trip/sub/b.bin"]


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    base = tmp_path_factory.mktemp("zip")
    root = base / "share"
    (root / "Empty").mkdir(parents=True)
    (base / "outside.txt").write_bytes(b"outside")
    for name, data in TREE.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    os.symlink("a.txt", root / "Trip" / "link_file")
    os.symlink("sub", root / "Trip" / "link_dir")
    os.symlink(base / "outside.txt", root / "Trip" / "link_out")
    with running(base, folder=root) as launcher:
        launcher.root = root
        yield launcher


def fetch(served, query="", method="GET", body=b"", content_type=None):
    headers = [("Content-Type", content_type)] if content_type else []
    response = RawResponse(served.port, "/api/download_zip" + query, method, headers, body)
    try:
        data, complete = response.read_body()
        return response, data, complete
    finally:
        response.close()


def read_back(tmp_path, data):
    """The archive as zipfile sees it, after `unzip -t` and zipfile's own check pass."""
    path = tmp_path / "got.zip"
    path.write_bytes(data)
    tested = subprocess.run(["unzip", "-t", "-qq", str(path)], capture_output=True, text=True)
    assert tested.returncode == 0, tested.stdout + tested.stderr
    archive = zipfile.ZipFile(path)
    assert archive.testzip() is None
    return archive


def q(*pairs):
    return "?" + urlencode(pairs)


CASES = [
    # (query, method, body, content type of the body, archive name, entries)
    (q(("path", "Trip"), ("name", "x")), "GET", b"", None, "Trip.zip", TRIP),
    (q(("path", "a.jpg"), ("name", "x")), "GET", b"", None, "a.jpg.zip", ["a.jpg"]),
    (q(("path", "one.txt"), ("path", "two.txt")), "GET", b"", None,
     "corvia-files.zip", ["one.txt", "two.txt"]),
    (q(("path", "two.txt"), ("path", "one.txt"), ("name", "Holiday")), "GET", b"", None,
     "Holiday.zip", ["two.txt", "one.txt"]),
    (q(("paths", "one.txt"), ("paths", "two.txt")), "GET", b"", None,
     "corvia-files.zip", ["one.txt", "two.txt"]),
    ("", "POST", b"path=one.txt&path=two.txt&name=Holiday", "application/x-www-form-urlencoded",
     "Holiday.zip", ["one.txt", "two.txt"]),
    ("", "POST", json.dumps({"Paths": ["Trip"]}).encode(), "application/json", "Trip.zip", TRIP),
    ("", "POST", json.dumps({"paths": ["one.txt", "two.txt"], "NAME": "Holiday"}).encode(),
     "application/json", "Holiday.zip", ["one.txt", "two.txt"]),
    (q(("path", "Empty")), "GET", b"", None, "Empty.zip", ["Empty/"]),
    (q(("path", "Fotos ü")), "GET", b"", None, "Fotos%20%C3%BC.zip",
     ["Fotos ü/", "Fotos ü/bild ä.txt"]),
    (q(("path", "../x"), ("path", ""), ("path", "missing"), ("path", "one.txt")), "GET", b"", None,
     "corvia-files.zip", ["one.txt"]),
]


@pytest.mark.parametrize("query, method, body, content_type, name, entries", CASES)
def test_archive(served, tmp_path, query, method, body, content_type, name, entries):
    response, data, complete = fetch(served, query, method, body, content_type)
    assert response.status == 200, data[:200]
    assert complete, "chunked body did not end properly"
    assert response.chunked and response.headers.get("Content-Length") is None
    assert response.headers.get("Content-Type") == "application/zip"
    assert response.headers.get("Cache-Control") == "no-store"
    assert response.headers.get("Content-Disposition") == f"attachment; filename*=UTF-8''{name}"

    archive = read_back(tmp_path, data)
    assert archive.namelist() == entries
    for info in archive.infolist():
        assert info.compress_type == zipfile.ZIP_STORED
        assert info.date_time == (1980, 0, 0, 0, 0, 0)
        assert info.extract_version == 20
        assert bool(info.flag_bits & 0x800) == (not info.filename.isascii())
        if info.is_dir():
            assert info.file_size == 0 and not info.flag_bits & 0x8
        else:
            assert info.flag_bits & 0x8, "file entries carry a data descriptor"
            assert archive.read(info) == TREE[info.filename]


@pytest.mark.parametrize("query, method, body, status, message", [
    ("", "GET", b"", 400, "bad request"),
    ("?name=x", "GET", b"", 400, "bad request"),
    ("", "POST", b"{not json", 400, "bad request"),
    (q(("path", "")), "GET", b"", 404, "not found"),
    (q(("path", "/")), "GET", b"", 404, "not found"),
    (q(("path", "../x"), ("path", "missing")), "GET", b"", 404, "not found"),
])
def test_refusals(served, query, method, body, status, message):
    reply = request(served.port, method, "/api/download_zip" + query, body=body or None)
    assert_text_error(reply, status, message)


def test_deep_folder_keeps_every_file(served, tmp_path):
    # Deeper than any fixed number of open folders, with files that come after the way down:
    # the walk must find its way back up.
    depth = 300
    expected = {"Deep/"}
    folder = served.root / "Deep"
    rel = "Deep"
    for level in range(depth):
        rel += "/d"
        folder = folder / "d"
        folder.mkdir(parents=True)
        expected.add(rel + "/")
        if level % 50 == 0 or level == depth - 1:
            (folder / "f.txt").write_bytes(f"{level}".encode())
            (folder / "z.txt").write_bytes(f"z{level}".encode())
            expected |= {f"{rel}/f.txt", f"{rel}/z.txt"}
    response, data, complete = fetch(served, q(("path", "Deep")))
    assert (response.status, complete) == (200, True)
    archive = read_back(tmp_path, data)
    assert set(archive.namelist()) == expected
    assert archive.read("Deep" + "/d" * depth + "/f.txt") == f"{depth - 1}".encode()
