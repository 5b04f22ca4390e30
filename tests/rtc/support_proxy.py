"""The agent's data-channel HTTP proxy seen from the remote browser, for tests with aiortc against
the real agent: a remote session with its connections and channels, the request messages, the
agent's replies put together per request id, a scriptable upstream that records what reaches it,
and the launcher as the real upstream."""

import asyncio
import collections
import json
import logging
import os
import pathlib
import random
import sys
import threading
import uuid

import pytest
from aiohttp import web
from aiortc import RTCConfiguration, RTCPeerConnection

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "integration"))

import support_aiortc  # noqa: E402,F401  (the namespace address for aiortc)
from conftest import LAUNCHER, Launcher  # noqa: E402
from support_agent import AGENT, DEVICE_ID, RunningAgent  # noqa: E402
from support_aiortc import AGENT_ICE_HOSTS, offer_to_agent, until  # noqa: E402
from support_peer import needs_netns  # noqa: E402

MiB = 1024 * 1024
FRAME_PAYLOAD = 32768      # body bytes per response frame
UPLOAD_FRAME = 61440       # body bytes per request frame, as the browser interface sends them
EARLY_LIMIT = 4194304      # body bytes held for a request whose head has not arrived
STRIPE_MIN = 16 * MiB      # smallest declared length that is striped
SEND_LIMIT = 2 * MiB       # our channel's buffered amount above which sending waits
FLUSH_WAIT = 90            # seconds for what the agent queued on a channel to arrive

needs_agent = [needs_netns, pytest.mark.skipif(not AGENT, reason="CORVIA_AGENT is not set")]
needs_launcher = pytest.mark.skipif(not LAUNCHER, reason="CORVIA_LAUNCHER is not set")


def new_id():
    return str(uuid.uuid4())


def short(request_id):
    """A request id as the agent's log lines show it."""
    return request_id[:8]


# A prime period, so that a piece placed at the wrong offset never matches.
_PERIOD = 1_000_003
_TWICE = random.Random(3).randbytes(_PERIOD) * 2


def pattern(start, count):
    """Bytes [start, start + count) of an endless deterministic body."""
    out = bytearray()
    while count > 0:
        at, take = start % _PERIOD, min(count, _PERIOD)
        out += _TWICE[at:at + take]
        start, count = start + take, count - take
    return bytes(out)


# --- the fake upstream ----------------------------------------------------------------------

