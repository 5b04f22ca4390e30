"""Signalling between the service and remote browsers: the browser's WebSocket, TURN credentials
for the browser, the test page that opens a session through them, and the pages of remote users
(host_pages.py).

Only a signed-in user whom the device's owner let in reaches a device. The service chooses each
browser connection's session id and sends it first ({"type": "session", "req_id"}); the browser
offers and trickles only under that id and its "::d2".."::d4" and "::up" suffixes, and the
offer's sender is the signed-in user, whatever the browser wrote. A connection that dropped may
take its id back (?session=) while nobody else holds it. Whatever the device sends under one of
those ids, by WebSocket or HTTP, goes back to that connection.
"""

import asyncio
import json
import re
import secrets

from aiohttp import WSMsgType, web

import device_records as records
from hooks import PREFIX
from host_pages import static_file
from registry import refusal
from signalling import Mailbox, parse

AUX_NUMBERS = ("2", "3", "4")
# Each type and the suffix its request id carries.
OFFER_SUFFIXES = {"offer": "", "webrtc_offer": "", "webrtc_offer_up": "::up",
                  **{"webrtc_offer" + n: "::d" + n for n in AUX_NUMBERS}}
CANDIDATE_SUFFIXES = {"candidate": "", "webrtc_candidate": "", "webrtc_candidate_up": "::up",
                      **{"webrtc_candidate" + n: "::d" + n for n in AUX_NUMBERS}}
SUFFIXES = {**OFFER_SUFFIXES, **CANDIDATE_SUFFIXES}
ENVELOPE_KEYS = ("type", "payload", "req_id")
MAX_FRAME = 256 * 1024          # an offer with every candidate fits many times over
MAX_SOCKETS_PER_USER = 32
MAX_REMEMBERED_IDS = 10_000     # ids that may be taken back after a drop


def envelope(message):
    """The signalling envelope of `message`: its type, payload and req_id, each only if present
    (a device must see a missing payload as missing)."""
    return {key: message[key] for key in ENVELOPE_KEYS if key in message}


def base_id(req_id):
    return req_id.partition("::")[0]


def browser_signal(text, session_id, user):
    """(message for the device, None) for a frame this connection may send, else (None, why not)."""
    message = parse(text)
    if not isinstance(message, dict):
        return None, "A message is a JSON object {type, payload, req_id}."
    kind = message.get("type")
    if kind not in SUFFIXES:
        return None, f"type must be one of {sorted(SUFFIXES)}."
    req_id = session_id + SUFFIXES[kind]
    if message.get("req_id", req_id) != req_id:
        return None, f"{kind} goes under this connection's request id {req_id}."
    message = {**envelope(message), "req_id": req_id}
    payload = message.get("payload")
    if kind in OFFER_SUFFIXES and isinstance(payload, dict):
        message["payload"] = {**payload, "req_id": req_id,
                              "sender": {"id": str(user.id), "email": user.email, "name": user.name}}
    return message, None


class BrowserSocket:
    """One browser's signalling WebSocket, with what passed through it for the hooks."""

    def __init__(self, device_id, user, session_id, ws):
        self.device_id = device_id
        self.user = user
        self.session_id = session_id
        self.ws = ws
        self.outbox = Mailbox()
        self.goodbye = 1000  # close code; 4403 once its user lost access
        self.sent = []       # frames from the browser, as received (kept only with the hooks)
        self.received = []   # messages written to the browser (the same)

    def describe(self):
        return {"device_id": self.device_id, "email": self.user.email, "req_id": self.session_id,
                "open": not self.ws.closed, "close_code": self.ws.close_code,
                "sent": self.sent, "received": self.received}


def ice_urls(turn_hosts):
    """The STUN and TURN URLs of the TURN servers (host or host:port, 3478 by default)."""
    urls = []
    for host in turn_hosts:
        at = host if re.search(r":\d+$", host) else host + ":3478"
        urls += [f"stun:{at}", f"turn:{at}?transport=udp", f"turn:{at}?transport=tcp"]
    return urls


