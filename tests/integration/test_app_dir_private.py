"""A shared folder that holds the application directory (a user sharing their home): the
directory and everything in it are never listed, served, zipped, watched or changed through the
API, whatever path or link names them, for a remote user or the computer itself."""

import io
import json
import urllib.parse
import zipfile

import pytest

from conftest import Launcher, RawResponse, request

SECRET = "f" * 64
APP = "Library/Application Support/corvia-files"
REMOTE = [("X-WebRTC-Auth", "mallory@example.com"), ("Origin", "https://corvia.example")]


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    base = tmp_path_factory.mktemp("home-shared")
    share = base / "share"
    appdir = share / APP
    appdir.mkdir(parents=True)
    launcher = Launcher(base)
    launcher.appdir = appdir
    launcher.env["CORVIA_APPDIR"] = str(appdir)
    (appdir / "folder.txt").write_text(str(share))
    (appdir / "device.key").write_text(SECRET)
    (appdir / "turn.json").write_text(json.dumps({"secret": SECRET}))
    (appdir / "paused").write_text("1")  # no agent: agent.log stays as written here
    (appdir / "agent.log").write_text(SECRET + "\n")
    (share / "Library" / "note.txt").write_text("mine")
    (share / "pointer").symlink_to(appdir)
    (share / "Library" / "Application Support" / "pointer").symlink_to("corvia-files")
    try:
        launcher.start()
        launcher.share = share
        yield launcher
        assert launcher.stop() == 0, launcher.diagnostics()
    finally:
        launcher.kill()


def get(launcher, endpoint, headers, **query):
    return request(launcher.port, "GET", f"/api/{endpoint}?{urllib.parse.urlencode(query)}", headers=headers)


def post(launcher, endpoint, headers, body):
    data = json.dumps(body).encode()
    return request(launcher.port, "POST", "/api/" + endpoint, headers=[*headers, ("Content-Type", "application/json")],
                   body=data)


NAMES_OF_THE_APP_DIR = [APP, f"{APP}/", f"Library/./Application Support/../Application Support/corvia-files",
                        "pointer", "Library/Application Support/pointer"]


@pytest.mark.parametrize("headers", [REMOTE, []], ids=["remote", "local"])
@pytest.mark.parametrize("name", NAMES_OF_THE_APP_DIR)
def test_nothing_inside_is_read(home, headers, name):
    # An event stream would not end: only its status is read.
    events = RawResponse(home.port, "/api/events?" + urllib.parse.urlencode({"path": name}), headers=headers)
    events.close()
    assert events.status == 403
    replies = [
        get(home, "list", headers, path=name),
        get(home, "download", headers, path=f"{name}/device.key"),
        get(home, "download", headers, path=f"{name}/agent.log"),
        get(home, "thumb", headers, path=f"{name}/device.key"),
        get(home, "download_zip", headers, path=name),
        get(home, "download_zip", headers, path=f"{name}/turn.json"),
    ]
    for reply in replies:
        assert reply.status in (403, 404), reply
        assert SECRET.encode() not in reply.body


@pytest.mark.parametrize("headers", [REMOTE, []], ids=["remote", "local"])
def test_listings_and_archives_of_the_folders_around_it_leave_it_out(home, headers):
    listed = get(home, "list", headers, path="Library/Application Support")
    assert listed.status == 200, listed
    assert [e["name"] for e in listed.json()["entries"]] == ["pointer"]
    archive = get(home, "download_zip", headers, path="Library")
    assert archive.status == 200, archive
    names = zipfile.ZipFile(io.BytesIO(archive.body)).namelist()
    assert "Library/note.txt" in names, names
    assert not any("corvia-files" in name for name in names), names
    assert SECRET.encode() not in archive.body


WRITES = [
    ("mkdir", {"path": APP, "name": "planted"}),
    ("mkdir", {"path": "pointer", "name": "planted"}),
    ("rename", {"path": APP, "name": "taken"}),
    ("rename", {"path": f"{APP}/device.key", "name": "planted"}),
    ("move", {"paths": [f"{APP}/device.key"], "dest": ""}),
    ("move", {"paths": [APP], "dest": ""}),
    ("move", {"paths": ["Library/note.txt"], "dest": APP}),
    ("move", {"paths": ["Library/note.txt"], "dest": "pointer"}),
    ("delete", {"path": f"{APP}/device.key"}),
    ("delete", {"path": "pointer/turn.json"}),
    ("delete_batch", {"paths": [f"{APP}/agent.log", APP]}),
]


@pytest.mark.parametrize("headers", [REMOTE, []], ids=["remote", "local"])
@pytest.mark.parametrize("endpoint, body", WRITES)
def test_nothing_inside_is_changed(home, headers, endpoint, body):
    appdir = home.appdir
    before = {p.name for p in appdir.iterdir()}
    post(home, endpoint, headers, body)
    after = {p.name for p in appdir.iterdir()}
    assert before <= after and not after & {"planted", "taken", "note.txt"}, after
    assert (appdir / "device.key").read_text() == SECRET
    assert (home.share / "Library" / "note.txt").read_text() == "mine"
    assert not (home.share / "device.key").exists() and not (home.share / "corvia-files").exists()


@pytest.mark.parametrize("endpoint", ["upload_init", "upload"])
def test_no_upload_lands_inside(home, endpoint):
    reply = request(home.port, "POST", f"/api/{endpoint}?" + urllib.parse.urlencode(
        {"path": APP, "id": "0123456789abcdef", "total": 4}), headers=REMOTE, body=b"")
    assert reply.status == 403, reply
    assert not [p for p in home.appdir.iterdir() if p.name.startswith(".corvia-upl-")]


def test_deleting_a_folder_that_holds_it_spares_it(home):
    post(home, "delete", REMOTE, {"path": "Library"})
    assert (home.appdir / "device.key").read_text() == SECRET
    assert (home.appdir / "turn.json").exists() and (home.appdir / "agent.log").exists()
