"""Fixtures of the service's tests: a store in a temporary folder, cheap password hashes, a
clock the test moves, and the account routes served on 127.0.0.1 to browsers played by hand."""

import pathlib
import sys
import threading
from dataclasses import dataclass

import argon2
import pytest
from aiohttp import DummyCookieJar, web

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "service"))

from accounts import Accounts  # noqa: E402
from login_limiter import LoginLimiter  # noqa: E402
from passwords import Passwords  # noqa: E402
from store import Store  # noqa: E402
from web_sessions import COOKIE  # noqa: E402

pytest_plugins = ["aiohttp.pytest_plugin"]

ORIGIN = "https://files.example.test"
PASSWORD = "correct horse battery"
# Hashes cheap enough for many sign-ins per test; the parameters' strength is not under test.
CHEAP = dict(time_cost=1, memory_cost=8, parallelism=1)


def column(sql):
    """A store job: the first column of the query's rows, as a list."""
    return lambda conn: [row[0] for row in conn.execute(sql)]


class Clock:
    """Time that moves only when a test says so; callable as time.time and time.monotonic."""

    def __init__(self, now=1_700_000_000.0):
        self.now = now

    def __call__(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


class HeldHasher(argon2.PasswordHasher):
    """Hashes only once the test lets them; counts the hashes started."""

    def __init__(self):
        super().__init__(**CHEAP)
        self.started = 0
        self.release = threading.Event()
        self.lock = threading.Lock()

    def hash(self, password):
        with self.lock:
            self.started += 1
        assert self.release.wait(30)
        return super().hash(password)


@pytest.fixture
def clock():
    return Clock()


@pytest.fixture
def store(tmp_path):
    opened = Store.open(tmp_path / "data")
    yield opened
    opened.close()


@pytest.fixture
def passwords():
    made = Passwords(argon2.PasswordHasher(**CHEAP))
    yield made
    made.close()


@dataclass
class Answer:
    status: int
    body: object  # the JSON, or the text when the answer is not JSON
    headers: object


class Browser:
    """One browser's session cookie and CSRF token, sent by hand: the client's cookie jar would
    drop a Secure cookie over the tests' plain HTTP. Headers given as None are left out."""

    def __init__(self, client, origin=ORIGIN):
        self.client = client
        self.origin = origin
        self.cookie = None
        self.csrf = None

    async def request(self, method, path, body=None, headers=None):
        sent = {"Origin": self.origin, "X-CSRF-Token": self.csrf,
                "Cookie": f"{COOKIE}={self.cookie}" if self.cookie else None}
        sent.update(headers or {})
        sent = {name: value for name, value in sent.items() if value is not None}
        async with self.client.request(method, path, json=body, headers=sent) as response:
            text = await response.text()
            try:
                parsed = await response.json(content_type=None)
            except ValueError:
                parsed = text
            if COOKIE in response.cookies:
                self.cookie = response.cookies[COOKIE].value or None
            if isinstance(parsed, dict) and "csrf_token" in parsed:
                self.csrf = parsed["csrf_token"]
            return Answer(response.status, parsed, response.headers)

    async def get(self, path, headers=None):
        return await self.request("GET", path, headers=headers)

    async def post(self, path, body=None, headers=None):
        return await self.request("POST", path, {} if body is None else body, headers)

    async def sign_up(self, email, password=PASSWORD, name="Someone", **extra):
        return await self.post("/api/account/signup",
                               {"email": email, "password": password, "name": name, **extra})

    async def sign_in(self, email, password=PASSWORD):
        return await self.post("/api/account/signin", {"email": email, "password": password})


class Service:
    def __init__(self, client, accounts):
        self.client = client
        self.accounts = accounts

    def browser(self, origin=ORIGIN):
        return Browser(self.client, origin)


async def probe(request):
    """A route of the kind the service adds on top: it asks the accounts who is calling."""
    accounts = request.app["accounts"]
    if request.query.get("ask") == "user_of":
        user = await accounts.user_of(request)
    else:
        user = await accounts.require(request, change=request.query.get("change") == "1")
    return web.json_response({"email": user.email if user else None})


@pytest.fixture
def service(aiohttp_client, store, passwords, clock):
    """make(signup=..., origins=..., limiter=...) -> Service on 127.0.0.1."""
    async def make(signup="open", origins=(ORIGIN,), limiter=None, hasher_passwords=None):
        accounts = Accounts(store, origins, signup=signup,
                            passwords=hasher_passwords or passwords,
                            limiter=limiter or LoginLimiter(clock=clock), clock=clock)
        app = web.Application()
        app["accounts"] = accounts
        app.add_routes(accounts.routes())
        app.add_routes([web.route("*", "/probe", probe)])
        client = await aiohttp_client(app, cookie_jar=DummyCookieJar())
        return Service(client, accounts)
    return make
