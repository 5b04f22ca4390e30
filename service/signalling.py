"""Signalling between the service and a device: the WebSocket, the HTTP send and poll, and the
hooks that script the service's side of them.

Messages queued for a device wait in one mailbox, taken by whichever transport comes first: an
open WebSocket at once, else the next poll. Everything the device sends is recorded with the
transport that carried it, and passed on to the listeners (the browsers' routing of answers).
"""

import asyncio
import json
from collections import defaultdict, deque

from aiohttp import WSMsgType, web

from hooks import PREFIX
from registry import json_object, refusal

CREDENTIAL_KEYS = ("device_id", "device_secret")


# Signalling goes stale in seconds: beyond this many waiting messages the oldest make room.
MAILBOX_SIZE = 1000


class Mailbox:
    """The messages waiting for one device (or one browser), oldest first."""

    def __init__(self):
        self.messages = deque(maxlen=MAILBOX_SIZE)
        self.arrived = asyncio.Event()

    def put(self, messages):
        self.messages.extend(messages)
        self.arrived.set()

    def drain(self):
        taken = list(self.messages)
        self.messages.clear()
        return taken

    async def take(self):
        while not self.messages:
            self.arrived.clear()
            await self.arrived.wait()
        return self.messages.popleft()


class Socket:
    """One signalling WebSocket of a device, as the hooks report it."""

    def __init__(self, device_id, ws, transport):
        self.device_id = device_id
        self.ws = ws
        self.transport = transport
        self.pings = 0
        self.goodbye = 1000  # close code; 1001 (going away) once a hook drops it

    def describe(self):
        return {"device_id": self.device_id, "open": not self.ws.closed, "pings": self.pings,
                "close_code": self.ws.close_code}


def parse(text):
    try:
        return json.loads(text)
    except ValueError:
        return None


