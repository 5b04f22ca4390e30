"""File operations: mkdir, delete, delete_batch, rename and move against the real launcher; their
rules and per-item texts, links (never followed by a removal), keep-both names and confinement.

Each case gets a fresh folder below the shared root ("{w}" in client paths) and one outside it
("{out}" in link targets); the tree of both is compared whole after the request."""

import dataclasses
import itertools
import json
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import LAUNCHER, assert_text_error, request, running

CASES = itertools.count()


@dataclasses.dataclass(frozen=True)
class Link:
    target: str


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    base = tmp_path_factory.mktemp("fileops")
    with running(base, folder=base / "root") as launcher:
        launcher.root = base / "root"
        launcher.outside = base / "outside"
        yield launcher


def expand(tree):
    """The tree with every folder a path implies; None marks a folder."""
    full = {}
    for rel, value in tree.items():
        parts = rel.rstrip("/").split("/")
        for i in range(1, len(parts)):
            full.setdefault("/".join(parts[:i]), None)
        full[rel.rstrip("/")] = value
    return full


class Case:
    def __init__(self, served, tree, outside=None):
        self.served = served
        self.rel = f"case{next(CASES)}"
        self.dir = served.root / self.rel
        self.out = served.outside / self.rel
        self.build(self.dir, tree)
        self.build(self.out, outside or {})

    def build(self, folder, tree):
        folder.mkdir(parents=True)
        for rel, value in expand(tree).items():
            path = folder / rel
            if value is None:
                path.mkdir(exist_ok=True)
            elif isinstance(value, Link):
                os.symlink(value.target.format(out=self.out), path)
            else:
                path.write_text(value)

    def snapshot(self, folder):
        found = {}
        for dirpath, dirnames, filenames in os.walk(folder):
            for name in dirnames + filenames:
                path = pathlib.Path(dirpath) / name
                rel = str(path.relative_to(folder))
                if path.is_symlink():
                    found[rel] = Link(os.readlink(path).replace(str(self.out), "{out}"))
                elif path.is_dir():
                    found[rel] = None
                else:
                    found[rel] = path.read_text()
        return found

    def path(self, client_path):
        return client_path.format(w=self.rel)

    def post(self, endpoint, body):
        data = body if isinstance(body, bytes) else json.dumps(self.fill(body)).encode()
        return request(self.served.port, "POST", "/api/" + endpoint,
                       headers={"Content-Type": "application/json"}, body=data)

    def fill(self, value):
        if isinstance(value, str):
            return self.path(value)
        if isinstance(value, list):
            return [self.fill(v) for v in value]
        if isinstance(value, dict):
            return {self.fill(k): self.fill(v) for k, v in value.items()}
        return value

    def assert_json(self, reply, status, expected):
        """The exact reply text: keys in byte order, one line feed."""
        assert reply.status == status, reply
        assert reply.header("Content-Type") == "application/json", reply
        text = json.dumps(self.fill(expected), separators=(",", ":"), sort_keys=True) + "\n"
        assert reply.body == text.encode(), reply

    def assert_reply(self, reply, expected):
        status, body = expected
        if isinstance(body, str):
            assert_text_error(reply, status, body)
        else:
            self.assert_json(reply, status, body)

    def assert_trees(self, inside, outside=None):
        assert self.snapshot(self.dir) == expand(inside)
        assert self.snapshot(self.out) == expand(outside or {})


OK = (200, {"ok": True})
FORBIDDEN = (403, "forbidden")
BAD_NAME = (400, "bad name")


# --- mkdir ----------------------------------------------------------------------------------

