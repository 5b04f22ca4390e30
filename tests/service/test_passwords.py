"""Password rules, verification, rehashing when the parameters change, and the bound on hashes
running and waiting at once."""

import asyncio

import argon2
import pytest

from conftest import CHEAP, HeldHasher
from passwords import MAX_BYTES, Busy, Passwords, password_problem


@pytest.mark.parametrize("password, ok", [
    ("ten chars!", True),
    ("nine char", False),
    ("", False),
    ("é" * 10, True),              # characters, not bytes
    ("é" * (MAX_BYTES // 2), True),
    ("é" * (MAX_BYTES // 2) + "x", False),
    ("\ud800" * 10, False),        # an unpaired surrogate from JSON
    (None, False),
    (12345678901, False),
])
def test_password_rules(password, ok):
    assert (password_problem(password) is None) is ok


async def test_verify_matches_only_the_password(passwords):
    stored = await passwords.hash("correct horse battery")
    assert stored.startswith("$argon2id$")
    assert (await passwords.verify(stored, "correct horse battery")).ok
    for other in ("correct horse batter", "Correct horse battery", "", "x" * (MAX_BYTES + 1)):
        assert not (await passwords.verify(stored, other)).ok
    # No account: the same work, and never a match.
    assert not (await passwords.verify(None, "correct horse battery")).ok
    assert not (await passwords.verify("not a hash", "correct horse battery")).ok


async def test_the_same_password_typed_in_another_normal_form_matches(passwords):
    composed = "caf\u00e9 au lait!"
    stored = await passwords.hash(composed)
    assert (await passwords.verify(stored, "cafe\u0301 au lait!")).ok


async def test_an_outdated_hash_is_replaced_on_a_right_password():
    old = argon2.PasswordHasher(**CHEAP)
    stored = old.hash("correct horse battery")
    newer = Passwords(argon2.PasswordHasher(**{**CHEAP, "memory_cost": 16}))
    try:
        wrong = await newer.verify(stored, "wrong horse battery")
        assert not wrong.ok and wrong.new_hash is None
        right = await newer.verify(stored, "correct horse battery")
        assert right.ok and right.new_hash and "m=16" in right.new_hash
        current = await newer.verify(right.new_hash, "correct horse battery")
        assert current.ok and current.new_hash is None
    finally:
        newer.close()


async def test_hashes_are_bounded_running_and_waiting():
    hasher = HeldHasher()
    passwords = Passwords(hasher, concurrency=2, max_waiting=3)
    try:
        held = [asyncio.ensure_future(passwords.hash(f"password number {n}")) for n in range(5)]
        # Once two hashes have started, all five calls are in flight.
        deadline = asyncio.get_running_loop().time() + 30
        while hasher.started < 2 and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.01)
        assert hasher.started == 2  # never more than two at once
        with pytest.raises(Busy):
            await passwords.hash("one too many!")
        hasher.release.set()
        assert len(set(await asyncio.gather(*held))) == 5
        assert (await passwords.hash("room again now")).startswith("$argon2id$")
    finally:
        hasher.release.set()
        passwords.close()
