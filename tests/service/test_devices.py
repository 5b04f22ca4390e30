"""Devices under accounts: a device is bound to its first secret; a code from the computer links
it to the user who enters it, once; its owner renames it, shares it by e-mail address and gives
it up, and the device hears of every change of who may reach it; nobody else does any of that."""

import json

import pytest
from aiohttp import DummyCookieJar, web

import device_records as records
from accounts import Accounts
from conftest import ORIGIN, Service
from devices import Devices
from login_limiter import LoginLimiter
from registry import Registry

DEVICE = "pc-0A1B2C3D4E5F"
SECRET = "a" * 64


class Presence:
    def __init__(self):
        self.on = set()

    def online(self, device_id):
        return device_id in self.on


class Acl:
    def __init__(self):
        self.changes = []

    async def changed(self, device_id, revoked):
        self.changes.append((device_id, sorted(revoked)))


@pytest.fixture
async def world(aiohttp_client, store, passwords, clock):
    accounts = Accounts(store, (ORIGIN,), passwords=passwords, limiter=LoginLimiter(clock=clock), clock=clock)
    acl = Acl()
    presence = Presence()
    devices = Devices(store, accounts, presence, acl, clock=clock)
    app = web.Application()
    app.add_routes(accounts.routes())
    app.add_routes(devices.routes())
    client = await aiohttp_client(app, cookie_jar=DummyCookieJar())
    svc = Service(client, accounts)
    users = {}
    for name in ("owner", "guest", "stranger"):
        users[name] = svc.browser()
        assert (await users[name].sign_up(f"{name}@example.org", name=name.title())).status == 201
    await store.write(records.register, DEVICE, SECRET, int(clock()))
    return store, users, acl, presence, clock


async def code(store, clock):
    return (await store.write(records.mint_code, DEVICE, int(clock())))[0]


async def listed(browser):
    answer = await browser.get("/api/devices")
    assert answer.status == 200, answer.body
    return {d["device_id"]: d["role"] for d in answer.body["devices"]}


def test_a_device_is_bound_to_the_first_secret_it_presents(store, clock):
    first = store.write_now(records.register, DEVICE, SECRET, 1)
    assert first.owner_id is None
    assert store.write_now(records.register, DEVICE, SECRET, 2).id == DEVICE
    with pytest.raises(records.WrongSecret):
        store.write_now(records.register, DEVICE, "b" * 64, 3)
    with pytest.raises(records.WrongSecret):
        store.read_now(records.authenticate, DEVICE, SECRET[:-1])
    with pytest.raises(records.UnknownDevice):
        store.read_now(records.authenticate, "pc-FFFFFFFFFFFF", SECRET)
    stored = store.read_now(lambda conn: conn.execute("SELECT secret_hash FROM devices").fetchone()[0])
    assert SECRET.encode() not in bytes(stored)


async def test_a_code_links_the_device_once_to_whoever_enters_it(world):
    store, users, _, _, clock = world
    assert await listed(users["owner"]) == {}
    minted = await code(store, clock)
    answer = await users["owner"].post("/api/devices/link", {"code": minted.lower().replace("-", " ")})
    assert answer.status == 200 and answer.body["role"] == "owner"
    assert await listed(users["owner"]) == {DEVICE: "owner"}
    # Spent, and the device is taken: a second use and a fresh code both fail for another user.
    assert (await users["stranger"].post("/api/devices/link", {"code": minted})).status == 404
    assert (await users["stranger"].post("/api/devices/link", {"code": await code(store, clock)})).status == 404
    assert await listed(users["stranger"]) == {}


async def test_an_expired_or_replaced_code_links_nothing(world):
    store, users, _, _, clock = world
    old = await code(store, clock)
    newer = await code(store, clock)
    assert (await users["owner"].post("/api/devices/link", {"code": old})).status == 404
    clock.advance(records.CODE_LIFETIME)
    assert (await users["owner"].post("/api/devices/link", {"code": newer})).status == 404


async def test_guessing_codes_is_slowed(world):
    store, users, _, _, clock = world
    statuses = [(await users["stranger"].post("/api/devices/link", {"code": "ZZZZ-ZZZZ"})).status
                for _ in range(8)]
    assert statuses[0] == 404 and statuses[-1] == 429, statuses
    # While locked out, even the right code is not tried.
    assert (await users["stranger"].post("/api/devices/link", {"code": await code(store, clock)})).status == 429


