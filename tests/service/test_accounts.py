"""Accounts over HTTP: sign-up (open and by invitation), sign-in and out, password change,
sessions and their cookie, and what the routes of the rest of the service get from them."""

import asyncio
import base64
import hashlib
import logging

import argon2
import pytest

import account_records as records
from accounts import Accounts
from conftest import CHEAP, ORIGIN, PASSWORD, HeldHasher, column
from passwords import Passwords
from web_sessions import IDLE_LIFETIME, MAX_LIFETIME

NEW_PASSWORD = "another long passphrase"


async def test_open_sign_up_signs_in_and_addresses_ignore_case(service):
    svc = await service()
    browser = svc.browser()
    answer = await browser.sign_up("Ada@Example.org", name="  Ada Lovelace ")
    assert answer.status == 201, answer
    assert answer.body["email"] == "Ada@Example.org"
    assert answer.body["name"] == "Ada Lovelace" and answer.body["admin"] is False
    me = await browser.get("/api/account/me")
    assert me.status == 200 and me.body == answer.body
    assert me.headers["Cache-Control"] == "no-store"

    assert (await svc.browser().sign_in("ADA@example.ORG")).status == 200
    again = await svc.browser().sign_up("ada@EXAMPLE.org")
    assert again.status == 409 and "exists" in again.body["detail"]


@pytest.mark.parametrize("body, status", [
    ("not json", 400),
    ([1, 2], 422),
    ({"email": "a@example.org", "name": "A"}, 422),
    ({"email": "a@example.org", "name": "A", "password": "short"}, 422),
    ({"email": "a@example.org", "name": "A", "password": "x" * 1025}, 422),
    ({"email": "a@example.org", "name": "A", "password": 1234567890123}, 422),
    ({"email": "a@example.org", "name": "A", "password": "\ud800" * 12}, 422),
    ({"email": "not an address", "name": "A", "password": PASSWORD}, 422),
    ({"email": "a@b@example.org", "name": "A", "password": PASSWORD}, 422),
    ({"email": "a\ud800@example.org", "name": "A", "password": PASSWORD}, 422),
    ({"email": "a@example.org", "name": "", "password": PASSWORD}, 422),
    ({"email": "a@example.org", "name": "A\nB", "password": PASSWORD}, 422),
    ({"email": "a@example.org", "name": "evil\u202egnp.exe", "password": PASSWORD}, 422),
    ({"email": "a@example.org", "name": "N" * 81, "password": PASSWORD}, 422),
])
async def test_sign_up_refuses_bad_input_and_creates_nothing(service, store, body, status):
    svc = await service()
    browser = svc.browser()
    if isinstance(body, str):
        answer = await svc.client.post("/api/account/signup", data=body,
                                       headers={"Origin": ORIGIN})
        assert answer.status == status and "detail" in await answer.json()
    else:
        answer = await browser.post("/api/account/signup", body)
        assert answer.status == status and answer.body["detail"], answer
    assert browser.cookie is None
    assert await store.read(column("SELECT count(*) FROM users")) == [0]


async def invitation(service_, admin_email="admin@example.org"):
    """An admin's browser (the admin made as the command line does) and a fresh code."""
    svc = service_
    await svc.accounts.store.write(records.insert_user, admin_email, "Admin",
                                   svc.accounts.passwords.hash_now(PASSWORD), True, 0)
    admin = svc.browser()
    assert (await admin.sign_in(admin_email)).status == 200
    answer = await admin.post("/api/account/invitations", {"expires_in": 3600})
    assert answer.status == 201, answer
    assert answer.body["signup_path"] == f"/signup?invitation={answer.body['code']}"
    return admin, answer.body["code"]


async def test_invite_only_sign_up(service, clock):
    svc = await service(signup="invite")
    assert (await svc.browser().get("/api/account/signup")).body == {"invitation_required": True}
    no_code = await svc.browser().sign_up("a@example.org")
    assert no_code.status == 403 and "invitation" in no_code.body["detail"]
    made_up = await svc.browser().sign_up("a@example.org", invitation="ABCDE-FGHJK-LMNPQ-RSTUV")
    assert made_up.status == 403

    _, code = await invitation(svc)
    # Typed by hand: case, blanks and dashes do not matter.
    typed = code.replace("-", " ").lower()
    assert (await svc.browser().sign_up("a@example.org", invitation=typed)).status == 201
    spent = await svc.browser().sign_up("b@example.org", invitation=code)
    assert spent.status == 403 and "used" in spent.body["detail"]

    _, late = await invitation(svc, "admin2@example.org")
    clock.advance(3600)
    assert (await svc.browser().sign_up("c@example.org", invitation=late)).status == 403


