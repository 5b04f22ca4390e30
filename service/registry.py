"""Known devices and their secrets, shared by every endpoint that a device calls.

The desktop endpoints make a device known at its first call (registration binds it to the
secret it presents); the agent's endpoints only accept devices already known, by a desktop call
or through the /__test__/devices hook. Devices live in the store (device_records.py).
"""

import asyncio
import json
import logging
import time

from aiohttp import web

import device_records as records
from hooks import PREFIX

REFUSALS = {
    400: web.HTTPBadRequest,
    401: web.HTTPUnauthorized,
    403: web.HTTPForbidden,
    404: web.HTTPNotFound,
    409: web.HTTPConflict,
    422: web.HTTPUnprocessableEntity,
}
WRONG_SECRET = "The device secret does not match."
SEEN_WRITE_SECONDS = 30
SWEEP_SECONDS = 3600

log = logging.getLogger("corvia.registry")


def refusal(status, detail):
    """An error answer in the service's form, {"detail": text}, to raise from a handler."""
    return REFUSALS[status](text=json.dumps({"detail": detail}), content_type="application/json")


async def json_object(request):
    try:
        payload = await request.json()
    except ValueError:
        raise refusal(400, "The body must be JSON.") from None
    if not isinstance(payload, dict):
        raise refusal(422, "The body must be a JSON object.")
    return payload


def credentials(fields):
    """(device id, secret) from a JSON body or a query; 422 when either is missing or unusable."""
    device_id = fields.get("device_id")
    secret = fields.get("device_secret")
    if not (isinstance(device_id, str) and device_id and isinstance(secret, str) and secret):
        raise refusal(422, "device_id and device_secret are required.")
    problem = records.credentials_problem(device_id, secret)
    if problem:
        raise refusal(422, problem)
    return device_id, secret


class Registry:
    def __init__(self, store, clock=time.time):
        self.store = store
        self.clock = clock
        # Calls since the last write: device id -> the LAN addresses its heartbeat gave, or None.
        # One write every SEEN_WRITE_SECONDS for all of them: a heartbeat each is too many fsyncs.
        self.seen = {}
        self.swept_at = 0

    async def reset(self):
        self.seen.clear()
        await self.store.write(lambda conn: conn.execute("DELETE FROM devices"))

    def note_seen(self, device_id, lan_ips=None):
        """A call of the device, with the LAN addresses of its heartbeat if it gave a list."""
        if not isinstance(lan_ips, list):
            lan_ips = None
        self.seen[device_id] = lan_ips if lan_ips is not None else self.seen.get(device_id)

    async def write_seen(self):
        batch, self.seen = self.seen, {}
        if batch:
            await self.store.write(records.seen_all, batch, self.now())

    async def keep_records(self):
        """Writes the calls seen, and forgets the devices nobody linked that stopped calling;
        runs until cancelled. A failed round is logged and the next one tries again."""
        while True:
            await asyncio.sleep(SEEN_WRITE_SECONDS)
            try:
                await self.write_seen()
                if self.now() - self.swept_at >= SWEEP_SECONDS:
                    await self.store.write(records.sweep_unlinked, self.now())
                    self.swept_at = self.now()
            except Exception:  # noqa: BLE001 - the loop must outlive one bad round
                log.exception("cannot record the devices' calls")

    def hook_routes(self):
        return [web.post(PREFIX + "devices", self.devices_hook)]

    async def devices_hook(self, request):
        """{"device_id", "device_secret"}: the device is known from now on, with this secret."""
        device_id, secret = credentials(await json_object(request))
        await self.store.write(records.bind, device_id, secret, self.now())
        return web.json_response({"device_id": device_id})

    def now(self):
        return int(self.clock())

    async def get(self, device_id):
        """The Device, or None when unknown."""
        if not isinstance(device_id, str) or not records.DEVICE_ID.fullmatch(device_id):
            return None
        return await self.store.read(records.find_device, device_id)

    async def role_of(self, device_id, user):
        """The user's role on the device ("owner" or "user"), None when it is not theirs to open."""
        return await self.store.read(records.role_of, device_id, user)

    async def adopt(self, fields):
        """The Device of a desktop call: bound to its first secret; 403 on another secret."""
        device_id, secret = credentials(fields)
        try:
            return await self.store.write(records.register, device_id, secret, self.now())
        except records.WrongSecret:
            raise refusal(403, WRONG_SECRET) from None

    async def authenticate(self, fields):
        """The device id of a known device with the right secret: 401 when unknown, 403 when
        the secret is wrong."""
        device_id, secret = credentials(fields)
        try:
            await self.store.read(records.authenticate, device_id, secret)
        except records.UnknownDevice:
            raise refusal(401, "Unknown device.") from None
        except records.WrongSecret:
            raise refusal(403, WRONG_SECRET) from None
        self.note_seen(device_id)
        return device_id
