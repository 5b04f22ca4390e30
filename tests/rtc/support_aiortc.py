"""aiortc as the browser-like peer of our stack's tests, on the namespace's second address."""

import asyncio

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription

from support_peer import OUR_ADDRESS, THEIR_ADDRESS, wait_until

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: [THEIR_ADDRESS]

# The real agent's STUN and TURN hosts at the namespace's own address: nothing to resolve, nothing
# leaves.
AGENT_ICE_HOSTS = {"CORVOS_STUN_HOSTS": OUR_ADDRESS, "CORVOS_TURN_HOST": OUR_ADDRESS}

SIZES = [0, 1, 16 * 1024, 64 * 1024]


def messages():
    """Text and binary messages of every size, each distinct."""
    out = []
    for size in SIZES:
        out.append(("t" * size) if size < 2 else f"{size}:" + "x" * (size - len(f"{size}:")))
        out.append(bytes((i * 7 + size) % 256 for i in range(size)))
    return out


async def connect(peer, channels, mangle=lambda sdp: sdp):
    pc = RTCPeerConnection()
    opened = {label: pc.createDataChannel(label, ordered=ordered) for label, ordered in channels}
    await pc.setLocalDescription(await pc.createOffer())
    status, answer = await asyncio.to_thread(
        peer.call, "POST", "/offer", {"type": "offer", "sdp": mangle(pc.localDescription.sdp)})
    assert status == 200, answer
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
    return pc, opened


async def until(condition, what, timeout=20):
    for _ in range(int(timeout / 0.02)):
        if condition():
            return
        await asyncio.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def ice_socket(pc):
    """aiortc's UDP transport under its ICE connection, for sending what no peer should."""
    connection = pc.sctp.transport.transport._connection
    return connection._protocols[0].transport


async def baseline(peer):
    """The test peer's counts once a first connection has started the threads the stack keeps
    for the process (libnice's GLib loop, usrsctp's timer) and has been closed again."""
    pc, channels = await connect(peer, [("echo", True)])
    await until(lambda: channels["echo"].readyState == "open", "the first connection")
    await pc.close()
    await asyncio.to_thread(peer.call, "POST", "/close")
    return await asyncio.to_thread(peer.stats)


async def freed(peer, before):
    """Closes everything on the test peer and waits until its threads and descriptors are back
    to `before`."""
    await asyncio.to_thread(peer.call, "POST", "/close")

    def back():
        now = peer.stats()
        return now if now["threads"] <= before["threads"] and now["fds"] <= before["fds"] else None
    try:
        return await asyncio.to_thread(wait_until, back, "the peer's threads and descriptors to be freed")
    except AssertionError:
        raise AssertionError(f"before {before}, now {peer.stats()}") from None


def our_address(pc):
    """The test peer's host candidate in its answer: (ip, port)."""
    for line in pc.remoteDescription.sdp.splitlines():
        parts = line.split()
        if line.startswith("a=candidate:") and parts[7] == "host":
            return parts[4], int(parts[5])
    raise AssertionError("no host candidate in the answer")


def agent_answers(service, device_id, req_id):
    """What the real agent sent under `req_id`, as the devservice recorded it."""
    status, answer = service.call("GET", f"/__test__/signal/sent?device_id={device_id}")
    assert status == 200, answer
    return [s["message"] for s in answer["sent"] if (s["message"] or {}).get("req_id") == req_id]


async def offer_to_agent(service, device_id, pc, offer_type, req_id, answer_type, sender=None):
    """Offers `pc` to the real agent through the devservice's queue and applies its answer."""
    await pc.setLocalDescription(await pc.createOffer())
    payload = {"type": "offer", "sdp": pc.localDescription.sdp}
    if sender is not None:
        payload["sender"] = sender
    before = len(await asyncio.to_thread(agent_answers, service, device_id, req_id))
    status, queued = await asyncio.to_thread(service.call, "POST", "/__test__/signal/queue", {
        "device_id": device_id, "messages": [{"type": offer_type, "payload": payload, "req_id": req_id}]})
    assert status == 200, queued
    sent = await asyncio.to_thread(
        wait_until, lambda: agent_answers(service, device_id, req_id)[before:], f"the agent's {answer_type}")
    assert sent[0]["type"] == answer_type and sent[0]["payload"]["type"] == "answer", sent[0]
    await pc.setRemoteDescription(RTCSessionDescription(sdp=sent[0]["payload"]["sdp"], type="answer"))


class HeldReading:
    """aiortc's SCTP receiver of `pc` acting like a full receive buffer: messages are kept from the
    channels and still count against the advertised window, and data that no longer fits the
    window is dropped unacknowledged, so the sender's buffers stop draining altogether.
    `release` delivers what was kept and announces the reopened window."""

    def __init__(self, pc):
        self.sctp = pc.sctp
        self.kept = []
        deliver, accept = self.sctp._receive, self.sctp._receive_data_chunk

        async def keep(stream_id, pp_id, data):
            self.kept.append((stream_id, pp_id, data))
            self.sctp._advertised_rwnd -= len(data)

        async def accept_fitting(chunk):
            if len(chunk.user_data) <= self.sctp._advertised_rwnd:
                await accept(chunk)

        self.sctp._receive, self.sctp._receive_data_chunk = keep, accept_fitting
        self.deliver = deliver

    async def release(self):
        del self.sctp._receive, self.sctp._receive_data_chunk  # back to the class's own methods
        for stream_id, pp_id, data in self.kept:
            self.sctp._advertised_rwnd += len(data)
            await self.deliver(stream_id, pp_id, data)
        self.kept = []
        await self.sctp._send_sack()