MKDIR = [
    ("new folder", {}, {"path": "{w}", "name": "new"}, OK, {"new/": None}),
    ("keys in any case", {}, {"PATH": "{w}", "Name": " new "}, OK, {"new/": None}),
    ("last component only", {}, {"path": "/{w}", "name": "a/b"}, OK, {"b/": None}),
    ("trailing slash ignored", {}, {"path": "{w}", "name": "b/"}, OK, {"b/": None}),
    ("backslashes in the path", {}, {"path": "{w}\\x\\y", "name": "n"}, OK, {"x/y/n/": None}),
    ("existing folder", {"d/f": "f"}, {"path": "{w}", "name": "d"}, OK, {"d/f": "f"}),
    ("file holds the name", {"d": "f"}, {"path": "{w}", "name": "d"}, (500, "server error"),
     {"d": "f"}),
    ("through a link inside", {"real/": None, "l": Link("real")}, {"path": "{w}/l", "name": "n"}, OK,
     {"real/n/": None, "l": Link("real")}),
    ("reserved name", {}, {"path": "{w}", "name": "con"}, BAD_NAME, {}),
    ("name ending in a dot", {}, {"path": "{w}", "name": "x."}, BAD_NAME, {}),
    ("dot dot", {}, {"path": "{w}", "name": ".."}, BAD_NAME, {}),
    ("blank name", {}, {"path": "{w}", "name": "  "}, BAD_NAME, {}),
    ("no name", {}, {"path": "{w}"}, BAD_NAME, {}),
    ("parent above the root", {}, {"path": "{w}/../..", "name": "x"}, FORBIDDEN, {}),
    ("parent through a link leaving the root", {"esc": Link("{out}")},
     {"path": "{w}/esc", "name": "x"}, FORBIDDEN, {"esc": Link("{out}")}),
]


@pytest.mark.parametrize("tree, body, expected, after", [c[1:] for c in MKDIR], ids=[c[0] for c in MKDIR])
def test_mkdir(served, tree, body, expected, after):
    case = Case(served, tree)
    case.assert_reply(case.post("mkdir", body), expected)
    case.assert_trees(after)


def test_mkdir_mode_and_invalid_body(served):
    case = Case(served, {})
    assert case.post("mkdir", {"path": "{w}", "name": "m"}).status == 200
    assert (case.dir / "m").stat().st_mode & 0o777 == 0o755
    for body in (b"", b"{not json", b'["x"]', b'{"name": 5}'):
        assert_text_error(case.post("mkdir", body), 400, "bad name")


# --- delete ---------------------------------------------------------------------------------

# A folder whose links point into the root and out of it: only the links go with it.
LINKED = {"keep/f.txt": "k", "d/sub/g.txt": "g", "d/in": Link("../keep/f.txt"), "d/keepdir": Link("../keep"),
          "d/sub/out": Link("{out}/secret.txt"), "d/sub/outdir": Link("{out}")}
SECRET = {"secret.txt": "s", "inner/x": "x"}

DELETE = [
    ("file", {"a.txt": "a", "b.txt": "b"}, {}, "{w}/a.txt", OK, {"b.txt": "b"}),
    ("folder with links inside and outside", LINKED, SECRET, "{w}/d", OK, {"keep/f.txt": "k"}),
    ("link to a file", {"f.txt": "f", "l": Link("f.txt")}, {}, "{w}/l", OK, {"f.txt": "f"}),
    ("link to a folder", {"d/x": "x", "l": Link("d")}, {}, "{w}/l", OK, {"d/x": "x"}),
    ("link named with blanks and a slash", {"d/x": "x", "l": Link("d")}, {}, " {w}/./l/ ", OK,
     {"d/x": "x"}),
    ("link inside a linked folder", {"d/x": "x", "d/l": Link("x"), "dl": Link("d")}, {}, "{w}/dl/l", OK,
     {"d/x": "x", "dl": Link("d")}),
    ("dangling link", {"l": Link("nowhere")}, {}, "{w}/l", OK, {}),
    ("already gone", {}, {}, "{w}/missing/x", OK, {}),
    ("link leaving the root goes as a link", {"esc": Link("{out}")}, SECRET, "{w}/esc", OK, {}),
    ("link loop goes", {"loop": Link("loop")}, {}, "{w}/loop", OK, {}),
    ("root", {"a": "a"}, {}, "", FORBIDDEN, {"a": "a"}),
    ("root by dot dot", {"a": "a"}, {}, "{w}/..", FORBIDDEN, {"a": "a"}),
    ("above the root", {"a": "a"}, {}, "{w}/../../outside", FORBIDDEN, {"a": "a"}),
]


