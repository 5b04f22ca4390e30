"""Test hooks for people: a signed-in browser in one request, and accounts that exist without a
password, so that tests reach signed-in pages without typing into forms.

    GET /__test__/signin?email=&name=&device_id=&role=owner|guest&next=/path
"""

import json
import time

from aiohttp import web

import account_records as accounts_records
import device_records as records
from hooks import PREFIX
from registry import refusal
from web_sessions import COOKIE

TEST_EMAIL = "user@corvia.test"
TEST_NAME = "Test user"
# No argon2 hash looks like this, so nobody signs in to such an account with a password.
NO_PASSWORD = "!"


def ensure_user(conn, email, name, now):
    """The User with this address, made without a password when there is none."""
    found = accounts_records.find_user(conn, email)
    if found:
        return found[0]
    return accounts_records.insert_user(conn, email, name, NO_PASSWORD, False, now)


def give_access(conn, device_id, user, role, now):
    """Makes the user the device's owner or one of its guests; False when the device is unknown."""
    if records.find_device(conn, device_id) is None:
        return False
    if role == "owner":
        conn.execute("UPDATE devices SET owner_id = ? WHERE id = ?", (user.id, device_id))
    else:
        records.grant(conn, device_id, user.email, now)
    return True


class AccountHooks:
    def __init__(self, store, accounts, clock=time.time):
        self.store = store
        self.accounts = accounts
        self.clock = clock

    async def reset(self):
        await self.store.write(lambda conn: conn.execute("DELETE FROM users"))

    def hook_routes(self):
        return [web.get(PREFIX + "signin", self.signin)]

    async def user(self, email, name=TEST_NAME):
        problem = accounts_records.email_problem(email) or accounts_records.name_problem(name)
        if problem:
            raise refusal(400, problem)
        return await self.store.write(ensure_user, email, name, int(self.clock()))

    async def signin(self, request):
        query = request.query
        user = await self.user(query.get("email", TEST_EMAIL), query.get("name", TEST_NAME))
        device_id = query.get("device_id")
        role = query.get("role", "owner")
        if role not in ("owner", "guest"):
            raise refusal(400, "role must be owner or guest")
        if device_id and not await self.store.write(give_access, device_id, user, role, int(self.clock())):
            raise refusal(404, "Unknown device.")
        answer = await self.accounts.open_session(user)
        cookie = answer.cookies[COOKIE]
        target = query.get("next")
        if not target:
            # The cookie in the body too, for tests that are not a browser.
            body = {**json.loads(answer.body), "cookie": cookie.value}
            return web.json_response(body, headers={"Set-Cookie": cookie.OutputString()})
        if not target.startswith("/") or target.startswith("//"):
            raise refusal(400, "next must be a path on this service")
        moved = web.Response(status=302, headers={"Location": target})
        self.accounts.set_cookie(moved, cookie.value, cookie["max-age"])
        return moved
