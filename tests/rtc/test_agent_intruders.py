"""Another user of the same device, let through by the service, against the real agent: they
cannot join, replace, list or close someone else's session, evict it with offers that never
parse, steer its connection with candidates, or exhaust the agent's threads."""

import asyncio
import contextlib
import pathlib
import socket

import pytest
from aiortc import RTCConfiguration, RTCPeerConnection

from support_proxy import RemoteSession, logged, needs_agent, upstream, wait_log, with_agent  # noqa: F401
from support_agent import DEVICE_ID, devservice, queue, service  # noqa: E402,F401
from support_aiortc import agent_answers  # noqa: E402
from support_peer import OUR_ADDRESS  # noqa: E402

pytestmark = needs_agent

ANN = {"email": "ann@example.com", "name": "Ann"}
MALLORY = {"email": "mallory@example.com", "name": "Mallory"}


async def offer_without_answer(service, req_id, offer_type, sender, sdp=None):
    """Queues an offer as `sender`; the caller waits for the agent's verdict in its log."""
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.createDataChannel("corvos_intruder")
    await pc.setLocalDescription(await pc.createOffer())
    payload = {"type": "offer", "sdp": sdp or pc.localDescription.sdp, "sender": sender}
    await asyncio.to_thread(queue, service, {"type": offer_type, "payload": payload, "req_id": req_id})
    return pc


def test_another_sender_cannot_join_or_replace_a_session(tmp_path, service, upstream):  # noqa: F811
    async def scenario(agent):
        async with RemoteSession(service, "victim", **ANN) as victim:
            intruders = []
            for offer_type, req_id, verdict in [
                    ("webrtc_offer_up", "victim::up", '[WebRTCup] offer for session "victim" from another sender'),
                    ("webrtc_offer2", "victim::d2", '[WebRTC2] offer for session "victim" from another sender'),
                    ("webrtc_offer", "victim", '[WebRTC] Offer for session "victim" from another sender refused')]:
                intruders.append(await offer_without_answer(service, req_id, offer_type, MALLORY))
                await wait_log(agent, verdict)
            for req_id in ("victim::up", "victim::d2"):
                assert agent_answers(service, DEVICE_ID, req_id) == []
            assert len(agent_answers(service, DEVICE_ID, "victim")) == 1  # the victim's own answer
            # The victim's session is whole, and every request upstream is the victim's.
            reply = await victim.fetch("/echo", method="POST", body=b"mine")
            assert (reply.status, reply.json()) == (200, {"n": 4})
            assert {e.values("X-WebRTC-Auth")[0] for e in upstream.exchanges} == {ANN["email"]}
            assert not logged(agent, "Closed previous session")
            # The victim may still add its own lanes.
            await victim.open_aux(2)
            await victim.open_up()
            for pc in intruders:
                await pc.close()

    with_agent(tmp_path, service, upstream.url, scenario)


def test_a_user_lists_and_closes_only_their_own_sessions(tmp_path, service, upstream):  # noqa: F811
    async def scenario(agent):
        async with RemoteSession(service, "s-ann", **ANN) as ann, RemoteSession(service, "s-bob", "bob@example.com",
                                                                                 "Bob") as bob:
            status, listing = await bob.sessions()
            assert status == 200
            assert [(s["id"], s["email"]) for s in listing["sessions"]] == [("s-bob", "bob@example.com")]
            status, closed = await bob.sessions("/disconnect?id=s-ann")
            assert (status, closed) == (404, {"ok": False, "error": "session not found"})
            status, listing = await ann.sessions()
            assert [s["id"] for s in listing["sessions"]] == ["s-ann"]
            # Bob may end his own session.
            status, closed = await bob.sessions("/disconnect?id=s-bob")
            assert (status, closed) == (200, {"ok": True})
            await wait_log(agent, '[WebRTC] Session "s-bob" force-closed by owner')
            assert not logged(agent, '"s-ann" force-closed')

    with_agent(tmp_path, service, upstream.url, scenario)


