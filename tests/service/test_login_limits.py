"""Password guessing is slowed: per account and per client address, also when the guesses come
all at once; the tables stay bounded. Time is the test's clock, so nothing here waits."""

import asyncio
from types import SimpleNamespace

import pytest

from conftest import PASSWORD, Clock
from login_limiter import FORGET_AFTER, LONGEST_LOCK, FailureTable, LoginLimiter, peer_address

WRONG = "not the password"


def peer(address):
    return SimpleNamespace(remote=address)


@pytest.mark.parametrize("remote, key", [
    ("192.0.2.7", "192.0.2.7"),
    ("::ffff:192.0.2.7", "192.0.2.7"),
    ("2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"),
    ("2001:db8:1:2:bbbb::9", "2001:db8:1:2::/64"),
    ("2001:db8:1:3::1", "2001:db8:1:3::/64"),
    (None, "unknown"),
])
def test_client_keys_group_an_ipv6_subscriber(remote, key):
    assert peer_address(peer(remote)) == key


def test_locks_grow_after_the_free_failures_and_are_forgotten():
    clock = Clock()
    table = FailureTable(free=3, clock=clock)
    for _ in range(2):
        table.failed("k")
        assert table.retry_after("k") == 0
    waits = []
    for _ in range(13):
        table.failed("k")
        waits.append(table.retry_after("k"))
    assert waits[:4] == [1, 2, 4, 8]
    assert waits[-1] == LONGEST_LOCK and all(a <= b for a, b in zip(waits, waits[1:]))

    clock.advance(FORGET_AFTER + 1)
    table.failed("k")
    assert table.retry_after("k") == 0


def test_tables_stay_bounded():
    clock = Clock()
    table = FailureTable(free=1, clock=clock, capacity=100)
    for n in range(1000):
        table.failed(f"key{n}")
    assert len(table.entries) == 100
    # The most recent failures are the ones kept.
    assert table.retry_after("key999") > 0 and table.retry_after("key0") == 0

    clock.advance(FORGET_AFTER + 1)
    table.failed("fresh")
    assert list(table.entries) == ["fresh"]


def test_success_clears_the_account_but_not_the_client():
    clock = Clock()
    limiter = LoginLimiter(clock=clock, free_per_account=3, free_per_client=3)
    me = peer("192.0.2.7")
    # Two guesses at another account, then one's own sign-in, then the third guess.
    for _ in range(2):
        assert limiter.attempt(me, "victim@example.org") == 0
    assert limiter.attempt(me, "me@example.org") == 0
    limiter.succeeded(me, "me@example.org")
    assert limiter.attempt(me, "victim@example.org") == 0
    assert limiter.attempt(me, "third@example.org") > 0


async def signed_up(service, clock):
    svc = await service(limiter=LoginLimiter(clock=clock))
    assert (await svc.browser().sign_up("u@example.org")).status == 201
    return svc


async def test_the_sixth_wrong_password_is_refused_and_so_is_the_right_one(service, clock):
    svc = await signed_up(service, clock)
    browser = svc.browser()
    for _ in range(5):
        assert (await browser.sign_in("u@example.org", WRONG)).status == 401
    locked = await browser.sign_in("u@example.org", WRONG)
    assert locked.status == 429 and locked.body["detail"]
    assert int(locked.headers["Retry-After"]) >= 1
    right = await browser.sign_in("u@example.org")
    assert right.status == 429 and browser.cookie is None

    clock.advance(int(right.headers["Retry-After"]))
    assert (await browser.sign_in("u@example.org")).status == 200
    # Signed in, the account starts afresh.
    assert (await svc.browser().sign_in("u@example.org", WRONG)).status == 401


async def test_guesses_sent_at_once_are_counted_before_any_is_checked(service, clock):
    svc = await signed_up(service, clock)
    answers = await asyncio.gather(*(svc.browser().sign_in("u@example.org", WRONG)
                                     for _ in range(12)))
    statuses = sorted(answer.status for answer in answers)
    assert statuses == [401] * 5 + [429] * 7


async def test_one_address_guessing_many_accounts_is_stopped(service, clock):
    svc = await signed_up(service, clock)
    for n in range(20):
        assert (await svc.browser().sign_in(f"guess{n}@example.org", WRONG)).status == 401
    assert (await svc.browser().sign_in("u@example.org")).status == 429


async def test_password_change_is_limited_too(service, clock):
    svc = await signed_up(service, clock)
    browser = svc.browser()
    await browser.sign_in("u@example.org")
    change = {"current_password": WRONG, "new_password": "a new long password"}
    statuses = [(await browser.post("/api/account/password", change)).status for _ in range(6)]
    assert statuses == [403] * 5 + [429]
    change["current_password"] = PASSWORD
    assert (await browser.post("/api/account/password", change)).status == 429