class Exchange:
    """One request as the fake upstream saw it. `outcome` is set when its handler ends:
    "complete", or "broken" when the connection ended first."""

    def __init__(self, request):
        self.method = request.method
        self.target = request.path_qs
        self.headers = [(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers]
        self.body = bytearray()
        self.sent = 0
        self.outcome = None

    def values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def names(self):
        return [k for k, _ in self.headers]

    @property
    def chunked(self):
        return self.values("Transfer-Encoding") == ["chunked"]

    def __repr__(self):
        return f"Exchange({self.method} {self.target}, body={len(self.body)}, sent={self.sent}, {self.outcome})"


# Response headers of "/headers": what the proxy must hold back, and what it must pass.
HELD_BACK = [("Content-Security-Policy", "sandbox"), ("x-frame-options", "DENY"),
             ("STRICT-TRANSPORT-SECURITY", "max-age=1"), ("X-Content-Type-Options", "nosniff"),
             ("referrer-policy", "no-referrer")]
PASSED = [("Set-Cookie", "first=1"), ("Set-Cookie", "second=2"), ("x-kept", "yes"), ("X-Empty", "")]


class FakeUpstream:
    """A local web application on 127.0.0.1 with its own event loop thread. Routes (first path
    segment): echo (records the body, answers {"n": length}), bytes?n=&status=&chunked=1,
    endless?cl= (a body that goes on until the reader leaves, or up to cl), headers, location?to=,
    redirect?status=&to=, final, truncated (Content-Length 1000, closes after 600 bytes), stalled
    (two frames' worth of body, then nothing until the reader leaves), gate (answers once the gate
    is open), trickle (reads the body at about 1 MB/s, answers {"n": length})."""

    def __init__(self):
        # A reader that leaves mid-body is a case under test, not an error worth a traceback.
        logging.getLogger("aiohttp.server").setLevel(logging.CRITICAL)
        self.exchanges = []
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.runner, self.port = asyncio.run_coroutine_threadsafe(self._serve(), self.loop).result(timeout=30)
        self.url = f"http://127.0.0.1:{self.port}"

    async def _serve(self):
        self.gate = asyncio.Event()
        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", self._handle)
        runner = web.AppRunner(app, handle_signals=False, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        return runner, site._server.sockets[0].getsockname()[1]

    def close(self):
        asyncio.run_coroutine_threadsafe(self.runner.cleanup(), self.loop).result(timeout=30)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=30)

    def set_gate(self, open_):
        self.loop.call_soon_threadsafe(self.gate.set if open_ else self.gate.clear)

    def open_connections(self):
        return len(self.runner.server.connections)

    def to(self, target):
        """The exchanges whose target begins with `target`."""
        return [e for e in list(self.exchanges) if e.target.startswith(target)]

    async def _handle(self, request):
        exchange = Exchange(request)
        self.exchanges.append(exchange)
        route = getattr(self, "_" + request.path.strip("/").split("/")[0], None)
        try:
            response = await route(request, exchange) if route else web.Response(status=404)
            exchange.outcome = "complete"
            return response
        except BaseException:
            exchange.outcome = "broken"
            raise

    @staticmethod
    async def _read(request, exchange):
        while chunk := await request.content.readany():
            exchange.body += chunk

    async def _echo(self, request, exchange):
        await self._read(request, exchange)
        return web.json_response({"n": len(exchange.body)})

    async def _trickle(self, request, exchange):
        """Reads the body far slower than a data channel delivers it, as a slow disk would."""
        while chunk := await request.content.read(65536):
            exchange.body += chunk
            await asyncio.sleep(0.05)
        return web.json_response({"n": len(exchange.body)})

    async def _final(self, request, exchange):
        await self._read(request, exchange)
        return web.Response(text="final page")

    async def _redirect(self, request, exchange):
        await self._read(request, exchange)
        return web.Response(status=int(request.query["status"]), headers={"Location": request.query["to"]})

    async def _gate(self, request, exchange):
        await self.gate.wait()
        return web.Response(text="through")

    async def _location(self, request, exchange):
        return web.Response(text="here", headers={"Location": request.query["to"]})

    async def _bytes(self, request, exchange):
        body = pattern(0, int(request.query["n"]))
        status = int(request.query.get("status", 200))
        if request.query.get("chunked") != "1":
            exchange.sent = len(body)
            return web.Response(status=status, body=body, content_type="application/octet-stream")
        response = web.StreamResponse(status=status)
        response.enable_chunked_encoding()
        await response.prepare(request)
        await self._write(response, exchange, len(body))
        return response

    async def _endless(self, request, exchange):
        response = web.StreamResponse()
        limit = int(request.query["cl"]) if "cl" in request.query else None
        if limit is None:
            response.enable_chunked_encoding()
        else:
            response.content_length = limit
        await response.prepare(request)
        await self._write(response, exchange, limit)
        return response

    @staticmethod
    async def _write(response, exchange, limit):
        while limit is None or exchange.sent < limit:
            piece = pattern(exchange.sent, 65536 if limit is None else min(65536, limit - exchange.sent))
            await response.write(piece)
            exchange.sent += len(piece)
        await response.write_eof()

    async def _stalled(self, request, exchange):
        response = web.StreamResponse()
        response.enable_chunked_encoding()
        await response.prepare(request)
        await response.write(pattern(0, 65536))
        exchange.sent = 65536
        # aiohttp lets a handler that is not writing or reading outlive its connection.
        while request.transport is not None and not request.transport.is_closing():
            await asyncio.sleep(0.02)
        raise ConnectionResetError("the reader left")

    async def _headers(self, request, exchange):
        response = web.StreamResponse()
        for name, value in HELD_BACK + PASSED:
            response.headers.add(name, value)
        response.enable_chunked_encoding()
        await response.prepare(request)
        await response.write(b"headers")
        return response

    async def _truncated(self, request, exchange):
        response = web.StreamResponse(headers={"Content-Length": "1000"})
        await response.prepare(request)
        await response.write(b"t" * 600)
        exchange.sent = 600
        request.transport.close()
        return response


@pytest.fixture
def upstream():
    server = FakeUpstream()
    yield server
    server.close()


# --- the launcher as the upstream -----------------------------------------------------------

@pytest.fixture(scope="module")
def launcher(tmp_path_factory):
    """The real launcher serving a fresh folder, with sharing turned off so that it starts no
    agent of its own; `url` is what the agent's FLASK_URL must be."""
    base = tmp_path_factory.mktemp("launcher")
    root = base / "share"
    root.mkdir()
    served = Launcher(base, folder=root)
    (served.appdir / "paused").write_text("1")
    try:
        served.start()
        served.root = root
        served.url = f"http://127.0.0.1:{served.port}"
        yield served
        assert served.stop() == 0, served.diagnostics()
    finally:
        served.kill()


# --- the agent ------------------------------------------------------------------------------

def with_agent(tmp_path, service, upstream_url, scenario, **env):
    """Runs `scenario(agent)` with the real agent connected to the devservice and `upstream_url`
    as its local web application; the agent must then stop cleanly on SIGTERM."""
    agent = RunningAgent(tmp_path, service.origin, flask_url=upstream_url, extra_env={**AGENT_ICE_HOSTS, **env})
    try:
        agent.wait_for("[WS] Connected!")
        asyncio.run(scenario(agent))
    finally:
        agent.stop()


async def wait_log(agent, text, count=1, timeout=30):
    await asyncio.to_thread(agent.wait_for, text, count, timeout)


def logged(agent, *parts):
    """The agent's log lines that hold every one of `parts`."""
    return [line for line in agent.log().splitlines() if all(part in line for part in parts)]


def assert_full_frames(sizes, what):
    """Every frame of a body but the last carries a whole piece."""
    short = [size for size in sizes[:-1] if size != FRAME_PAYLOAD]
    assert not short, f"{what}: {len(short)} of {len(sizes)} frames short of {FRAME_PAYLOAD} bytes, such as {short[:4]}"


def process_counts(pid):
    return {"threads": len(os.listdir(f"/proc/{pid}/task")), "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def descriptors(pid):
    """What each open descriptor of the process refers to ("socket:[inode]", "pipe:[inode]", a path)."""
    targets = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    return targets


def tcp_states(inodes):
    """The TCP state and ports of the sockets among `inodes`, from /proc/net/tcp."""
    states = {"01": "ESTABLISHED", "06": "TIME_WAIT", "08": "CLOSE_WAIT", "0A": "LISTEN"}
    found = []
    for line in pathlib.Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[9] in inodes:
            found.append((int(fields[1].split(":")[1], 16), int(fields[2].split(":")[1], 16),
                          states.get(fields[3], fields[3])))
    return found


# --- the agent's replies --------------------------------------------------------------------

class Reply:
    """Everything the agent sent for one request id, with the label of the channel it came on."""

    def __init__(self, request_id):
        self.id = request_id
        self.starts = []     # (label, message)
        self.frames = []     # (label, payload) of an ordinary response
        self.pieces = []     # (label, offset, payload) of a striped one
        self.end = None      # (label, message)
        self.chan_ends = []  # (label, message)
        self.strays = []     # frames that came on a channel before its start message
        self.striped_on = set()

    @property
    def start(self):
        return self.starts[0][1]

    @property
    def status(self):
        return self.start["status"]

    @property
    def headers(self):
        return self.start["headers"]

    @property
    def done(self):
        if self.striped_on:
            return len(self.chan_ends) == self.start["dl_stripe"]["channels"]
        return self.end is not None

    @property
    def body(self):
        if self.striped_on:
            out = bytearray()
            for _, offset, payload in sorted(self.pieces, key=lambda p: p[1]):
                assert offset == len(out), f"piece at {offset}, {len(out)} bytes before it"
                out += payload
            return bytes(out)
        return b"".join(payload for _, payload in self.frames)

    def json(self):
        return json.loads(self.body)

    def labels(self):
        """The labels of the channels that carried the start, frames and end."""
        return {label for label, *_ in self.starts + self.frames + self.pieces
                + ([self.end] if self.end else []) + self.chan_ends}

    def take(self, label, message):
        kind = message["type"]
        if kind == "http_stream_start":
            self.starts.append((label, message))
            if "dl_stripe" in message:
                self.striped_on.add(label)
        elif kind == "http_stream_end":
            self.end = (label, message)
        else:
            self.chan_ends.append((label, message))

    def take_frame(self, label, data):
        if label in self.striped_on:
            self.pieces.append((label, int.from_bytes(data[16:24], "little"), data[24:]))
        elif self.starts:
            self.frames.append((label, data[16:]))
        else:
            self.strays.append((label, data))

    def __repr__(self):
        return (f"Reply({self.id}, starts={self.starts}, frames={len(self.frames)}, pieces={len(self.pieces)}, "
                f"end={self.end}, chan_ends={self.chan_ends}, strays={len(self.strays)})")


REPLY_TYPES = {"http_stream_start", "http_stream_end", "dl_chan_end"}


class RemoteSession:
    """One remote browser's session with the agent through aiortc: the primary connection with
    the control channel "corvos" and "corvos_data", and on demand the auxiliary connections
    (channels "corvos_d2".."corvos_d4") and the upgrade connection ("corvos_up"). Every reply
    message lands in `replies` by request id; other texts in `texts` by label."""

    def __init__(self, service, session_id="s1", email="ann@example.com", name="Ann"):
        self.service, self.id = service, session_id
        self.sender = {"email": email, "name": name}
        self.pcs = {}
        self.channels = {}
        self.replies = collections.defaultdict(lambda: None)
        self.texts = collections.defaultdict(list)
        self.closed = set()

    async def __aenter__(self):
        await self.open()
        return self

    async def __aexit__(self, *exc):
        await self.close()

    def reply(self, request_id):
        if self.replies[request_id] is None:
            self.replies[request_id] = Reply(request_id)
        return self.replies[request_id]

    def _on_message(self, label, message):
        if isinstance(message, bytes):
            if len(message) >= 16:
                self.reply(str(uuid.UUID(bytes=message[:16]))).take_frame(label, message)
            return
        parsed = json.loads(message) if message.startswith("{") else None
        if parsed and parsed.get("type") in REPLY_TYPES:
            self.reply(parsed["requestId"]).take(label, parsed)
        else:
            self.texts[label].append(message)

    def _connection(self, name, labels):
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        for label in labels:
            channel = pc.createDataChannel(label)
            channel.on("message", lambda message, label=label: self._on_message(label, message))
            channel.on("close", lambda label=label: self.closed.add(label))
            self.channels[label] = channel
        self.pcs[name] = pc
        return pc

    async def _connect(self, name, labels, suffix, offer_type, answer_type):
        pc = self._connection(name, labels)
        await offer_to_agent(self.service, DEVICE_ID, pc, offer_type, self.id + suffix, answer_type, self.sender)
        await until(lambda: all(self.channels[label].readyState == "open" for label in labels),
                    f"{labels} to open", timeout=30)

    async def open(self):
        await self._connect("primary", ["corvos", "corvos_data"], "", "webrtc_offer", "webrtc_answer")

    async def open_aux(self, number):
        await self._connect(f"d{number}", [f"corvos_d{number}"], f"::d{number}", f"webrtc_offer{number}",
                            f"webrtc_answer{number}")

    async def open_up(self):
        await self._connect("up", ["corvos_up"], "::up", "webrtc_offer_up", "webrtc_answer_up")

    async def close(self):
        for pc in self.pcs.values():
            await pc.close()

    # -- request messages --

    def send(self, label, data):
        self.channels[label].send(data)

    def send_json(self, label, message):
        self.send(label, json.dumps(message))

    def head(self, label, request_id, url, method="GET", headers=None, **extra):
        self.send_json(label, {"type": "http_request_stream_start", "requestId": request_id, "method": method,
                               "url": url, "headers": headers or {}, **extra})

    def frame(self, label, request_id, payload):
        self.send(label, uuid.UUID(request_id).bytes + payload)

    async def frames(self, label, request_id, body, size=UPLOAD_FRAME):
        """`body` as frames, paced by our channel's buffered amount as the browser interface does."""
        channel = self.channels[label]
        for at in range(0, len(body), size):
            if channel.bufferedAmount > SEND_LIMIT:
                await until(lambda: channel.bufferedAmount <= SEND_LIMIT, f"{label} to drain", timeout=60)
            self.frame(label, request_id, body[at:at + size])

    def end(self, label, request_id):
        self.send_json(label, {"type": "http_request_stream_end", "requestId": request_id})

    def cancel(self, label, request_id):
        self.send_json(label, {"type": "http_cancel_request", "requestId": request_id})

    def fragments(self, label, text, order, total, msg_id=None):
        """`text` cut into `total` "chunk" fragments, sent in the index order given."""
        msg_id = msg_id or new_id()
        size = -(-len(text) // total)
        for index in order:
            self.send_json(label, {"type": "chunk", "msg_id": msg_id, "index": index, "total": total,
                                   "data": text[index * size:(index + 1) * size]})

    async def answer(self, request_id, timeout=60):
        """The complete reply to `request_id`."""
        await until(lambda: self.replies[request_id] is not None and self.replies[request_id].done,
                    f"the reply to {request_id}", timeout=timeout)
        return self.replies[request_id]

    async def fetch(self, url, method="GET", body=b"", headers=None, piped=False, head_on="corvos",
                    data_on="corvos_data", timeout=60, **extra):
        """One request as the browser interface sends it: the head on the control channel, the
        body frames and the end on the data channel; returns the complete reply."""
        request_id = new_id()
        if piped:
            headers = {**(headers or {}), "X-Stream-Upload": "true"}
        self.head(head_on, request_id, url, method, headers, **extra)
        await self.frames(data_on, request_id, body)
        self.end(data_on, request_id)
        return await self.answer(request_id, timeout)

    async def flushed(self, label):
        """Returns once everything the agent sent on `label` before our ping has arrived. That may
        be the 16 MiB the agent queues towards a browser, which aiortc takes slowly on a loaded
        machine, hence the wait."""
        ping = new_id()
        self.send_json(label, {"type": "ping", "req_id": ping})
        await until(lambda: any(json.loads(t).get("req_id") == ping for t in self.texts[label] if t.startswith("{")),
                    f"the pong on {label}", timeout=FLUSH_WAIT)

    async def sessions(self, query=""):
        reply = await self.fetch("/api/system/sessions" + query)
        return reply.status, reply.json()

    async def connected_as(self, conn_type):
        """Waits until the agent lists this session with its connection type."""
        async def current():
            _, listing = await self.sessions()
            return {s["id"]: s["conn_type"] for s in listing["sessions"]}.get(self.id)
        for _ in range(150):
            if await current() == conn_type:
                return
            await asyncio.sleep(0.1)
        raise AssertionError(f"session {self.id} never listed as {conn_type}")
