"""Signalling between the service and remote browsers: the browser's WebSocket, TURN credentials
for the browser, the test page that opens a session through them, and the pages of remote users
(host_pages.py).

A browser names a known device in the query; nobody signs in to this stand-in. Its offers and
candidates join the device's mailbox as they stand. An offer ties its request id to the browser
that sent it, and whatever the device sends under that request id, by WebSocket or HTTP, goes
back to that browser.
"""

import asyncio
import json

from aiohttp import WSMsgType, web

from hooks import PREFIX
from host_pages import HostPages, static_file
from registry import refusal
from signalling import Mailbox, parse

AUX_NUMBERS = ("2", "3", "4")
OFFER_TYPES = {"offer", "webrtc_offer", "webrtc_offer_up"} | {"webrtc_offer" + n for n in AUX_NUMBERS}
CANDIDATE_TYPES = ({"candidate", "webrtc_candidate", "webrtc_candidate_up"}
                   | {"webrtc_candidate" + n for n in AUX_NUMBERS})
ENVELOPE_KEYS = ("type", "payload", "req_id")


def envelope(message):
    """The signalling envelope of `message`: its type, payload and req_id, each only if present
    (a device must see a missing payload as missing)."""
    return {key: message[key] for key in ENVELOPE_KEYS if key in message}


def browser_signal(text):
    """(message, None) for a frame a browser may send, else (None, why not)."""
    message = parse(text)
    if not isinstance(message, dict):
        return None, "A message is a JSON object {type, payload, req_id}."
    if message.get("type") not in OFFER_TYPES | CANDIDATE_TYPES:
        return None, f"type must be one of {sorted(OFFER_TYPES | CANDIDATE_TYPES)}."
    req_id = message.get("req_id")
    if not isinstance(req_id, str) or not req_id:
        return None, "req_id is required."
    return envelope(message), None


class BrowserSocket:
    """One browser's signalling WebSocket, with what passed through it for the hooks."""

    def __init__(self, device_id, ws):
        self.device_id = device_id
        self.ws = ws
        self.outbox = Mailbox()
        self.sent = []       # frames from the browser, as received
        self.received = []   # messages written to the browser

    def describe(self):
        return {"device_id": self.device_id, "open": not self.ws.closed,
                "close_code": self.ws.close_code, "sent": self.sent, "received": self.received}


class Browsers:
    def __init__(self, registry, signalling, turn):
        self.registry = registry
        self.signalling = signalling
        self.turn = turn
        self.sockets = []
        self.owners = {}  # (device id, req_id) -> the BrowserSocket whose offer it was
        self.pages = HostPages(registry, signalling)
        signalling.on_message(self.route)

    async def reset(self):
        open_ones = [s for s in self.sockets if not s.ws.closed]
        for socket in open_ones:
            await socket.ws.close(code=1001)
        self.sockets.clear()
        self.owners.clear()

    def routes(self):
        return [
            web.get("/ws/signal/browser", self.websocket),
            web.get("/api/browser/turn/credentials", self.credentials),
            web.get("/test/session", self.page),
            web.get("/test/session.js", self.page_script),
            *self.pages.routes(),
        ]

    def hook_routes(self):
        return [web.get(PREFIX + "signal/browsers", self.browsers_hook)]

    def known_device(self, query):
        """The device id the browser names: 422 without one, 404 when the device is unknown."""
        device_id = query.get("device_id")
        if not device_id:
            raise refusal(422, "device_id is required.")
        if self.registry.get(device_id) is None:
            raise refusal(404, "Unknown device.")
        return device_id

    async def websocket(self, request):
        device_id = self.known_device(request.query)
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        socket = BrowserSocket(device_id, ws)
        self.sockets.append(socket)
        delivery = asyncio.create_task(self.deliver(socket))
        try:
            async for frame in ws:
                if frame.type == WSMsgType.TEXT:
                    self.take(socket, frame.data)
                elif frame.type == WSMsgType.BINARY:
                    self.take(socket, frame.data.decode("utf-8", errors="replace"))
        finally:
            delivery.cancel()
            self.forget(socket)
        return ws

    def take(self, socket, text):
        socket.sent.append(text)
        message, problem = browser_signal(text)
        if problem:
            socket.outbox.put([{"type": "error", "payload": {"detail": problem}}])
            return
        if message["type"] in OFFER_TYPES:
            self.owners[(socket.device_id, message["req_id"])] = socket
        self.signalling.post(socket.device_id, [message])

    def forget(self, socket):
        """Drops the gone browser's request ids; the device and its mailbox carry on."""
        for key in [k for k, owner in self.owners.items() if owner is socket]:
            del self.owners[key]

    def route(self, device_id, message):
        req_id = message.get("req_id")
        owner = self.owners.get((device_id, req_id)) if isinstance(req_id, str) else None
        if owner is not None:
            owner.outbox.put([envelope(message)])

    @staticmethod
    async def deliver(socket):
        while True:
            message = await socket.outbox.take()
            try:
                await socket.ws.send_str(json.dumps(message))
            except ConnectionError:
                return
            socket.received.append(message)

    async def credentials(self, request):
        """TURN credentials for a browser of a known device, from the secret the device's own
        credentials come from."""
        device_id = self.known_device(request.query)
        return web.json_response(self.turn.issue("browser-" + device_id))

    async def page(self, request):
        return static_file("session.html")

    async def page_script(self, request):
        return static_file("session.js")

    async def browsers_hook(self, request):
        """Every browser WebSocket accepted since the last reset, oldest first."""
        return web.json_response({"browsers": [s.describe() for s in self.sockets]})