@pytest.mark.parametrize("tree, outside, path, expected, after", [c[1:] for c in DELETE],
                         ids=[c[0] for c in DELETE])
def test_delete(served, tree, outside, path, expected, after):
    case = Case(served, tree, outside)
    case.assert_reply(case.post("delete", {"path": path}), expected)
    case.assert_trees(after, outside)


def test_delete_batch_reports_each_item(served):
    case = Case(served, {"a.txt": "a", "d/x": "x", "l": Link("d"), "esc": Link("{out}")}, SECRET)
    paths = ["{w}/a.txt", "", "{w}/../../x", "{w}/missing", "{w}/l", "/{w}/d", "{w}/esc", "{w}/a.txt"]
    reply = case.post("delete_batch", {"Paths": paths})
    case.assert_json(reply, 200, {
        "deleted": ["{w}/a.txt", "{w}/missing", "{w}/l", "/{w}/d", "{w}/esc", "{w}/a.txt"],
        "errors": {"": "cannot delete the root folder", "{w}/../../x": "forbidden"}})
    case.assert_trees({}, SECRET)


@pytest.mark.parametrize("body", [b"", b"{not json", b'{"paths": "x"}', b'{"paths": []}'])
def test_delete_batch_without_paths(served, body):
    case = Case(served, {})
    case.assert_json(case.post("delete_batch", body), 200, {"deleted": [], "errors": {}})


@pytest.fixture
def immutable():
    """Marks entries immutable, which even root cannot remove or rename; unmarked after."""
    if shutil.which("chattr") is None:
        pytest.skip("chattr is not installed")
    marked = []

    def mark(path):
        if subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode != 0:
            pytest.skip("the file system refuses the immutable flag")
        marked.append(path)

    yield mark
    for path in marked:
        subprocess.run(["chattr", "-i", str(path)], check=True)


def test_delete_failure_names_operation_path_and_reason(served, immutable):
    case = Case(served, {"d/stuck": "s", "d/sub/gone": "g", "e": "e"})
    immutable(case.dir / "d" / "stuck")
    reply = case.post("delete_batch", {"paths": ["{w}/d", "{w}/e"]})
    case.assert_json(reply, 200, {"deleted": ["{w}/e"], "errors": {
        "{w}/d": f"unlinkat {case.dir}/d/stuck: operation not permitted"}})
    case.assert_trees({"d/stuck": "s"})
    assert_text_error(case.post("delete", {"path": "{w}/d"}), 403, "forbidden")