async def test_a_taken_address_does_not_spend_the_invitation(service):
    svc = await service(signup="invite")
    _, code = await invitation(svc)
    taken = await svc.browser().sign_up("admin@example.org", invitation=code)
    assert taken.status == 409
    assert (await svc.browser().sign_up("new@example.org", invitation=code)).status == 201


async def test_invitations_are_for_admins_with_a_bounded_lifetime(service):
    svc = await service()
    user = svc.browser()
    await user.sign_up("user@example.org")
    refused = await user.post("/api/account/invitations", {})
    assert refused.status == 403 and "administrator" in refused.body["detail"]

    admin, _ = await invitation(svc)
    for lifetime in (0, 59, 30 * 86400 + 1, "3600", 1.5, True, None):
        answer = await admin.post("/api/account/invitations", {"expires_in": lifetime})
        assert answer.status == 422, lifetime


async def test_sign_in_and_out(service):
    svc = await service()
    await svc.browser().sign_up("u@example.org")
    browser = svc.browser()
    wrong = await browser.sign_in("u@example.org", "wrong password!")
    assert wrong.status == 401 and browser.cookie is None
    unknown = await browser.sign_in("nobody@example.org")
    assert unknown.status == 401 and unknown.body == wrong.body

    assert (await browser.sign_in("u@example.org")).status == 200
    cookie = browser.cookie
    out = await browser.post("/api/account/signout")
    assert out.status == 200
    cleared = out.headers["Set-Cookie"]
    assert "Max-Age=0" in cleared and browser.cookie is None
    # The session is gone on the service's side, not only from this browser.
    browser.cookie = cookie
    assert (await browser.get("/api/account/me")).status == 401


async def test_password_change_ends_the_other_sessions(service):
    svc = await service()
    here, elsewhere = svc.browser(), svc.browser()
    await here.sign_up("u@example.org")
    await elsewhere.sign_in("u@example.org")

    wrong = await here.post("/api/account/password",
                            {"current_password": "not it at all", "new_password": NEW_PASSWORD})
    assert wrong.status == 403
    weak = await here.post("/api/account/password",
                           {"current_password": PASSWORD, "new_password": "short"})
    assert weak.status == 422
    assert (await elsewhere.get("/api/account/me")).status == 200

    changed = await here.post("/api/account/password",
                              {"current_password": PASSWORD, "new_password": NEW_PASSWORD})
    assert changed.status == 200, changed
    assert (await here.get("/api/account/me")).status == 200
    assert (await elsewhere.get("/api/account/me")).status == 401
    assert (await svc.browser().sign_in("u@example.org")).status == 401
    assert (await svc.browser().sign_in("u@example.org", NEW_PASSWORD)).status == 200


@pytest.mark.parametrize("origin, secure", [(ORIGIN, True), ("http://127.0.0.1:8080", False)])
async def test_session_cookie_flags_and_only_its_digest_stored(service, store, tmp_path,
                                                               origin, secure):
    svc = await service(origins=[origin])
    browser = svc.browser(origin)
    answer = await browser.sign_up("u@example.org")
    attributes = [part.strip().lower() for part in answer.headers["Set-Cookie"].split(";")]
    assert "httponly" in attributes and "samesite=lax" in attributes and "path=/" in attributes
    assert ("secure" in attributes) is secure
    assert f"max-age={MAX_LIFETIME}" in attributes

    raw = base64.urlsafe_b64decode(browser.cookie + "=")
    assert len(raw) == 32
    digests = await store.read(column("SELECT token_hash FROM sessions"))
    assert digests == [hashlib.sha256(raw).digest()]
    stored = b"".join(path.read_bytes() for path in (tmp_path / "data").iterdir())
    for secret in (browser.cookie, browser.csrf, PASSWORD):
        assert secret.encode() not in stored


async def test_origins_must_share_one_scheme(store, passwords):
    for origins in (["https://a.example", "http://b.example"], ["https://a.example/path"], []):
        with pytest.raises(ValueError):
            Accounts(store, origins, passwords=passwords)


