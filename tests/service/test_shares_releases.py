"""Public links and appliance releases in the whole service: only a computer's owner registers
and revokes its links, only an administrator puts out and pushes releases; a link streams what
the computer uploads until it is revoked or the computer changes hands; the database never holds
a link's token; an archive over the cap leaves nothing behind; a pushed release reaches the
device's mailbox as the agent reads it and downloads with the device's credentials; all of it
outlives a restart."""

import asyncio
import hashlib

import pytest
from aiohttp import DummyCookieJar

import config
import store as store_module
from app import build_app
from conftest import ORIGIN, Service
from firmware import Firmware
from store import Store
from web_sessions import COOKIE

DEVICE, SECRET = "pc-0A1B2C3D4E5F", "s" * 64
OTHER, OTHER_SECRET = "pc-FFEEDDCCBBAA", "o" * 64
TOKEN = "Tok3n_made-by-the-computers-app"
NAME = "Ferien \u00fc.txt"
ARCHIVE = b"PK\x03\x04" + bytes(range(256)) * 40
DEADLINE = 30
CAP = 64 * 1024
FORGED = {"Origin": "https://evil.example"}


def settings(data_dir):
    return config.Settings(data_dir=data_dir, public_origin=ORIGIN,
                           content_origin="https://content.example.test", turn_secret="turn",
                           turn_hosts=("files.example.test",), test_hooks=True)


def set_admin(data_dir, email):
    # A second connection, as the operator's command line would open.
    opened = Store.open(data_dir)
    try:
        opened.write_now(lambda conn: conn.execute("UPDATE users SET admin = 1 WHERE email_key = ?", (email,)))
    finally:
        opened.close()


class World:
    def __init__(self, client, data_dir):
        self.client = client
        self.data_dir = data_dir
        self.service = Service(client, None)
        self.users = {}

    async def sign_in(self, who, query=""):
        browser = self.service.browser()
        answer = await browser.get(f"/__test__/signin?email={who}@example.org{query}")
        assert answer.status == 200, answer.body
        self.users[who] = browser

    async def put_out(self, who, version, data, headers=None, includes_agent="false"):
        """Uploads a release archive as that user; the Answer's status and JSON."""
        browser = self.users[who]
        sent = {"Origin": browser.origin, "X-CSRF-Token": browser.csrf or "",
                "Cookie": f"{COOKIE}={browser.cookie}" if browser.cookie else "",
                # The hooks' request record leaves only octet-stream bodies to the endpoint.
                "Content-Type": "application/octet-stream", **(headers or {})}
        async with self.client.post(f"/api/admin/releases?version={version}&includes_agent={includes_agent}",
                                    data=data, headers=sent) as response:
            return response.status, await response.json(content_type=None)

    async def device_call(self, path, device_id=DEVICE, secret=SECRET, **body):
        async with self.client.post(path, json={"device_id": device_id, "device_secret": secret, **body}) as response:
            return response.status, await response.json(content_type=None)

    def releases_on_disk(self):
        return sorted(p.name for p in (self.data_dir / "releases").iterdir())


@pytest.fixture
async def world(aiohttp_client, tmp_path, monkeypatch):
    monkeypatch.setattr(Firmware, "max_archive", CAP)
    data_dir = tmp_path / "data"
    made = World(await aiohttp_client(build_app(settings(data_dir)), cookie_jar=DummyCookieJar()), data_dir)
    for device_id, secret in ((DEVICE, SECRET), (OTHER, OTHER_SECRET)):
        async with made.client.post("/__test__/devices", json={"device_id": device_id, "device_secret": secret}) as answer:
            assert answer.status == 200
    await made.sign_in("owner", f"&device_id={DEVICE}&role=owner")
    await made.sign_in("guest", f"&device_id={DEVICE}&role=guest")
    await made.sign_in("stranger")
    await made.sign_in("admin")
    made.users["anonymous"] = made.service.browser()
    set_admin(data_dir, "admin@example.org")
    return made


async def register(world, token=TOKEN, name=NAME, who="owner", headers=None):
    return await world.users[who].post(f"/api/devices/{DEVICE}/shares", {"token": token, "name": name}, headers)


