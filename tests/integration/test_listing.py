"""Folder listing: order, hidden entries, reply form, and confinement through links."""

import json
import os
from urllib.parse import quote

import pytest

from conftest import assert_text_error, running


def list_target(path):
    return "/api/list?path=" + quote(path, safe="")


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    base = tmp_path_factory.mktemp("listing")
    root = base / "Shared Root"
    outside = base / "outside"
    for d in ("order/b", "order/A", "hidden", "empty", "links", "marks"):
        (root / d).mkdir(parents=True)
    outside.mkdir()
    files = {"order/c.txt": "cc", "order/B.txt": "b", "hidden/.dot": "", "hidden/Icon\r": "",
             "hidden/IconX\r": "", "hidden/Icon": "i", "marks/<b>&.txt": "", "file.txt": "f"}
    for name, text in files.items():
        (root / name).write_text(text)
    (outside / "secret.txt").write_text("s")
    os.symlink("../order/A", root / "links" / "to_dir")
    os.symlink("order", root / "inner_link")
    os.symlink(outside, root / "escape")
    with running(base, folder=root) as launcher:
        launcher.root = root
        yield launcher


def listing(served, path):
    reply = served.get(list_target(path))
    assert reply.status == 200, reply
    assert reply.header("Content-Type") == "application/json"
    return reply


def names(served, path):
    return [(e["name"], e["is_dir"]) for e in listing(served, path).json()["entries"]]


def test_folders_first_then_case_folded_byte_order(served):
    assert names(served, "order") == [("A", True), ("b", True), ("B.txt", False), ("c.txt", False)]


def test_dot_names_and_icon_files_are_hidden(served):
    assert names(served, "hidden") == [("Icon", False)]


def test_empty_folder_has_an_empty_array(served):
    body = listing(served, "empty").body
    assert b'"entries":[]' in body
    assert body.endswith(b"\n")


def test_reply_keys_in_order_with_entry_information(served):
    reply = json.loads(listing(served, "order").body, object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in reply] == ["entries", "path", "root_name"]
    reply = dict(reply)
    assert reply["root_name"] == "Shared Root"
    for entry in reply["entries"]:
        assert [k for k, _ in entry] == ["name", "is_dir", "size", "mtime"]
        entry = dict(entry)
        info = os.lstat(served.root / "order" / entry["name"])
        assert entry["size"] == info.st_size
        assert entry["mtime"] == pytest.approx(info.st_mtime_ns / 1e9, abs=1e-6)


@pytest.mark.parametrize("path", ["order", "/order", "order/", "./order", " /order "])
def test_path_is_echoed_unchanged(served, path):
    assert listing(served, path).json()["path"] == path


def test_link_to_a_folder_is_not_a_folder(served):
    [entry] = listing(served, "links").json()["entries"]
    assert (entry["name"], entry["is_dir"], entry["size"]) == ("to_dir", False, len("../order/A"))


def test_link_inside_the_root_is_followed(served):
    assert names(served, "inner_link") == names(served, "order")


def test_markup_characters_are_escaped(served):
    body = listing(served, "marks").body
    assert b'"name":"\\u003cb\\u003e\\u0026.txt"' in body
    assert json.loads(body)["entries"][0]["name"] == "<b>&.txt"


@pytest.mark.parametrize("path, status, message", [
    ("file.txt", 404, "not found"),
    ("missing", 404, "not found"),
    ("../x", 403, "forbidden"),
    ("order/../../x", 403, "forbidden"),
    ("escape", 403, "forbidden"),
    ("escape/sub", 403, "forbidden"),
])
def test_refusals(served, path, status, message):
    assert_text_error(served.get(list_target(path)), status, message)
