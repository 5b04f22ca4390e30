#!/usr/bin/python3
"""A fleet of devices on the service's signalling from one process, and a bare relay to hold it
against.

service ORIGIN PID COUNT
    Registers COUNT devices through the test hooks, signs a browser in as the owner of one of
    them, and runs the fleet (below) against the service, whose process is PID.
reference ORIGIN PID COUNT
    The same fleet and browser against the relay below.
relay PORT_FILE
    The reference: device and browser WebSockets, each browser frame passed as it stands to the
    socket of the device its query names; no store, no checks. It answers the sync with
    {"ok": true}, so that the fleet does the same work against both. It listens on a free
    loopback port and writes it to PORT_FILE.

The fleet: COUNT devices each hold /ws/signal/device and beat every 30 s as the agent does, a
WebSocket ping and a POST of /api/device/sync on a connection of its own (the agent keeps none
for it), the beats spread evenly over the period. After one full period, for 60 s, PID's
resident size and processor use are read from /proc while the browser sends 200 offers, 10 a
second, to one device; an offer's latency runs from the browser's send to that device's socket
receiving it. Both ends live in this process, which shares the machine's cores with PID: its
own processor use is printed, as what bounds the latency figures.

Prints "rss_kib growth_kib cpu_percent p50_ms p99_ms max_ms load_cpu_percent syncs_per_second" and
then "connected lost_offers failed_syncs lost_sockets" (runs that failed), progress on stderr.
"""
import asyncio
import gc
import json
import math
import os
import secrets
import socket
import sys
import time

from aiohttp import ClientError, ClientSession, ClientTimeout, TCPConnector, WSMsgType, web

from stream_load import cpu_seconds, status_field

PERIOD = 30.0             # the agent's ping and heartbeat interval
WINDOW = 60.0             # seconds of measurement, after one full period
OFFERS = 200
OFFER_GAP = 0.1
CONNECTING_AT_ONCE = 64   # below the listener's backlog of 128, so no handshake waits on a SYN retry
SYNCS_IN_FLIGHT = 1000    # beyond this the beats wait: a service that cannot keep up shows as lag
REQUEST_TIMEOUT = ClientTimeout(total=30)
DELIVERY_GRACE = 10.0     # seconds an offer may take before it counts as lost
PONG_GRACE = 10.0
LAN_IPS = ["http://192.168.1.23:5000"]
# A data-channel offer as Chromium writes it before its candidates; the session version (the
# "o=" line) carries the offer's number.
OFFER_SDP = (
    "v=0\r\no=- {seq} 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Xq3v\r\na=ice-pwd:lW1sXb8Qk0f3Zr6yT2nV9cPa\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 3F:A1:9C:22:5B:7E:D4:10:8A:6F:E2:31:C9:04:BB:57:1D:E8:62:AF:"
    "90:3C:45:D7:0E:B6:28:F1:73:9A:C5:4E\r\na=setup:actpass\r\na=mid:0\r\n"
    "a=sctp-port:5000\r\na=max-message-size:262144\r\n")


def note(text):
    print(text, file=sys.stderr, flush=True)


def die(message):
    sys.exit(f"service_load: {message}")


def nearest_rank(values, fraction):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(len(ordered) * fraction) - 1)]


def ws_url(origin, path):
    return "ws" + origin.removeprefix("http") + path


class Device:
    def __init__(self, number):
        self.id = f"pc-{number:012X}"
        self.secret = secrets.token_hex(32)
        self.ws = None
        self.pinged_at = 0.0
        self.ponged_at = 0.0
        self.open = False

    def credentials(self):
        return {"device_id": self.id, "device_secret": self.secret}


