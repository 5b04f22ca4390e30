"""The real agent answering aiortc's offers through the devservice: one answer per offer, the
control channel and "corvos_data", pings, requests carried to the web application,
"bye", replacement, eviction of the oldest of six, and the same over the polling path."""

import asyncio
import json
import os
import pathlib
import sys

import pytest
from aiortc import RTCPeerConnection, RTCSessionDescription

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "integration"))

import support_aiortc  # noqa: E402,F401  (the namespace address for aiortc)
from support_agent import DEVICE_ID, RunningAgent, devservice, queue, service  # noqa: E402,F401
from support_aiortc import until  # noqa: E402
from support_peer import needs_netns  # noqa: E402

pytestmark = [needs_netns, pytest.mark.skipif(not os.environ.get("CORVIA_AGENT"), reason="CORVIA_AGENT is not set")]


# STUN and TURN at the namespace's own address: nothing to resolve, nothing leaves.
ICE_HOSTS = {"CORVOS_STUN_HOSTS": "10.231.0.1", "CORVOS_TURN_HOST": "10.231.0.1"}


def answers(service, req_id):
    status, answer = service.call("GET", f"/__test__/signal/sent?device_id={DEVICE_ID}")
    assert status == 200, answer
    return [s["message"] for s in answer["sent"] if s["message"].get("req_id") == req_id]


def with_agent(tmp_path, service, scenario):
    """Runs `scenario(agent)` with the real agent connected to the devservice."""
    agent = RunningAgent(tmp_path, service.origin, extra_env=ICE_HOSTS)
    try:
        asyncio.run(scenario(agent))
    finally:
        agent.stop()


class Browser:
    """One aiortc session with the agent: the control channel and "corvos_data"."""

    def __init__(self, service, req_id, email="ann@example.com"):
        self.service, self.req_id, self.email = service, req_id, email
        self.pc = RTCPeerConnection()
        self.received = {"control": [], "corvos_data": []}
        self.closed = set()
        self.channels = {}
        for label in ("control", "corvos_data"):
            channel = self.pc.createDataChannel(label)
            channel.on("message", lambda message, label=label: self.received[label].append(message))
            channel.on("close", lambda label=label: self.closed.add(label))
            self.channels[label] = channel

    async def connect(self):
        await self.pc.setLocalDescription(await self.pc.createOffer())
        offer = {"type": "offer", "sdp": self.pc.localDescription.sdp, "sender": {"email": self.email, "name": "Ann"}}
        before = len(answers(self.service, self.req_id))
        await asyncio.to_thread(queue, self.service, {"type": "webrtc_offer", "payload": offer, "req_id": self.req_id})
        await until(lambda: len(answers(self.service, self.req_id)) > before, "the agent's answer", timeout=30)
        await asyncio.sleep(0.2)  # a second answer to the same offer would come at once
        assert len(answers(self.service, self.req_id)) == before + 1, "one answer per offer"
        answer = answers(self.service, self.req_id)[-1]
        assert answer["type"] == "webrtc_answer" and answer["payload"]["type"] == "answer"
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=answer["payload"]["sdp"], type="answer"))
        await until(lambda: all(c.readyState == "open" for c in self.channels.values()), "both channels to open")

    async def ask(self, label, text):
        before = len(self.received[label])
        self.channels[label].send(text)
        await until(lambda: len(self.received[label]) > before, f"a reply to {text!r}")
        return self.received[label][before]


def test_a_session_answers_pings_and_requests_and_ends_with_bye(tmp_path, service):  # noqa: F811
    async def scenario(agent):
        await asyncio.to_thread(agent.wait_for, "[WS] Connected!")
        browser = Browser(service, "r1")
        await browser.connect()
        assert json.loads(await browser.ask("control", "ping")) == {"type": "pong"}
        assert json.loads(await browser.ask("control", json.dumps({"type": "ping", "req_id": "p1"}))) == \
            {"type": "pong", "req_id": "p1"}
        assert json.loads(await browser.ask("corvos_data", json.dumps({"type": "ping"}))) == {"type": "pong"}
        # A request asked on the control channel is answered on the data channel, by the web
        # application (the devservice here).
        before = len(browser.received["corvos_data"])
        browser.channels["control"].send(json.dumps({"type": "http_request_stream_start", "requestId": "q1",
                                                     "method": "GET", "url": "/__test__/requests"}))
        browser.channels["control"].send(json.dumps({"type": "http_request_stream_end", "requestId": "q1"}))
        await until(lambda: len(browser.received["corvos_data"]) > before, "the reply on the data channel")
        reply = json.loads(browser.received["corvos_data"][before])
        assert (reply["type"], reply["requestId"], reply["status"]) == ("http_stream_start", "q1", 200)
        await asyncio.to_thread(agent.wait_for, "[WebRTC] [r1] ConnectionState \u2192 connected")
        browser.channels["control"].send(json.dumps({"type": "bye"}))
        await asyncio.to_thread(agent.wait_for, '[WebRTC] Session "r1" closed gracefully (bye)')
        await browser.pc.close()

    with_agent(tmp_path, service, scenario)


def test_replacement_and_eviction_of_the_oldest(tmp_path, service):  # noqa: F811
    async def scenario(agent):
        await asyncio.to_thread(agent.wait_for, "[WS] Connected!")
        browsers = []
        for n in range(6):
            browser = Browser(service, f"s{n}", email=f"user{n}@example.com")
            await browser.connect()
            browsers.append(browser)
        await asyncio.to_thread(agent.wait_for, '[WebRTC] Max sessions reached, closing oldest: "s0"')
        # An offer under a registered id replaces that session.
        again = Browser(service, "s5", email="user5@example.com")
        await again.connect()
        await asyncio.to_thread(agent.wait_for, '[WebRTC] Closed previous session "s5"')
        assert json.loads(await again.ask("control", "ping")) == {"type": "pong"}
        for browser in browsers + [again]:
            await browser.pc.close()

    with_agent(tmp_path, service, scenario)


def test_sessions_over_the_polling_path(tmp_path, service):  # noqa: F811
    service.call("POST", "/__test__/answers", {"path": "/ws/signal/device", "always": {"status": 503}})
    async def scenario(agent):
        await asyncio.to_thread(agent.wait_for, "[Poll] HTTP fallback for 30s")
        browser = Browser(service, "p1")
        await browser.connect()
        assert json.loads(await browser.ask("control", "ping")) == {"type": "pong"}
        status, sent = service.call("GET", f"/__test__/signal/sent?device_id={DEVICE_ID}")
        assert [s["transport"] for s in sent["sent"] if s["message"].get("req_id") == "p1"] == ["http"]
        await browser.pc.close()

    with_agent(tmp_path, service, scenario)