class Browsers:
    def __init__(self, registry, signalling, turn, accounts, turn_hosts=(), keep_records=False):
        self.registry = registry
        self.ice_urls = ice_urls(turn_hosts)
        self.signalling = signalling
        self.turn = turn
        self.accounts = accounts
        self.keep_records = keep_records
        self.sockets = []    # open ones, and with the hooks every one since the last reset
        self.holders = {}    # (device id, session id) -> the open BrowserSocket that holds it
        self.issued = {}     # (device id, session id) -> user id, for taking an id back
        signalling.on_message(self.route)

    async def reset(self):
        for socket in [s for s in self.sockets if not s.ws.closed]:
            await socket.ws.close(code=1001)
        self.sockets.clear()
        self.holders.clear()
        self.issued.clear()

    def routes(self):
        return [
            web.get("/ws/signal/browser", self.websocket),
            web.get("/api/browser/turn/credentials", self.credentials),
        ]

    def hook_routes(self):
        return [
            web.get("/test/session", self.page),
            web.get("/test/session.js", self.page_script),
            web.get(PREFIX + "signal/browsers", self.browsers_hook),
        ]

    async def allowed_device(self, request):
        """(user, device id) when the signed-in user may open the device the query names:
        401 when not signed in, 422 without a device, 404 when it is not theirs to open."""
        user = await self.accounts.require(request)
        device_id = request.query.get("device_id")
        if not device_id:
            raise refusal(422, "device_id is required.")
        if await self.registry.role_of(device_id, user) is None:
            raise refusal(404, "No such computer.")
        return user, device_id

    def session_id(self, device_id, user, asked):
        """The id this connection signals under: the one asked for when this user was given it
        on this device and nobody holds it now, else a new one."""
        key = (device_id, asked)
        if asked and self.issued.get(key) == user.id and key not in self.holders:
            return asked
        while len(self.issued) >= MAX_REMEMBERED_IDS:
            del self.issued[next(iter(self.issued))]
        fresh = secrets.token_hex(16)
        self.issued[(device_id, fresh)] = user.id
        return fresh

    async def websocket(self, request):
        user, device_id = await self.allowed_device(request)
        # A page of another site may open a WebSocket here with the user's cookie.
        self.accounts.check_origin(request)
        if sum(1 for s in self.sockets if s.user.id == user.id and not s.ws.closed) >= MAX_SOCKETS_PER_USER:
            raise refusal(409, "Too many open connections: close some of this account's pages.")
        session_id = self.session_id(device_id, user, request.query.get("session"))
        ws = web.WebSocketResponse(max_msg_size=MAX_FRAME)
        await ws.prepare(request)
        socket = BrowserSocket(device_id, user, session_id, ws)
        self.sockets.append(socket)
        self.holders[(device_id, session_id)] = socket
        socket.outbox.put([{"type": "session", "req_id": session_id}])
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
        # A close from close_for() unblocks the read above, and aiohttp would close with 1000 at
        # the end of the handler: close here first, with the code it chose.
        await ws.close(code=socket.goodbye)
        return ws

    def take(self, socket, text):
        if self.keep_records:
            socket.sent.append(text)
        message, problem = browser_signal(text, socket.session_id, socket.user)
        if problem:
            socket.outbox.put([{"type": "error", "payload": {"detail": problem}}])
            return
        self.signalling.post(socket.device_id, [message])

    def forget(self, socket):
        """The gone browser's id may be taken back; the device and its mailbox carry on."""
        key = (socket.device_id, socket.session_id)
        if self.holders.get(key) is socket:
            del self.holders[key]
        if not self.keep_records:
            self.sockets.remove(socket)

    def route(self, device_id, message):
        req_id = message.get("req_id")
        holder = self.holders.get((device_id, base_id(req_id))) if isinstance(req_id, str) else None
        if holder is not None:
            holder.outbox.put([envelope(message)])

    async def close_for(self, device_id, emails):
        """Ends the signalling of these addresses with the device: they lost access."""
        keys = {records.email_key(email) for email in emails}
        for socket in [s for s in self.sockets if s.device_id == device_id and not s.ws.closed
                       and records.email_key(s.user.email) in keys]:
            socket.goodbye = 4403
            await socket.ws.close(code=socket.goodbye, message=b"access revoked")

    async def deliver(self, socket):
        while True:
            message = await socket.outbox.take()
            try:
                await socket.ws.send_str(json.dumps(message))
            except ConnectionError:
                return
            if self.keep_records:
                socket.received.append(message)

    async def credentials(self, request):
        """TURN credentials for a browser allowed on the device, from the secret the device's own
        credentials come from."""
        user, device_id = await self.allowed_device(request)
        return web.json_response({**self.turn.issue(f"browser-{user.id}-{device_id}"), "urls": self.ice_urls})

    async def page(self, request):
        return static_file("session.html")

    async def page_script(self, request):
        return static_file("session.js")

    async def browsers_hook(self, request):
        """Every browser WebSocket accepted since the last reset, oldest first."""
        return web.json_response({"browsers": [s.describe() for s in self.sockets]})