class Fleet:
    def __init__(self, origin, count):
        self.origin = origin
        self.devices = [Device(n) for n in range(count)]
        self.target = self.devices[count // 2]
        # The sockets stay out of any pool; each sync opens and closes a connection, as the agent.
        self.sockets = ClientSession(connector=TCPConnector(limit=0), timeout=REQUEST_TIMEOUT)
        self.syncs = ClientSession(connector=TCPConnector(limit=0, force_close=True), timeout=REQUEST_TIMEOUT)
        self.sync_slots = asyncio.Semaphore(SYNCS_IN_FLIGHT)
        self.synced = 0
        self.failed_syncs = 0
        self.first_error = None
        self.arrivals = {}
        self.tasks = set()

    async def close(self):
        for task in self.tasks:
            task.cancel()
        await self.sockets.close()
        await self.syncs.close()

    def failure(self, what):
        self.first_error = self.first_error or what

    def spawn(self, coroutine):
        task = asyncio.create_task(coroutine)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def each(self, action, items):
        """action(item) for every item, CONNECTING_AT_ONCE at a time; how many succeeded."""
        queue = list(reversed(items))
        done = 0

        async def worker():
            nonlocal done
            while queue:
                succeeded = await action(queue.pop())  # read done only after the wait
                done += succeeded
        await asyncio.gather(*(worker() for _ in range(CONNECTING_AT_ONCE)))
        return done

    async def register(self):
        async def one(device):
            async with self.sockets.post(self.origin + "/__test__/devices", json=device.credentials()) as reply:
                if reply.status != 200:
                    die(f"registering {device.id} answered {reply.status}: {await reply.text()}")
            return 1
        start = time.monotonic()
        await self.each(one, self.devices)
        note(f"  registered {len(self.devices)} devices through the test hook in {time.monotonic() - start:.1f} s")

    async def connect(self):
        async def one(device):
            try:
                device.ws = await self.sockets.ws_connect(
                    ws_url(self.origin, "/ws/signal/device"), params=device.credentials(), autoping=False)
            except Exception as error:  # noqa: BLE001 - any failure to connect is the figure
                self.failure(f"{device.id} could not connect: {error!r}")
                return 0
            device.open = True
            self.spawn(self.read(device))
            return 1
        start = time.monotonic()
        connected = await self.each(one, self.devices)
        note(f"  {connected} of {len(self.devices)} devices connected in {time.monotonic() - start:.1f} s")
        return connected

    async def read(self, device):
        async for frame in device.ws:
            if frame.type == WSMsgType.PONG:
                device.ponged_at = time.monotonic()
            elif frame.type == WSMsgType.PING:
                await device.ws.pong(frame.data)
            elif frame.type == WSMsgType.TEXT and device is self.target:
                self.arrived(frame.data)
        device.open = False

    def arrived(self, text):
        at = time.perf_counter()
        message = json.loads(text)
        if message.get("type") == "webrtc_offer":
            self.arrivals[int(message["payload"]["sdp"].split()[2])] = at

    async def beat(self, device):
        try:
            device.pinged_at = time.monotonic()
            await device.ws.ping()
        except ConnectionError:
            pass  # the socket's reader sees it close
        async with self.sync_slots:
            body = {**device.credentials(), "lan_ips": LAN_IPS}
            try:
                async with self.syncs.post(self.origin + "/api/device/sync", json=body) as reply:
                    await reply.read()
                    ok = reply.status == 200
                    what = f"sync answered {reply.status}"
            except Exception as error:  # noqa: BLE001 - counted, the run goes on
                ok, what = False, f"sync failed: {error!r}"
        self.synced += ok
        self.failed_syncs += not ok
        if not ok:
            self.failure(what)

    async def beat_forever(self):
        loop = asyncio.get_running_loop()
        start = loop.time()
        slot = PERIOD / len(self.devices)
        beat = 0
        while True:
            delay = start + beat * slot - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            device = self.devices[beat % len(self.devices)]
            beat += 1
            if device.open:
                self.spawn(self.beat(device))

    def lost_sockets(self):
        """Sockets closed under the fleet, or whose last ping went unanswered."""
        stale = time.monotonic() - PONG_GRACE
        return sum(1 for d in self.devices if d.ws and (not d.open or d.ponged_at < d.pinged_at < stale))


class Browser:
    """A signed-in browser's signalling socket, offering to the fleet's target device."""

    def __init__(self, ws, req_id):
        self.ws = ws
        self.req_id = req_id
        self.sent = {}
        self.refusals = []
        self.reader = None

    @classmethod
    async def open(cls, session, origin, device_id, headers):
        ws = await session.ws_connect(ws_url(origin, "/ws/signal/browser"), params={"device_id": device_id},
                                      headers={"Origin": origin, **headers})
        first = await ws.receive_json(timeout=10)
        if first.get("type") != "session" or not first.get("req_id"):
            die(f"the browser socket began with {first}")
        browser = cls(ws, first["req_id"])
        browser.reader = asyncio.create_task(browser.read())
        return browser

    async def read(self):
        async for frame in self.ws:
            if frame.type == WSMsgType.TEXT:
                self.refusals.append(frame.data)

    async def offer(self):
        loop = asyncio.get_running_loop()
        start = loop.time()
        for seq in range(OFFERS):
            delay = start + seq * OFFER_GAP - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            frame = json.dumps({"type": "webrtc_offer", "req_id": self.req_id,
                                "payload": {"sdp": OFFER_SDP.format(seq=seq), "type": "offer"}})
            self.sent[seq] = time.perf_counter()
            await self.ws.send_str(frame)


async def signed_in_browser(fleet):
    async with fleet.sockets.get(fleet.origin + "/__test__/signin", params={
            "email": "bench@corvia.test", "name": "Bench", "device_id": fleet.target.id, "role": "owner"}) as reply:
        if reply.status != 200:
            die(f"signing in answered {reply.status}: {await reply.text()}")
        cookie = (await reply.json())["cookie"]
    return await Browser.open(fleet.sockets, fleet.origin, fleet.target.id, {"Cookie": f"corvia_session={cookie}"})


def reading(pid, fleet):
    """(PID's CPU seconds, ours, PID's resident KiB, syncs answered, when)."""
    return cpu_seconds(pid), cpu_seconds("self"), status_field(pid, "VmRSS"), fleet.synced, time.monotonic()


async def measure(fleet, browser, pid):
    """The figures of one window of steady state, offers sent at its start."""
    fleet.spawn(fleet.beat_forever())
    note(f"  beating for one period ({PERIOD:.0f} s), then measuring for {WINDOW:.0f} s")
    await asyncio.sleep(PERIOD)
    cpu0, own0, rss0, synced0, t0 = reading(pid, fleet)
    offers = asyncio.create_task(browser.offer())
    await asyncio.sleep(WINDOW)
    cpu1, own1, rss1, synced1, t1 = reading(pid, fleet)
    await offers
    deadline = time.monotonic() + DELIVERY_GRACE
    while len(fleet.arrivals) < OFFERS and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    latencies = [(fleet.arrivals[seq] - sent) * 1e3 for seq, sent in browser.sent.items() if seq in fleet.arrivals]
    if not latencies:
        die(f"no offer reached the device (the browser socket got {browser.refusals[:3]})")
    wall = t1 - t0
    print(f"{rss1} {rss1 - rss0} {(cpu1 - cpu0) / wall * 100:.2f} {nearest_rank(latencies, 0.5):.3f} "
          f"{nearest_rank(latencies, 0.99):.3f} {max(latencies):.3f} {(own1 - own0) / wall * 100:.2f} "
          f"{(synced1 - synced0) / wall:.1f}")
    lost = OFFERS - len(latencies)
    if lost:
        note(f"  {lost} offers never reached the device; the browser socket got {browser.refusals[:3]}")
    return lost


async def run_fleet(origin, pid, count, registered):
    fleet = Fleet(origin, count)
    try:
        if registered:
            await fleet.register()
        connected = await fleet.connect()
        # The fleet's sockets live to the end: full collections that walk them all would stall
        # the load process by a second at a time, and its stalls would show as offer latency.
        gc.freeze()
        browser = await signed_in_browser(fleet) if registered else await Browser.open(
            fleet.sockets, origin, fleet.target.id, {})
        lost = await measure(fleet, browser, pid)
        lost_sockets = fleet.lost_sockets()
        print(f"{connected} {lost} {fleet.failed_syncs} {lost_sockets}", flush=True)
        if fleet.first_error:
            note(f"  first failure: {fleet.first_error}")
    finally:
        await fleet.close()


def relay_app():
    devices = {}

    async def device_socket(request):
        device_id = request.query.get("device_id", "")
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        devices[device_id] = ws
        async for _ in ws:
            pass
        if devices.get(device_id) is ws:
            del devices[device_id]
        return ws

    async def browser_socket(request):
        device_id = request.query.get("device_id", "")
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        await ws.send_json({"type": "session", "req_id": secrets.token_hex(16)})
        async for frame in ws:
            device = devices.get(device_id)
            if frame.type == WSMsgType.TEXT and device is not None:
                await device.send_str(frame.data)
        return ws

    async def sync(request):
        return web.json_response({"ok": True})

    app = web.Application()
    app.add_routes([web.get("/ws/signal/device", device_socket), web.get("/ws/signal/browser", browser_socket),
                    web.post("/api/device/sync", sync)])
    return app


def relay(port_file):
    sock = socket.create_server(("127.0.0.1", 0), backlog=128)
    partial = port_file + ".partial"
    with open(partial, "w") as out:
        out.write(str(sock.getsockname()[1]))
    os.replace(partial, port_file)
    web.run_app(relay_app(), sock=sock, print=None, access_log=None)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "relay":
        relay(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] in ("service", "reference"):
        origin, pid, count = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        try:
            asyncio.run(run_fleet(origin, pid, count, registered=sys.argv[1] == "service"))
        except (ClientError, asyncio.TimeoutError) as error:
            die(f"the {sys.argv[1]} stopped answering: {error!r}")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