async def test_the_owner_shares_and_takes_back_access(world):
    store, users, acl, presence, clock = world
    await users["owner"].post("/api/devices/link", {"code": await code(store, clock)})
    presence.on.add(DEVICE)

    answer = await users["owner"].post(f"/api/devices/{DEVICE}/grants", {"email": "Guest@Example.org"})
    assert answer.status == 201 and answer.body["emails"] == ["Guest@Example.org"]
    assert acl.changes[-1] == (DEVICE, [])
    listing = (await users["guest"].get("/api/devices")).body["devices"]
    assert [(d["device_id"], d["role"], d["online"]) for d in listing] == [(DEVICE, "guest", True)]

    # A guest may open the device, not manage it; a stranger does not even see it.
    for who, status in (("guest", 403), ("stranger", 404)):
        for path, body in ((f"/api/devices/{DEVICE}/grants", {"email": "x@example.org"}),
                           (f"/api/devices/{DEVICE}/name", {"name": "Mine"}),
                           (f"/api/devices/{DEVICE}/unlink", {})):
            assert (await users[who].post(path, body)).status == status, (who, path)
        assert (await users[who].get(f"/api/devices/{DEVICE}/grants")).status == status

    answer = await users["owner"].post(f"/api/devices/{DEVICE}/grants/revoke", {"email": "guest@example.org"})
    assert answer.status == 200 and answer.body["emails"] == []
    assert acl.changes[-1] == (DEVICE, ["guest@example.org"])
    assert await listed(users["guest"]) == {}


async def test_giving_a_device_up_revokes_everyone(world):
    store, users, acl, _, clock = world
    await users["owner"].post("/api/devices/link", {"code": await code(store, clock)})
    await users["owner"].post(f"/api/devices/{DEVICE}/grants", {"email": "guest@example.org"})
    assert (await users["owner"].post(f"/api/devices/{DEVICE}/name", {"name": " Studio Mac "})).body["name"] == "Studio Mac"
    assert (await users["owner"].post(f"/api/devices/{DEVICE}/unlink")).status == 200
    assert acl.changes[-1] == (DEVICE, ["guest@example.org", "owner@example.org"])
    assert await listed(users["owner"]) == {} and await listed(users["guest"]) == {}
    # The computer keeps its secret and can be linked again with a new code.
    assert (await users["stranger"].post("/api/devices/link", {"code": await code(store, clock)})).status == 200


@pytest.mark.parametrize("forgery", [{"X-CSRF-Token": None}, {"Origin": "https://evil.example"}],
                         ids=["no token", "another origin"])
async def test_changes_need_the_session_token_and_origin(world, forgery):
    store, users, acl, _, clock = world
    owner = users["owner"]
    assert (await owner.post("/api/devices/link", {"code": await code(store, clock)}, headers=forgery)).status == 403
    await owner.post("/api/devices/link", {"code": await code(store, clock)})
    for path, body in ((f"/api/devices/{DEVICE}/grants", {"email": "x@example.org"}),
                       (f"/api/devices/{DEVICE}/grants/revoke", {"email": "x@example.org"}),
                       (f"/api/devices/{DEVICE}/name", {"name": "Forged"}),
                       (f"/api/devices/{DEVICE}/unlink", {})):
        assert (await owner.post(path, body, headers=forgery)).status == 403, path
    assert acl.changes == [] and await listed(owner) == {DEVICE: "owner"}


async def test_calls_and_heartbeats_are_recorded_together_and_silent_unlinked_devices_forgotten(store, clock):
    registry = Registry(store, clock=clock)
    silent = "pc-222222222222"
    for device_id in (DEVICE, silent):
        await store.write(records.register, device_id, SECRET, int(clock()))
    clock.now += 600
    await registry.authenticate({"device_id": DEVICE, "device_secret": SECRET})
    registry.note_seen(DEVICE, ["10.0.0.5", 7, "x" * 65])
    registry.note_seen(DEVICE)  # a later call without addresses keeps them
    await registry.write_seen()
    row = await store.read(lambda conn: conn.execute("SELECT last_seen_at, lan_ips FROM devices WHERE id = ?",
                                                     (DEVICE,)).fetchone())
    assert (row["last_seen_at"], json.loads(row["lan_ips"])) == (int(clock()), ["10.0.0.5"])

    clock.now += records.UNLINKED_LIFETIME + 1
    await registry.authenticate({"device_id": DEVICE, "device_secret": SECRET})
    await registry.write_seen()
    await store.write(records.sweep_unlinked, int(clock()))
    assert [await registry.get(d) is not None for d in (DEVICE, silent)] == [True, False]