def make_chain(folder, depth):
    """`depth` nested folders "d" below `folder`, a file in the deepest. Made through descriptors:
    the whole path is far longer than any path the system takes at once."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        os.close(os.open("bottom.txt", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
    finally:
        os.close(fd)


@pytest.fixture(scope="module")
def tight(tmp_path_factory):
    """A launcher with 1 MiB thread stacks and 256 descriptors: a removal that recursed, or held
    a descriptor per level, fails on a tree a few thousand levels deep."""
    base = tmp_path_factory.mktemp("tight")
    args = ("--stack=1048576", "--nofile=256", LAUNCHER, "--login")
    with running(base, folder=base / "root", executable="/usr/bin/prlimit", args=args) as launcher:
        launcher.root = base / "root"
        launcher.outside = base / "outside"
        yield launcher


def test_delete_a_very_deep_folder(tight):
    case = Case(tight, {"keep.txt": "k"})
    make_chain(case.dir, 5000)
    try:
        case.assert_reply(case.post("delete", {"path": "{w}/d"}), OK)
        case.assert_trees({"keep.txt": "k"})
    finally:
        # shutil.rmtree recurses too; rm walks any depth.
        subprocess.run(["rm", "-rf", str(case.dir / "d")], check=True)


# --- rename ---------------------------------------------------------------------------------

def renamed(name):
    return (200, {"name": name, "ok": True})


def rn(path, name):
    return {"path": path, "name": name}


TAKEN = (409, {"error": "A file with that name already exists"})
A = {"a.txt": "a"}

RENAME = [
    ("file", A, rn("{w}/a.txt", "b.txt"), renamed("b.txt"), {"b.txt": "a"}),
    ("keys in any case", A, {"PATH": "{w}/a.txt", "NaMe": "b.txt"}, renamed("b.txt"), {"b.txt": "a"}),
    ("folder", {"d/x": "x"}, rn("/{w}/d", "e"), renamed("e"), {"e/x": "x"}),
    ("last component only", A, rn("{w}/a.txt", "../x"), renamed("x"), {"x": "a"}),
    ("trimmed around the component", A, rn("{w}/a.txt", " sub/ y.txt "), renamed("y.txt"), {"y.txt": "a"}),
    ("letter case only", A, rn("{w}/a.txt", "A.txt"), renamed("A.txt"), {"A.txt": "a"}),
    ("unchanged name", A, rn("{w}/a.txt", "a.txt"), renamed("a.txt"), A),
    ("name taken", {"a.txt": "a", "c.txt": "c"}, rn("{w}/a.txt", "c.txt"), TAKEN, {"a.txt": "a", "c.txt": "c"}),
    ("name taken by a folder", {"a.txt": "a", "c/": None}, rn("{w}/a.txt", "c"), TAKEN, {"a.txt": "a", "c/": None}),
    ("name taken by a dangling link", {"a.txt": "a", "l": Link("x")}, rn("{w}/a.txt", "l"), TAKEN,
     {"a.txt": "a", "l": Link("x")}),
    ("missing item", {}, rn("{w}/a.txt", "b"), (404, "not found"), {}),
    ("reserved name", A, rn("{w}/a.txt", "Lpt9.log"), BAD_NAME, A),
    ("empty name", A, rn("{w}/a.txt", ""), BAD_NAME, A),
    ("name ending in a dot", A, rn("{w}/a.txt", "b."), BAD_NAME, A),
    ("colon", A, rn("{w}/a.txt", "a:b"), BAD_NAME, A),
    ("root", A, rn("", "x"), FORBIDDEN, A),
    ("above the root", A, rn("{w}/../../x", "y"), FORBIDDEN, A),
    ("target taken by a link leaving the root", {"a.txt": "a", "esc": Link("{out}")}, rn("{w}/a.txt", "esc"),
     TAKEN, {"a.txt": "a", "esc": Link("{out}")}),
    ("a link leaving the root is renamed itself", {"esc": Link("{out}")}, rn("{w}/esc", "esc2"),
     renamed("esc2"), {"esc2": Link("{out}")}),
]


@pytest.mark.parametrize("tree, body, expected, after", [c[1:] for c in RENAME], ids=[c[0] for c in RENAME])
def test_rename(served, tree, body, expected, after):
    case = Case(served, tree)
    case.assert_reply(case.post("rename", body), expected)
    case.assert_trees(after)


# --- move -----------------------------------------------------------------------------------

def moved(paths, errors=None):
    return (200, {"errors": errors or {}, "moved": paths})


MOVE = [
    ("into a folder", {"a.txt": "a", "d/x": "x", "t/": None}, ["{w}/a.txt", "/{w}/d"], "{w}/t",
     moved(["{w}/a.txt", "/{w}/d"]), {"t/a.txt": "a", "t/d/x": "x"}),
    ("keep both", {"a.txt": "new", "b/a.txt": "b", "t/a.txt": "old", "t/a (1).txt": "one", "d/": None, "t/d/": None},
     ["{w}/a.txt", "{w}/b/a.txt", "{w}/d"], "{w}/t", moved(["{w}/a.txt", "{w}/b/a.txt", "{w}/d"]),
     {"b/": None, "t/a.txt": "old", "t/a (1).txt": "one", "t/a (2).txt": "new", "t/a (3).txt": "b",
      "t/d/": None, "t/d (1)/": None}),
    ("into the root", {"a.txt": "a"}, ["{w}/a.txt"], "", moved(["{w}/a.txt"]), {}),
    ("through a link to a folder inside", {"a.txt": "a", "real/": None, "l": Link("real")}, ["{w}/a.txt"],
     "{w}/l", moved(["{w}/a.txt"]), {"real/a.txt": "a", "l": Link("real")}),
    ("per-item refusals", {"t/a.txt": "a", "b.txt": "b"},
     ["", "{w}/../../x", "{w}/missing", "{w}/t/a.txt", "{w}/b.txt"], "{w}/t",
     moved(["{w}/b.txt"], {"": "cannot move the root folder", "{w}/../../x": "forbidden",
                           "{w}/missing": "not found", "{w}/t/a.txt": "already in this folder"}),
     {"t/a.txt": "a", "t/b.txt": "b"}),
    ("folder into itself", {"docs/sub/": None}, ["{w}/docs"], "{w}/docs",
     moved([], {"{w}/docs": "cannot move a folder into itself"}), {"docs/sub/": None}),
    ("folder into its own subfolder", {"docs/sub/": None}, ["{w}/docs"], "{w}/docs/sub",
     moved([], {"{w}/docs": "cannot move a folder into itself"}), {"docs/sub/": None}),
    ("folder into its subfolder by a link", {"docs/sub/": None, "l": Link("docs/sub")}, ["{w}/docs"], "{w}/l",
     moved([], {"{w}/docs": "cannot move a folder into itself"}), {"docs/sub/": None, "l": Link("docs/sub")}),
    ("folder into its own folder", {"docs/sub/": None}, ["{w}/docs/sub"], "{w}/docs",
     moved([], {"{w}/docs/sub": "already in this folder"}), {"docs/sub/": None}),
    ("a link leaving the root is moved itself", {"esc": Link("{out}"), "t/": None}, ["{w}/esc"], "{w}/t",
     moved(["{w}/esc"], {}), {"t/esc": Link("{out}")}),
    ("item through a link leaving the root", {"esc": Link("{out}"), "t/": None}, ["{w}/esc/inner"], "{w}/t",
     moved([], {"{w}/esc/inner": "forbidden"}), {"esc": Link("{out}"), "t/": None}),
    ("numbered name too long", {"n" * 251 + ".txt": "a", "t/" + "n" * 251 + ".txt": "b"},
     ["{w}/" + "n" * 251 + ".txt"], "{w}/t", moved([], {"{w}/" + "n" * 251 + ".txt": "could not move this item"}),
     {"n" * 251 + ".txt": "a", "t/" + "n" * 251 + ".txt": "b"}),
    ("destination a file", {"a.txt": "a", "f": "f"}, ["{w}/a.txt"], "{w}/f", (400, "bad dest"),
     {"a.txt": "a", "f": "f"}),
    ("destination missing", {"a.txt": "a"}, ["{w}/a.txt"], "{w}/nope", (400, "bad dest"), {"a.txt": "a"}),
    ("destination above the root", {"a.txt": "a"}, ["{w}/a.txt"], "{w}/../..", FORBIDDEN, {"a.txt": "a"}),
    ("destination a link leaving the root", {"a.txt": "a", "esc": Link("{out}")}, ["{w}/a.txt"], "{w}/esc",
     FORBIDDEN, {"a.txt": "a", "esc": Link("{out}")}),
]


@pytest.mark.parametrize("tree, paths, dest, expected, after", [c[1:] for c in MOVE], ids=[c[0] for c in MOVE])
def test_move(served, tree, paths, dest, expected, after):
    case = Case(served, tree)
    case.assert_reply(case.post("move", {"paths": paths, "DEST": dest}), expected)
    if dest == "":
        assert (served.root / "a.txt").read_text() == "a"
        (served.root / "a.txt").unlink()
    case.assert_trees(after)


def test_move_refused_by_the_file_system(served, immutable):
    case = Case(served, {"a.txt": "a", "t/": None})
    immutable(case.dir / "a.txt")
    case.assert_json(case.post("move", {"paths": ["{w}/a.txt"], "dest": "{w}/t"}), 200,
                     {"errors": {"{w}/a.txt": "permission denied"}, "moved": []})
    case.assert_trees({"a.txt": "a", "t/": None})


def test_move_without_paths(served):
    case = Case(served, {})
    for body in (b"", b"{not json"):
        case.assert_json(case.post("move", body), 200, {"errors": {}, "moved": []})
