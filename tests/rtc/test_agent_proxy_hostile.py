"""The agent's proxy against a hostile remote browser: what it makes the agent hold stays within the
session's memory budget and goes when the session does; a flood of requests raises the thread
count only to the runner's bound; an upload the upstream never reads leaves its connection
answering; and no spelling of a header passes for the agent's identity headers."""

import asyncio
import os
import re

import pytest

from support_proxy import MiB, RemoteSession, needs_agent, new_id, pattern, upstream, with_agent  # noqa: F401
from support_agent import devservice, service  # noqa: F401
from support_aiortc import until
from support_peer import wait_until

pytestmark = needs_agent

BUDGET = 64 * MiB          # what one session may make the agent hold
SLACK = 24 * MiB           # allocator and library overheads around it
ATTACK = 100 * MiB         # what each attack sends: well past the budget
MESSAGE = 240 * 1024       # under the agent's maximum message size


def status_kib(pid, field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def long_id(n):
    """A request id as long as a message allows, unique by `n`."""
    return f"{n:08d}" + "i" * (MESSAGE - 8)


async def buffered_uploads_that_never_end(session):
    body = b"u" * (4 * MiB)
    for _ in range(ATTACK // len(body)):
        request_id = new_id()
        session.head("corvos", request_id, "/echo", method="POST")
        await session.frames("corvos_data", request_id, body)


async def fragments_one_short(session):
    # 40 messages of 11 fragments, 10 of them sent: none is ever complete.
    for n in range(ATTACK // (10 * MESSAGE)):
        msg_id = new_id()
        for index in range(10):
            await paced(session, "corvos")
            session.send_json("corvos", {"type": "chunk", "msg_id": msg_id, "index": index, "total": 11,
                                         "data": "f" * MESSAGE})


async def ends_with_long_ids(session):
    for n in range(ATTACK // MESSAGE):
        await paced(session, "corvos")
        session.end("corvos", long_id(n))


async def stripe_offers_with_long_ids(session):
    for n in range(ATTACK // MESSAGE):
        await paced(session, "corvos")
        session.head("corvos", long_id(n), "/bytes?n=10", dl_stripe={"v": 1, "channels": 4})
        session.end("corvos", long_id(n))


async def paced(session, label):
    channel = session.channels[label]
    if channel.bufferedAmount > 2 * MiB:
        await until(lambda: channel.bufferedAmount <= 2 * MiB, f"{label} to drain", timeout=60)


ATTACKS = [buffered_uploads_that_never_end, fragments_one_short, ends_with_long_ids, stripe_offers_with_long_ids]


# A sanitizer's allocator keeps freed memory aside and adds shadow memory of its own: the agent's
# resident size then says nothing about its budgets, which the unit tests check there.
@pytest.mark.skipif(bool(os.environ.get("CORVIA_SANITIZE")), reason="resident size under a sanitizer")
@pytest.mark.parametrize("attack", ATTACKS, ids=[a.__name__ for a in ATTACKS])
def test_what_a_browser_makes_the_agent_hold_stays_in_the_budget(tmp_path, service, upstream, attack):  # noqa: F811
    async def scenario(agent):
        pid = agent.process.pid
        async with RemoteSession(service) as session:
            assert (await session.fetch("/bytes?n=100000")).status == 200
            baseline = status_kib(pid, "VmRSS") * 1024
            await attack(session)
            await session.flushed("corvos")
            await session.flushed("corvos_data")
            grown = status_kib(pid, "VmHWM") * 1024 - baseline
            assert grown < BUDGET + SLACK, f"{attack.__name__}: the agent grew by {grown // MiB} MiB"
            # Still serving, and to this same session.
            assert (await session.fetch("/bytes?n=1000")).status == 200
            session.send_json("corvos", {"type": "bye"})
            await asyncio.to_thread(agent.wait_for, "closing session gracefully")

        def back():
            return status_kib(pid, "VmRSS") * 1024 <= baseline + SLACK or None
        try:
            await asyncio.to_thread(wait_until, back, "the agent's memory to return", 30)
        except AssertionError:
            raise AssertionError(f"{attack.__name__}: {(status_kib(pid, 'VmRSS') * 1024 - baseline) // MiB} MiB "
                                 "still held after the session ended") from None

    with_agent(tmp_path, service, upstream.url, scenario)


def test_a_flood_of_requests_raises_the_thread_count_only_to_the_runners_bound(tmp_path, service, upstream):  # noqa: F811
    FLOOD = 600

    async def scenario(agent):
        pid = agent.process.pid
        async with RemoteSession(service) as session:
            assert (await session.fetch("/bytes?n=10")).status == 200
            before = status_kib(pid, "Threads")
            upstream.set_gate(False)
            ids = [new_id() for _ in range(FLOOD)]
            for request_id in ids:
                session.head("corvos", request_id, f"/gate?id={request_id}")
                session.end("corvos", request_id)
            for _ in range(FLOOD):
                session.send_json("corvos", {"type": "switch_data_dc"})
            await session.flushed("corvos")
            # The session's executions are held at the gate; every other request was refused.
            await until(lambda: sum(session.replies[i] is not None and session.replies[i].done for i in ids)
                        + sum(e.outcome is None for e in upstream.to("/gate")) == FLOOD,
                        "every request held or answered", timeout=60)
            peak = status_kib(pid, "Threads")
            held = sum(e.outcome is None for e in upstream.to("/gate"))
            upstream.set_gate(True)
            statuses = {(await session.answer(i)).status for i in ids}
        assert held <= 32, f"{held} requests of one session ran at once"
        assert statuses <= {200, 503}, statuses
        # The held executions, and a few background workers for the switches.
        assert peak - before <= held + 20, f"threads {before} → {peak} with {held} requests held"

    with_agent(tmp_path, service, upstream.url, scenario)


def test_an_upload_the_upstream_never_reads_leaves_its_connection_answering(tmp_path, service, upstream):  # noqa: F811
    async def scenario(agent):
        async with RemoteSession(service) as session:
            upstream.set_gate(False)  # "/gate" answers once open and never reads a body
            endless = new_id()
            session.head("corvos", endless, "/endless?")
            session.end("corvos", endless)
            await until(lambda: session.replies[endless] is not None and session.replies[endless].frames,
                        "the download to stream")
            upload = new_id()
            session.head("corvos", upload, "/gate?upload", method="PUT", headers={"X-Stream-Upload": "true"})
            # Far more than the pipe and the sockets to the upstream hold.
            sending = asyncio.ensure_future(session.frames("corvos_data", upload, b"p" * (48 * MiB)))
            await until(lambda: sending.done(), "the upload's frames to be taken", timeout=120)
            await session.flushed("corvos")
            session.cancel("corvos", endless)
            await asyncio.to_thread(agent.wait_for, f"CANCELLED req={endless}")
            reply = await session.answer(upload)
            assert reply.status == 503, reply
            upstream.set_gate(True)
            assert (await session.fetch("/bytes?n=1000")).status == 200
        assert [e.outcome for e in upstream.to("/endless")] == ["broken"]

    with_agent(tmp_path, service, upstream.url, scenario)


def test_an_upload_to_a_slow_upstream_is_paced_not_ended(tmp_path, service, upstream):  # noqa: F811
    async def scenario(agent):
        async with RemoteSession(service) as session:
            body = pattern(0, 24 * MiB)  # more than the pipe holds
            reply = await session.fetch("/trickle", method="PUT", body=body, piped=True, timeout=300)
            assert (reply.status, reply.json()) == (200, {"n": len(body)})
            assert bytes(upstream.to("/trickle")[0].body) == body
            await session.flushed("corvos")

    with_agent(tmp_path, service, upstream.url, scenario)


# Browser headers that a server could read as the agent's own: "_" for "-" (CGI, WSGI), any letter
# case, and a Connection header naming the agent's headers for removal.
FORGED = [
    ("X_WebRTC_Auth", "mallory@example.com"),
    ("x-webrtc-AUTH", "mallory@example.com"),
    ("X-WEBRTC_AUTH", "mallory@example.com"),
    ("x_webrtc_name", "Mallory"),
    ("X_WEBRTC_CONNTYPE", "local"),
    ("Connection", "X-WebRTC-Auth, X-WebRTC-Name, X-WebRTC-ConnType"),
    ("connection", "x_webrtc_auth"),
    ("Keep-Alive", "timeout=5"),
]


def identity_key(name):
    return re.sub("_", "-", name.lower())


def test_no_browser_header_passes_for_the_agents_identity(tmp_path, service, upstream):  # noqa: F811
    async def scenario(agent):
        async with RemoteSession(service) as session:
            for n, header in enumerate(FORGED):
                for piped in (False, True):
                    reply = await session.fetch(f"/echo?case={n}&piped={piped}", method="POST", body=b"x",
                                                headers=dict([header]), piped=piped)
                    assert reply.status == 200

    with_agent(tmp_path, service, upstream.url, scenario)
    passed = []
    for exchange in upstream.to("/echo?case="):
        keys = [identity_key(name) for name in exchange.names()]
        own = {key: [v for n, v in exchange.headers if identity_key(n) == key] for key in ("x-webrtc-auth", "x-webrtc-name")}
        if (own != {"x-webrtc-auth": ["ann@example.com"], "x-webrtc-name": ["Ann"]} or "keep-alive" in keys
                or exchange.values("Connection") not in ([], ["keep-alive"], ["close"])):
            passed.append((exchange.target, exchange.headers))
    assert len(upstream.to("/echo?case=")) == 2 * len(FORGED)
    assert not passed, passed
