"""Another program swaps a folder of the share with a link to the outside while requests run
(renameat2 RENAME_EXCHANGE in a tight loop). Whatever the timing, nothing outside the shared
folder may be read, written, created or deleted."""

import contextlib
import io
import json
import os
import subprocess
import sys
import time
import zipfile
from urllib.parse import urlencode

import pytest

from conftest import request, running

RACE_SECONDS = 3.0
SECRET = b"SECRET-outside"
INSIDE = b"inside"

# A separate process, so the swaps run flat out beside the requests instead of sharing a GIL.
SWAPPER = r"""
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
root, a, b, seconds = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode(), float(sys.argv[4])
fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
end = time.monotonic() + seconds
swaps = 0
while time.monotonic() < end:
    for _ in range(200):
        libc.renameat2(fd, a, fd, b, 2)  # RENAME_EXCHANGE
        swaps += 1
print(swaps)
"""


@contextlib.contextmanager
def swapping(root, a, b, seconds=RACE_SECONDS):
    """Exchanges root/a and root/b over and over for `seconds`; leaves them as they began."""
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(root), a, b, str(seconds)],
                               stdout=subprocess.PIPE)
    try:
        yield lambda: swapper.poll() is None
    finally:
        out, _ = swapper.communicate(timeout=seconds + 30)
        assert int(out) > 0
        # An odd number of exchanges leaves the link where the folder was.
        if os.path.islink(root / a):
            os.rename(root / a, root / "tmp-swap")
            os.rename(root / b, root / a)
            os.rename(root / "tmp-swap", root / b)


@pytest.fixture
def share(tmp_path):
    """root/box (a real folder) beside root/decoy (a link to outside/, which mirrors box)."""
    root = tmp_path / "share"
    outside = tmp_path / "outside"
    (root / "box").mkdir(parents=True)
    outside.mkdir()
    (root / "box" / "f.txt").write_bytes(INSIDE)
    (outside / "f.txt").write_bytes(SECRET)
    os.symlink(outside, root / "decoy")
    with running(tmp_path, folder=root) as launcher:
        launcher.root = root
        launcher.outside = outside
        yield launcher


def post_json(launcher, endpoint, body):
    return request(launcher.port, "POST", "/api/" + endpoint, headers={"Content-Type": "application/json"},
                   body=json.dumps(body).encode())


def outside_tree(launcher):
    return sorted(str(p.relative_to(launcher.outside)) for p in launcher.outside.rglob("*"))


def test_downloads_and_zips_never_carry_outside_content(share):
    served = 0
    with swapping(share.root, "box", "decoy") as running_:
        while running_():
            reply = share.get("/api/download?" + urlencode({"path": "box/f.txt"}))
            assert SECRET not in reply.body
            served += reply.status == 200
            reply = post_json(share, "download_zip", {"paths": ["box"]})
            assert SECRET not in reply.body
            if reply.status == 200:
                archive = zipfile.ZipFile(io.BytesIO(reply.body))
                assert all(archive.read(name) != SECRET for name in archive.namelist() if not name.endswith("/"))
    assert served > 0, "no download went through while the folder was swapped"


def test_changes_never_reach_outside(share):
    victims = [f"v{i}" for i in range(400)]
    for name in victims:
        (share.root / "box" / name).write_bytes(INSIDE)
        (share.outside / name).write_bytes(SECRET)
    before = outside_tree(share)
    names = iter(victims)
    with swapping(share.root, "box", "decoy") as running_:
        while running_():
            name = next(names, None)
            if name is not None:
                post_json(share, "delete", {"path": f"box/{name}"})
                post_json(share, "rename", {"path": f"box/{name}x", "name": "renamed"})
            post_json(share, "mkdir", {"path": "box", "name": f"made-{time.monotonic_ns()}"})
            request(share.port, "POST", "/api/upload_init?" + urlencode({"path": "box", "id": "race"}))
    assert outside_tree(share) == before
    assert all((share.outside / name).read_bytes() == SECRET for name in victims)
