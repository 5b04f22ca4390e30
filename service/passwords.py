"""Password rules and argon2id hashes, computed off the event loop.

    problem = password_problem(text)            # None, or what the user must change
    stored = await passwords.hash(text)
    verdict = await passwords.verify(stored, text)   # stored None: an unknown account
    if verdict.ok and verdict.new_hash: ...     # store it: the parameters have changed

Each hash costs about 100 MiB and half a second of a core, so at most `concurrency` run at once
and at most `max_waiting` more wait; beyond that Busy is raised at once rather than queueing.
"""

import asyncio
import concurrent.futures
import secrets
import unicodedata
from dataclasses import dataclass

import argon2

MIN_CHARACTERS = 10
# Bounds the work an attacker can ask of the hash.
MAX_BYTES = 1024


class Busy(Exception):
    """Too many hashes are already running or waiting."""


@dataclass(frozen=True)
class Verdict:
    ok: bool
    new_hash: str | None = None  # set when the password was right but its hash is outdated


def encoded(password):
    """The bytes that are hashed, or None for text that cannot be a password (not a string,
    unpaired surrogates, over MAX_BYTES)."""
    if not isinstance(password, str):
        return None
    try:
        raw = password.encode("utf-8")
    except UnicodeEncodeError:
        return None
    if len(raw) > MAX_BYTES:
        return None
    # The same password typed on another keyboard or system must still match.
    return unicodedata.normalize("NFKC", password).encode("utf-8")


def password_problem(password):
    """Why this password cannot be set, or None."""
    if not isinstance(password, str):
        return "The password must be text."
    if encoded(password) is None:
        return f"The password must be valid text of at most {MAX_BYTES} bytes."
    if len(password) < MIN_CHARACTERS:
        return f"The password must have at least {MIN_CHARACTERS} characters."
    return None


class Passwords:
    def __init__(self, hasher=None, concurrency=2, max_waiting=32):
        """hasher: an argon2.PasswordHasher; its defaults (argon2id) unless given."""
        self.hasher = hasher or argon2.PasswordHasher()
        self._pool = concurrent.futures.ThreadPoolExecutor(concurrency,
                                                           thread_name_prefix="corvia-hash")
        self._limit = concurrency + max_waiting
        self._in_flight = 0
        self._absent = None

    def close(self):
        self._pool.shutdown()

    async def hash(self, password):
        """The hash to store; ValueError when password_problem() would object to the length or
        the text."""
        return await self._run(self.hash_now, password)

    def hash_now(self, password):
        """hash() on the calling thread, for the command line."""
        raw = encoded(password)
        if raw is None:
            raise ValueError(password_problem(password) or "The password cannot be hashed.")
        return self.hasher.hash(raw)

    async def verify(self, stored, password):
        """Whether password matches the stored hash. With stored None (no such account) the
        same work is done against a throwaway hash, so the answer's timing does not tell."""
        return await self._run(self._verify_now, stored, password)

    async def _run(self, fn, *args):
        if self._in_flight >= self._limit:
            raise Busy()
        self._in_flight += 1
        try:
            return await asyncio.get_running_loop().run_in_executor(self._pool, fn, *args)
        finally:
            self._in_flight -= 1

    def _verify_now(self, stored, password):
        raw = encoded(password)
        if raw is None:
            return Verdict(False)
        try:
            self.hasher.verify(stored or self._absent_hash(), raw)
        except (argon2.exceptions.VerificationError, argon2.exceptions.InvalidHash):
            return Verdict(False)
        if stored is None:
            return Verdict(False)
        new_hash = self.hasher.hash(raw) if self.hasher.check_needs_rehash(stored) else None
        return Verdict(True, new_hash)

    def _absent_hash(self):
        if self._absent is None:
            self._absent = self.hasher.hash(secrets.token_bytes(16))
        return self._absent