# --- who may do what -------------------------------------------------------------------------

ROLES = ("owner", "guest", "stranger", "admin", "anonymous", "forged")
PERMISSIONS = [
    # what                owner guest stranger admin anonymous forged
    ("register a link",   201,  403,  404,     404,  401,      403),
    ("list links",        200,  403,  404,     404,  401,      200),
    ("revoke a link",     200,  403,  404,     404,  401,      403),
    ("put out a release", 403,  403,  403,     201,  401,      403),
    ("list releases",     403,  403,  403,     200,  401,      200),
    ("push a release",    403,  403,  403,     200,  401,      403),
    ("read reports",      403,  403,  403,     200,  401,      200),
]


async def attempt(world, what, role, share_id):
    """The status of one request by one role. "forged" is the rightful user (the owner for
    links, the administrator for releases) asked by a page of another origin."""
    rightful = "owner" if "link" in what else "admin"
    who = rightful if role == "forged" else role
    headers = FORGED if role == "forged" else None
    browser = world.users[who]
    token = f"{role}-token-{'x' * 16}"
    if what == "register a link":
        return (await register(world, token, who=who, headers=headers)).status
    if what == "list links":
        return (await browser.get(f"/api/devices/{DEVICE}/shares", headers)).status
    if what == "revoke a link":
        return (await browser.post(f"/api/devices/{DEVICE}/shares/{share_id}/revoke", headers=headers)).status
    if what == "put out a release":
        return (await world.put_out(who, f"2.0.{ROLES.index(role)}", ARCHIVE, headers))[0]
    if what == "list releases":
        return (await browser.get("/api/admin/releases", headers)).status
    if what == "push a release":
        return (await browser.post("/api/admin/releases/1.0.0/push", {"device_ids": [DEVICE]}, headers)).status
    return (await browser.get("/api/admin/releases/1.0.0/reports", headers)).status


async def test_only_the_owner_manages_links_and_only_an_administrator_releases(world):
    share_id = (await register(world)).body["id"]
    assert (await world.put_out("admin", "1.0.0", ARCHIVE))[0] == 201
    expected = {(what, role): status for what, *statuses in PERMISSIONS for role, status in zip(ROLES, statuses)}
    seen = {(what, role): await attempt(world, what, role, share_id) for what, role in expected}
    assert seen == expected
    # What was refused left no trace: only the owner's links and the administrator's releases.
    links = (await world.users["owner"].get(f"/api/devices/{DEVICE}/shares")).body["shares"]
    assert [link["id"] for link in links] == [share_id + 1]
    releases = (await world.users["admin"].get("/api/admin/releases")).body["releases"]
    assert sorted(r["version"] for r in releases) == ["1.0.0", f"2.0.{ROLES.index('admin')}"]


# --- links -----------------------------------------------------------------------------------

async def open_link(world, token):
    async with world.client.get(f"/s/{token}") as response:
        return response.status, response.headers.get("Content-Disposition"), await response.read()


async def test_a_registered_link_streams_the_computers_upload_until_revoked(world):
    owner = world.users["owner"]
    answer = await register(world)
    assert answer.status == 201 and answer.body["url"] == f"{ORIGIN}/s/{TOKEN}"
    assert (await register(world, name="again.txt")).status == 409

    listed = await owner.get(f"/api/devices/{DEVICE}/shares")
    assert listed.body == {"shares": [{"id": answer.body["id"], "name": NAME, "created_at": answer.body["created_at"]}]}
    for suffix in ("", "-wal"):
        database = world.data_dir / f"{store_module.DATABASE}{suffix}"
        assert TOKEN.encode() not in database.read_bytes(), database

    data = b"shared bytes " * 1000
    async with world.client.ws_connect(f"/ws/signal/device?device_id={DEVICE}&device_secret={SECRET}") as ws:
        download = asyncio.create_task(open_link(world, TOKEN))
        message = await ws.receive_json(timeout=DEADLINE)
    assert message["type"] == "share_download_request" and message["payload"]["token"] == TOKEN
    request_id = message["payload"]["request_id"]
    for headers, body in (({"X-File-Size": str(len(data))}, b""), ({"X-Offset": "0"}, data), ({"X-EOF": "true"}, b"")):
        async with world.client.post("/api/share/upload_chunk_bin", data=body, headers={
                "X-Request-Id": request_id, "Content-Type": "application/octet-stream", **headers}) as uploaded:
            assert uploaded.status == 200
    status, disposition, body = await asyncio.wait_for(download, DEADLINE)
    assert (status, body) == (200, data)
    assert disposition.endswith("filename*=UTF-8''Ferien%20%C3%BC.txt")

    assert (await owner.post(f"/api/devices/{DEVICE}/shares/{answer.body['id']}/revoke")).status == 200
    assert (await open_link(world, TOKEN))[0] == 404
    assert (await owner.post(f"/api/devices/{DEVICE}/shares/{answer.body['id']}/revoke")).status == 404
    assert (await owner.get(f"/api/devices/{DEVICE}/shares")).body == {"shares": []}


