"""Known devices and their secrets, shared by every endpoint that a device calls.

The desktop endpoints make a device known at its first call (as the real service does at
registration); the agent's endpoints only accept devices already known, by a desktop call or
through the /__test__/devices hook.
"""

import json
import secrets
from dataclasses import dataclass

from aiohttp import web

from hooks import PREFIX

REFUSALS = {
    400: web.HTTPBadRequest,
    401: web.HTTPUnauthorized,
    403: web.HTTPForbidden,
    404: web.HTTPNotFound,
    409: web.HTTPConflict,
    422: web.HTTPUnprocessableEntity,
}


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
    """(device id, secret) from a JSON body or a query; 422 when either is missing or empty."""
    device_id = fields.get("device_id")
    secret = fields.get("device_secret")
    if not (isinstance(device_id, str) and device_id and isinstance(secret, str) and secret):
        raise refusal(422, "device_id and device_secret are required.")
    return device_id, secret


@dataclass
class Device:
    secret: str
    account: str | None = None  # the linked account's e-mail address


class Registry:
    def __init__(self):
        self.devices = {}

    def reset(self):
        self.devices.clear()

    def hook_routes(self):
        return [web.post(PREFIX + "devices", self.devices_hook)]

    async def devices_hook(self, request):
        """{"device_id", "device_secret"}: the device is known from now on, with this secret."""
        device_id, secret = credentials(await json_object(request))
        self.put(device_id, secret)
        return web.json_response({"device_id": device_id})

    def put(self, device_id, secret):
        """Makes the device known with this secret, replacing any earlier one."""
        self.devices[device_id] = Device(secret)

    def get(self, device_id):
        return self.devices.get(device_id)

    def adopt(self, fields):
        """(device id, Device) of a desktop call: known from then on; 403 on a wrong secret."""
        device_id, secret = credentials(fields)
        device = self.devices.setdefault(device_id, Device(secret))
        self.check(device, secret)
        return device_id, device

    def authenticate(self, fields):
        """The device id of a known device with the right secret: 401 when unknown, 403 when
        the secret is wrong."""
        device_id, secret = credentials(fields)
        device = self.devices.get(device_id)
        if device is None:
            raise refusal(401, "Unknown device.")
        self.check(device, secret)
        return device_id

    @staticmethod
    def check(device, secret):
        if not secrets.compare_digest(device.secret.encode(), secret.encode()):
            raise refusal(403, "The device secret does not match.")