def test_offers_that_never_parse_evict_nobody(tmp_path, service, upstream):  # noqa: F811
    async def scenario(agent):
        async with RemoteSession(service, "victim", **ANN) as victim:
            others = [RemoteSession(service, f"other{n}", f"user{n}@example.com", "User") for n in range(4)]
            for other in others:
                await other.open()
            # Five sessions: an offer that counted now would evict the oldest, the victim.
            for n in range(6):
                await offer_without_answer(service, f"junk{n}", "webrtc_offer", MALLORY, sdp="v=0\r\nnot an offer\r\n")
            await wait_log(agent, "[WebRTC] SetRemoteDescription error", count=6)
            assert not logged(agent, "Max sessions reached")
            reply = await victim.fetch("/echo", method="POST", body=b"still here")
            assert (reply.status, reply.json()) == (200, {"n": 10})
            for other in others:
                await other.close()

    with_agent(tmp_path, service, upstream.url, scenario)


def test_candidates_for_unknown_ids_are_dropped(tmp_path, service, upstream):  # noqa: F811
    trap = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    trap.bind((OUR_ADDRESS, 0))
    port = trap.getsockname()[1]
    line = f"candidate:9 1 udp 2122260223 {OUR_ADDRESS} {port} typ host"

    async def scenario(agent):
        async with RemoteSession(service, "victim", **ANN) as victim:
            for req_id in ("nobody", ""):
                await asyncio.to_thread(queue, service, {"type": "webrtc_candidate", "req_id": req_id, "payload": {
                    "candidate": line, "sdpMid": "0", "sdpMLineIndex": 0}})
                await wait_log(agent, f'[WebRTC] No session for candidate (reqID="{req_id}"), dropped')
            assert not logged(agent, "Added remote candidate", str(port))
            await victim.flushed("corvos")
            # The victim's connection sends no connectivity check to the sender's address.
            trap.settimeout(1.0)
            with pytest.raises(socket.timeout):
                trap.recvfrom(2048)

    try:
        with_agent(tmp_path, service, upstream.url, scenario)
    finally:
        trap.close()


# --- threads ---------------------------------------------------------------------------------

PIDS_V1 = pathlib.Path("/sys/fs/cgroup/pids")
PIDS_V2 = pathlib.Path("/sys/fs/cgroup/unified")


@contextlib.contextmanager
def thread_limit(pid, limit):
    """Puts the process in a pids cgroup of its own holding at most `limit` threads."""
    root = PIDS_V1 if (PIDS_V1 / "cgroup.procs").exists() else PIDS_V2
    group = root / f"corvia-test-{pid}"
    try:
        group.mkdir()
        (group / "pids.max").write_text(f"{limit}\n")
        (group / "cgroup.procs").write_text(f"{pid}\n")
    except OSError as error:
        pytest.skip(f"no pids cgroup to limit threads: {error}")
    try:
        yield
    finally:
        with contextlib.suppress(OSError):
            (root / "cgroup.procs").write_text(f"{pid}\n")
        with contextlib.suppress(OSError):
            group.rmdir()


def threads_of(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    raise AssertionError("no thread count")


def test_message_floods_keep_threads_bounded_under_a_300_thread_limit(tmp_path, service, upstream):  # noqa: F811
    async def scenario(agent):
        pid = agent.process.pid
        with thread_limit(pid, 300):
            async with RemoteSession(service, "flood", **ANN) as session:
                peak = threads_of(pid)
                # Without an upgrade channel each switch waits its full time for one.
                for _ in range(3):
                    for _ in range(1000):
                        session.send_json("corvos", {"type": "switch_data_dc"})
                    # In order on one channel: its pong comes after every switch was handled.
                    await session.flushed("corvos")
                    peak = max(peak, threads_of(pid))
                # Junk offers for a lane of one's own session, each failing at once; the lane's
                # own offer after them is still answered.
                for n in range(200):
                    await asyncio.to_thread(queue, service, {"type": "webrtc_offer_up", "req_id": "flood::up",
                                                             "payload": {"sdp": "v=0", "sender": ANN}})
                    if n % 20 == 0:
                        peak = max(peak, threads_of(pid))
                await session.open_up()
                peak = max(peak, threads_of(pid))
                assert agent.process.poll() is None, agent.log()[-3000:]
                assert peak < 150, f"{peak} threads"
                # Still answering: a new session opens and the old one carries requests.
                async with RemoteSession(service, "after", **MALLORY) as after:
                    assert (await after.fetch("/echo", method="POST", body=b"ok")).json() == {"n": 2}
                reply = await session.fetch("/echo", method="POST", body=b"fine")
                assert reply.status == 200

    with_agent(tmp_path, service, upstream.url, scenario)