async def test_sessions_expire_when_idle_and_at_their_longest(service, clock):
    svc = await service()
    browser = svc.browser()
    await browser.sign_up("u@example.org")
    # Used every 20 days, the session outlives its idle lifetime...
    for _ in range(4):
        clock.advance(20 * 86400)
        assert (await browser.get("/api/account/me")).status == 200
    # ...but not its longest one.
    clock.advance(MAX_LIFETIME - 80 * 86400)
    assert (await browser.get("/api/account/me")).status == 401

    idle = svc.browser()
    await idle.sign_in("u@example.org")
    clock.advance(IDLE_LIFETIME + 1)
    assert (await idle.get("/api/account/me")).status == 401


async def test_sign_in_rehashes_a_password_hashed_with_older_parameters(service, store):
    stronger = Passwords(argon2.PasswordHasher(**{**CHEAP, "time_cost": 2}))
    try:
        svc = await service(hasher_passwords=stronger)
        old_hash = argon2.PasswordHasher(**CHEAP).hash(PASSWORD)
        await store.write(records.insert_user, "u@example.org", "U", old_hash, False, 0)
        assert (await svc.browser().sign_in("u@example.org")).status == 200
        _, new_hash = await store.read(records.find_user, "u@example.org")
        assert new_hash != old_hash and not stronger.hasher.check_needs_rehash(new_hash)
        assert (await svc.browser().sign_in("u@example.org")).status == 200
    finally:
        stronger.close()


async def test_sign_up_is_refused_for_now_while_hashes_are_all_taken(service):
    hasher = HeldHasher()
    held = Passwords(hasher, concurrency=1, max_waiting=0)
    try:
        svc = await service(hasher_passwords=held)
        first = asyncio.ensure_future(svc.browser().sign_up("a@example.org"))
        deadline = asyncio.get_running_loop().time() + 30
        while not hasher.started and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.01)
        busy = await svc.browser().sign_up("b@example.org")
        assert busy.status == 503 and busy.body["detail"] and busy.headers["Retry-After"]
        hasher.release.set()
        assert (await first).status == 201
        assert (await svc.browser().sign_up("b@example.org")).status == 201
    finally:
        hasher.release.set()
        held.close()


async def test_routes_of_the_service_ask_who_is_calling(service):
    svc = await service()
    stranger, browser = svc.browser(), svc.browser()
    await browser.sign_up("u@example.org")

    assert (await stranger.get("/probe")).status == 401
    assert (await stranger.get("/probe?ask=user_of")).body == {"email": None}
    assert (await browser.get("/probe")).body == {"email": "u@example.org"}
    # A change needs the token, asked for by the route or implied by the method.
    assert (await browser.get("/probe?change=1", headers={"X-CSRF-Token": None})).status == 403
    assert (await browser.post("/probe", headers={"X-CSRF-Token": None})).status == 403
    assert (await browser.post("/probe", headers={"Origin": None})).status == 403
    assert (await browser.post("/probe?ask=user_of", headers={"X-CSRF-Token": None})).body == {
        "email": None}
    assert (await browser.post("/probe")).body == {"email": "u@example.org"}


async def test_pages_cannot_be_framed(service):
    svc = await service()
    for path in ("/signin", "/signup"):
        answer = await svc.browser().get(path)
        assert answer.status == 200 and answer.headers["Content-Type"].startswith("text/html")
        for action in ("/api/account/signin", "/api/account/signup"):
            assert f'data-action="{action}"' in answer.body
        assert "frame-ancestors 'none'" in answer.headers["Content-Security-Policy"]


async def test_no_secret_reaches_the_log(service, caplog):
    caplog.set_level(logging.DEBUG)
    svc = await service()
    admin, code = await invitation(svc)
    browser = svc.browser()
    await browser.sign_up("u@example.org")
    await svc.browser().sign_in("u@example.org", "a wrong password")
    await browser.post("/api/account/password",
                       {"current_password": PASSWORD, "new_password": NEW_PASSWORD})
    assert caplog.records, "the flow logs something"
    for secret in (PASSWORD, NEW_PASSWORD, "a wrong password", code, admin.cookie, admin.csrf,
                   browser.cookie):
        assert secret not in caplog.text
