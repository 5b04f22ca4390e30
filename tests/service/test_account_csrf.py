"""Requests forged from elsewhere: every state-changing account endpoint refuses a request
without the session's CSRF token or with another Origin, and changes nothing; sign-up and
sign-in, which have no session yet, refuse another Origin."""

import pytest

import account_records as records
from conftest import ORIGIN, PASSWORD, column

NEW_PASSWORD = "another long passphrase"
CHANGES = [
    ("/api/account/signout", {}),
    ("/api/account/password", {"current_password": PASSWORD, "new_password": NEW_PASSWORD}),
    ("/api/account/invitations", {"expires_in": 3600}),
    ("/probe", {}),
]
FORGERIES = {
    "no Origin": {"Origin": None},
    "another site": {"Origin": "https://evil.example"},
    "the account origin on http": {"Origin": "http://files.example.test"},
    "an opaque origin": {"Origin": "null"},
    "no token": {"X-CSRF-Token": None},
    "a wrong token": {"X-CSRF-Token": "A" * 43},
    "an empty token": {"X-CSRF-Token": ""},
    "a token with non-ASCII": {"X-CSRF-Token": "é"},
}


async def count(store, table):
    return (await store.read(column(f"SELECT count(*) FROM {table}")))[0]


@pytest.fixture
async def admin(service, store):
    svc = await service()
    await store.write(records.insert_user, "admin@example.org", "Admin",
                      svc.accounts.passwords.hash_now(PASSWORD), True, 0)
    browser = svc.browser()
    assert (await browser.sign_in("admin@example.org")).status == 200
    return svc, browser


@pytest.mark.parametrize("path, body", CHANGES, ids=[path for path, _ in CHANGES])
@pytest.mark.parametrize("forgery", FORGERIES.values(), ids=FORGERIES.keys())
async def test_changes_need_the_token_and_the_origin(admin, store, path, body, forgery):
    svc, browser = admin
    answer = await browser.post(path, body, headers=forgery)
    assert answer.status == 403 and answer.body["detail"], answer
    # Nothing happened: still signed in, the same password, no invitation.
    assert (await browser.get("/api/account/me")).status == 200
    assert (await svc.browser().sign_in("admin@example.org")).status == 200
    assert await count(store, "invitations") == 0


@pytest.mark.parametrize("path, body", CHANGES, ids=[path for path, _ in CHANGES])
async def test_changes_need_a_session(admin, store, path, body):
    svc, browser = admin
    stranger = svc.browser()
    stranger.csrf = browser.csrf  # a token alone signs no one in
    answer = await stranger.post(path, body)
    assert answer.status == 401 and answer.body["detail"]


async def test_a_token_is_good_only_for_its_own_session(admin):
    svc, browser = admin
    other = svc.browser()
    await other.sign_up("other@example.org")
    answer = await browser.post("/api/account/signout", headers={"X-CSRF-Token": other.csrf})
    assert answer.status == 403
    assert (await browser.get("/api/account/me")).status == 200


@pytest.mark.parametrize("forgery", [f for f in FORGERIES.values() if "Origin" in f],
                         ids=[name for name, f in FORGERIES.items() if "Origin" in f])
async def test_sign_up_and_sign_in_need_the_origin(service, store, forgery):
    svc = await service()
    browser = svc.browser()
    assert (await browser.sign_up("u@example.org")).status == 201
    browser.cookie = browser.csrf = None

    for answer in (await browser.post("/api/account/signup", {
                       "email": "v@example.org", "name": "V", "password": PASSWORD},
                       headers=forgery),
                   await browser.post("/api/account/signin", {
                       "email": "u@example.org", "password": PASSWORD}, headers=forgery)):
        assert answer.status == 403 and answer.body["detail"], answer
    assert browser.cookie is None
    assert await count(store, "users") == 1 and await count(store, "sessions") == 1


async def test_several_account_origins(service):
    svc = await service(origins=[ORIGIN, "https://files2.example.test:8443"])
    browser = svc.browser("https://files2.example.test:8443")
    assert (await browser.sign_up("u@example.org")).status == 201
    assert (await browser.post("/api/account/signout")).status == 200
