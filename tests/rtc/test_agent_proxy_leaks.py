"""A thousand requests through the agent's proxy, some cancelled at a random moment, leave no
thread, descriptor or upstream connection behind."""

import asyncio
import random

from support_aiortc import until
from support_proxy import (RemoteSession, descriptors, needs_agent, new_id, pattern, process_counts,  # noqa: F401
                           tcp_states, upstream, with_agent)
from support_agent import devservice, service  # noqa: F401
from support_peer import wait_until

pytestmark = needs_agent

AT_ONCE = 8
CANCEL_POINTS = ["after the head", "after the end", "after a frame"]


async def one_request(session, rng):
    """A download, a buffered or piped upload, or an endless download; a fifth of the first three
    and every endless one are cancelled at a random point."""
    kind = rng.choices(["download", "upload", "piped", "endless"], weights=[4, 3, 3, 1])[0]
    cancel_at = "after a frame" if kind == "endless" else rng.choice(CANCEL_POINTS) if rng.random() < 0.2 else None
    request_id = new_id()
    body = rng.randbytes(rng.randrange(0, 100000)) if kind in ("upload", "piped") else b""
    size = rng.randrange(0, 200000)
    url = {"download": f"/bytes?n={size}&", "endless": "/endless?"}.get(kind, "/echo?") + f"id={request_id}"
    headers = {"X-Stream-Upload": "true"} if kind == "piped" else {}
    session.head("corvos", request_id, url, method="GET" if kind in ("download", "endless") else "POST",
                 headers=headers)
    if cancel_at == "after the head":
        session.cancel("corvos", request_id)
    await session.frames("corvos_data", request_id, body)
    session.end("corvos_data", request_id)
    if cancel_at == "after the end":
        session.cancel("corvos_data", request_id)
    if cancel_at == "after a frame":
        await until(lambda: session.replies[request_id] is not None and (
            session.replies[request_id].frames or session.replies[request_id].done), "a frame", timeout=60)
        session.cancel("corvos", request_id)
    if cancel_at:
        return
    reply = await session.answer(request_id)
    if kind == "download":
        assert reply.body == pattern(0, size), url
    else:
        assert (reply.status, reply.json()) == (200, {"n": len(body)}), url


async def traffic(session, rng, count):
    for _ in range(count // AT_ONCE):
        await asyncio.gather(*(one_request(session, rng) for _ in range(AT_ONCE)))


async def side_by_side(session, upstream, count=16):
    """`count` requests held at the upstream until all are there, so that what the agent keeps for
    later requests (idle upstream connections) is at its largest, and so comparable."""
    upstream.set_gate(False)
    ids = [new_id() for _ in range(count)]
    for request_id in ids:
        session.head("corvos", request_id, f"/gate?id={request_id}")
        session.end("corvos", request_id)
    await until(lambda: sum(e.outcome is None for e in upstream.to("/gate")) == count, f"{count} requests at the gate")
    upstream.set_gate(True)
    for request_id in ids:
        assert (await session.answer(request_id)).body == b"through"


def test_a_thousand_requests_with_random_cancels_leave_nothing_behind(tmp_path, service, upstream):  # noqa: F811
    rng = random.Random(1000)

    def settled():
        return all(exchange.outcome for exchange in list(upstream.exchanges))

    async def scenario(agent):
        pid = agent.process.pid
        async with RemoteSession(service) as session:
            await traffic(session, rng, 10 * AT_ONCE)
            await asyncio.to_thread(wait_until, settled, "the warm-up's upstream exchanges to end")
            await side_by_side(session, upstream)
            before = {**process_counts(pid), "upstream connections": upstream.open_connections()}
            held = descriptors(pid)

            await traffic(session, rng, 1000)
            await asyncio.to_thread(wait_until, settled, "every upstream exchange to end", 60)
            await side_by_side(session, upstream)

            def back():
                now = {**process_counts(pid), "upstream connections": upstream.open_connections()}
                return all(now[key] <= before[key] for key in before) or None
            try:
                await asyncio.to_thread(wait_until, back, "the agent's threads, descriptors and connections", 60)
            except AssertionError:
                now = {**process_counts(pid), "upstream connections": upstream.open_connections()}
                added = {fd: target for fd, target in descriptors(pid).items() if held.get(fd) != target}
                sockets = tcp_states({target[8:-1] for target in added.values() if target.startswith("socket:")})
                raise AssertionError(f"before {before}, after {now}; new descriptors {added}, TCP {sockets}") from None
            reply = await session.fetch("/bytes?n=1000")
            assert reply.body == pattern(0, 1000)

    with_agent(tmp_path, service, upstream.url, scenario)