@pytest.mark.parametrize("token, name", [
    ("x" * 15, "a.txt"),
    ("x" * 257, "a.txt"),
    ("has/a-slash-in-it", "a.txt"),
    ("has spaces in it, see", "a.txt"),
    ("%2e%2e%2fencoded-xx", "a.txt"),
    (12345678901234567, "a.txt"),
    (TOKEN, ""),
    (TOKEN, "Photos/a.txt"),
    (TOKEN, ".."),
    (TOKEN, "n" * 256),
    (TOKEN, "two\r\nlines.txt"),
    (TOKEN, None),
])
async def test_a_link_needs_a_url_safe_token_and_a_file_name(world, token, name):
    assert (await register(world, token, name)).status == 422
    assert (await world.users["owner"].get(f"/api/devices/{DEVICE}/shares")).body == {"shares": []}


@pytest.mark.parametrize("change", ["unlinked", "linked by another"])
async def test_links_end_when_the_computer_changes_hands(world, change):
    assert (await register(world)).status == 201
    if change == "unlinked":
        assert (await world.users["owner"].post(f"/api/devices/{DEVICE}/unlink")).status == 200
    else:
        await world.sign_in("stranger", f"&device_id={DEVICE}&role=owner")
    assert (await open_link(world, TOKEN))[0] == 404


# --- releases --------------------------------------------------------------------------------

async def stream(data, piece=4096):
    for start in range(0, len(data), piece):
        yield data[start:start + piece]


REFUSED_UPLOADS = [
    # case, version, body, status
    ("announced over the cap", "3.0.0", b"PK\x03\x04" + bytes(CAP), 413),
    ("streamed over the cap", "3.0.0", "stream", 413),
    ("not a zip", "3.0.0", b"%PDF-1.7" + bytes(100), 422),
    ("empty", "3.0.0", b"", 422),
    ("version taken", "1.0.0", ARCHIVE, 409),
    ("version a path", "..%2F..%2Fx", ARCHIVE, 422),
    ("version not numbers", "1.2.beta", ARCHIVE, 422),
    ("version in other digits", "\u0661.\u0662.\u0663", ARCHIVE, 422),
]


@pytest.mark.parametrize("version, body, status", [row[1:] for row in REFUSED_UPLOADS],
                         ids=[row[0] for row in REFUSED_UPLOADS])
async def test_a_refused_upload_leaves_nothing_behind(world, version, body, status):
    assert (await world.put_out("admin", "1.0.0", ARCHIVE))[0] == 201
    if body == "stream":
        # Sent chunked: no length to refuse it by before the cap is reached.
        body = stream(b"PK\x03\x04" + bytes(4 * CAP))
    answer = await world.put_out("admin", version, body)
    assert answer[0] == status and answer[1]["detail"], answer
    assert world.releases_on_disk() == ["1.0.0.zip"]
    listed = (await world.users["admin"].get("/api/admin/releases")).body["releases"]
    assert [(r["version"], r["sha256"]) for r in listed] == [("1.0.0", hashlib.sha256(ARCHIVE).hexdigest())]


async def test_an_archive_of_exactly_the_cap_is_taken(world):
    data = b"PK\x03\x04" + bytes(CAP - 4)
    status, release = await world.put_out("admin", "1.0.0", stream(data))
    assert status == 201 and release["size"] == CAP