class Signalling:
    def __init__(self, registry, keep_records=False):
        """keep_records: remember every message and socket for the hooks, not only open ones."""
        self.registry = registry
        self.keep_records = keep_records
        self.mailboxes = defaultdict(Mailbox)
        self.sent = []
        self.sockets = []
        self.answer_pings = True
        self.listeners = []

    def on_message(self, listener):
        """`listener(device_id, message)` hears every JSON object a device sends, by either
        transport, credentials left out."""
        self.listeners.append(listener)

    def online(self, device_id):
        """Known only for devices on the WebSocket; a device that polls counts as offline."""
        return any(s.device_id == device_id and not s.ws.closed for s in self.sockets)

    def post(self, device_id, messages):
        """Queues messages for the device, in order; returns how many wait."""
        mailbox = self.mailboxes[device_id]
        mailbox.put(messages)
        return len(mailbox.messages)

    async def reset(self):
        await self.drop_sockets(lambda socket: True, abort=False)
        self.mailboxes.clear()
        self.sent.clear()
        self.sockets.clear()
        self.answer_pings = True

    def routes(self):
        return [
            web.get("/ws/signal/device", self.websocket),
            web.post("/api/signal/send", self.send),
            web.post("/api/signal/poll", self.poll),
        ]

    def hook_routes(self):
        return [
            web.post(PREFIX + "signal/queue", self.queue_hook),
            web.get(PREFIX + "signal/sent", self.sent_hook),
            web.get(PREFIX + "signal/sockets", self.sockets_hook),
            web.post(PREFIX + "signal/drop", self.drop_hook),
            web.post(PREFIX + "signal/pings", self.pings_hook),
        ]

    def record(self, transport, device_id, text):
        message = parse(text)
        if isinstance(message, dict):
            message = {k: v for k, v in message.items() if k not in CREDENTIAL_KEYS}
        if self.keep_records:
            self.sent.append({"transport": transport, "device_id": device_id, "message": message,
                              "text": text})
        if isinstance(message, dict):
            for listener in self.listeners:
                listener(device_id, message)

    async def websocket(self, request):
        # Refused before the upgrade, as the real service does: the dial sees a 401 or 403.
        device_id = await self.registry.authenticate(request.query)
        # Pings are answered here, not by aiohttp, so that a hook can stop the pongs.
        ws = web.WebSocketResponse(autoping=False)
        await ws.prepare(request)
        socket = Socket(device_id, ws, request.transport)
        self.sockets.append(socket)
        delivery = asyncio.create_task(self.deliver(socket))
        try:
            await self.read(socket)
        finally:
            delivery.cancel()
            if not self.keep_records:
                self.sockets.remove(socket)
        # A drop's close unblocks the read above, and aiohttp would close with 1000 at the end
        # of the handler: close here first, with the code the drop chose.
        await ws.close(code=socket.goodbye)
        return ws

    async def read(self, socket):
        async for frame in socket.ws:
            if frame.type == WSMsgType.PING:
                socket.pings += 1
                if self.answer_pings:
                    await socket.ws.pong(frame.data)
            elif frame.type == WSMsgType.TEXT:
                self.record("ws", socket.device_id, frame.data)
            elif frame.type == WSMsgType.BINARY:
                self.record("ws", socket.device_id, frame.data.decode("utf-8", errors="replace"))

    async def deliver(self, socket):
        mailbox = self.mailboxes[socket.device_id]
        while True:
            message = await mailbox.take()
            try:
                await socket.ws.send_str(json.dumps(message))
            except ConnectionError:
                # The socket went away under the message: the next transport gets it.
                mailbox.messages.appendleft(message)
                return

    async def send(self, request):
        payload = await json_object(request)
        device_id = await self.registry.authenticate(payload)
        if not isinstance(payload.get("type"), str) or not payload["type"]:
            raise refusal(422, "type is required.")
        self.record("http", device_id, await request.text())
        return web.json_response({"accepted": True}, status=201)

    async def poll(self, request):
        device_id = await self.registry.authenticate(await json_object(request))
        return web.json_response({"messages": self.mailboxes[device_id].drain()})

    async def queue_hook(self, request):
        """{"device_id", "messages": [message, ...]}: each message (any JSON value, normally
        {"type", "payload", "req_id"}) is delivered as it stands, in order."""
        payload = await json_object(request)
        device_id = payload.get("device_id")
        messages = payload.get("messages")
        if not isinstance(device_id, str) or not isinstance(messages, list):
            raise refusal(400, "give device_id and a list of messages")
        return web.json_response({"waiting": self.post(device_id, messages)})

    async def sent_hook(self, request):
        """What devices sent, oldest first; ?device_id= keeps one device's."""
        device_id = request.query.get("device_id")
        chosen = [s for s in self.sent if device_id is None or s["device_id"] == device_id]
        return web.json_response({"sent": chosen})

    async def sockets_hook(self, request):
        """Every WebSocket accepted since the last reset, oldest first."""
        return web.json_response({"sockets": [s.describe() for s in self.sockets]})

    async def drop_hook(self, request):
        """{"device_id"?, "abort"?}: closes the open WebSockets (of one device), with a close
        frame, or with "abort": true by cutting the connection without one."""
        payload = await json_object(request)
        device_id = payload.get("device_id")
        dropped = await self.drop_sockets(
            lambda socket: device_id is None or socket.device_id == device_id,
            abort=payload.get("abort") is True)
        return web.json_response({"dropped": dropped})

    async def drop_sockets(self, chosen, abort):
        open_ones = [s for s in self.sockets if not s.ws.closed and chosen(s)]
        for socket in open_ones:
            if abort:
                socket.transport.abort()
            else:
                socket.goodbye = 1001
                await socket.ws.close(code=socket.goodbye)
        return len(open_ones)

    async def pings_hook(self, request):
        """{"answer": false} stops the pongs (the pings are still counted); true resumes them."""
        payload = await json_object(request)
        if not isinstance(payload.get("answer"), bool):
            raise refusal(400, "answer must be true or false")
        self.answer_pings = payload["answer"]
        return web.json_response({"answer": self.answer_pings})