async def mailbox(world, device_id, secret):
    status, answer = await world.device_call("/api/signal/poll", device_id, secret)
    assert status == 200
    return answer["messages"]


async def test_a_pushed_release_reaches_the_devices_and_downloads_with_their_credentials(world):
    admin = world.users["admin"]
    status, release = await world.put_out("admin", "1.2.3", ARCHIVE, includes_agent="true")
    assert status == 201
    assert (release["sha256"], release["size"], release["includes_agent"]) == \
        (hashlib.sha256(ARCHIVE).hexdigest(), len(ARCHIVE), True)

    assert (await admin.post("/api/admin/releases/1.2.3/push", {"device_ids": [DEVICE, "pc-000000000000"]})).status == 404
    assert (await admin.post("/api/admin/releases/9.9.9/push", {"device_ids": [DEVICE]})).status == 404
    assert (await admin.post("/api/admin/releases/1.2.3/push", {"device_ids": "everyone"})).status == 422
    answer = await admin.post("/api/admin/releases/1.2.3/push", {"device_ids": [DEVICE]})
    assert answer.status == 200 and answer.body["device_ids"] == [DEVICE]
    offered = {"type": "update_available", "payload": {
        "version": "1.2.3", "download_url": "/api/firmware/download/1.2.3",
        "sha256": release["sha256"], "includes_agent": True, "changelog": ""}}
    assert await mailbox(world, DEVICE, SECRET) == [offered]
    assert await mailbox(world, OTHER, OTHER_SECRET) == []
    assert (await admin.post("/api/admin/releases/1.2.3/push", {})).body["device_ids"] == sorted([DEVICE, OTHER])
    assert await mailbox(world, OTHER, OTHER_SECRET) == [offered]

    # The URL the agent makes of a service path: its origin, the path, its credentials.
    url = f"{offered['payload']['download_url']}?device_id={DEVICE}&device_secret={SECRET}"
    async with world.client.get(url) as response:
        assert (response.status, await response.read()) == (200, ARCHIVE)
    async with world.client.get(f"/api/firmware/download/1.2.3?device_id={DEVICE}&device_secret=wrong") as response:
        assert response.status == 403

    for status_text, error in (("downloading", None), ("failed", "sha256 mismatch")):
        body = {"version": "1.2.3", "status": status_text, **({"error_message": error} if error else {})}
        assert (await world.device_call("/api/firmware/status", **body))[0] == 200
    reports = (await admin.get("/api/admin/releases/1.2.3/reports")).body["reports"]
    assert [(r["device_id"], r["status"], r.get("error_message")) for r in reports] == \
        [(DEVICE, "downloading", None), (DEVICE, "failed", "sha256 mismatch")]


async def test_links_releases_and_reports_outlive_a_restart(world, aiohttp_client):
    share_id = (await register(world)).body["id"]
    assert (await world.put_out("admin", "1.2.3", ARCHIVE))[0] == 201
    assert (await world.device_call("/api/firmware/status", version="1.2.3", status="success"))[0] == 200

    again = World(await aiohttp_client(build_app(settings(world.data_dir)), cookie_jar=DummyCookieJar()),
                  world.data_dir)
    for who, before in world.users.items():
        # The sessions are in the store too.
        again.users[who] = again.service.browser()
        again.users[who].cookie, again.users[who].csrf = before.cookie, before.csrf
    listed = await again.users["owner"].get(f"/api/devices/{DEVICE}/shares")
    assert [s["id"] for s in listed.body["shares"]] == [share_id]
    releases = (await again.users["admin"].get("/api/admin/releases")).body["releases"]
    assert [r["version"] for r in releases] == ["1.2.3"]
    reports = (await again.users["admin"].get("/api/admin/releases/1.2.3/reports")).body["reports"]
    assert [r["status"] for r in reports] == ["success"]
    async with again.client.get(f"/api/firmware/download/1.2.3?device_id={DEVICE}&device_secret={SECRET}") as response:
        assert (response.status, await response.read()) == (200, ARCHIVE)
