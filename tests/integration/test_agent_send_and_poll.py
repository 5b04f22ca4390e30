"""The agent's HTTP paths beside the WebSocket: its one send function (over the open socket,
else over HTTP, success only on 201, never retried) and the cadence of polling."""

import pytest

from conftest import wait_until
from support_agent import DEVICE_ID, SEND_PROBE, RunningAgent, devservice, needs_agent, queue, service  # noqa: F401

pytestmark = [needs_agent, pytest.mark.skipif(not SEND_PROBE, reason="CORVIA_AGENT_SEND_PROBE is not set")]


def sent(service):
    status, answer = service.call("GET", f"/__test__/signal/sent?device_id={DEVICE_ID}")
    assert status == 200, answer
    return [(s["transport"], s["message"]) for s in answer["sent"]]


def refuse_websocket(service):
    service.call("POST", "/__test__/answers", {"path": "/ws/signal/device", "always": {"status": 503}})


def test_send_uses_the_open_websocket(tmp_path, service):
    agent = RunningAgent(tmp_path, service.origin, program=SEND_PROBE)
    try:
        agent.wait_for("[WS] Connected!")
        assert agent.send("webrtc_answer", "r1") == "ok"
        assert agent.send("webrtc_answer2", "") == "ok"
        agent.wait_for('[WS] Sent type="webrtc_answer" (req_id="r1")')
        wait_until(lambda: len(sent(service)) == 2, "both messages to arrive")
        assert sent(service) == [("ws", {"type": "webrtc_answer", "req_id": "r1", "payload": {"n": 1}}),
                                 ("ws", {"type": "webrtc_answer2", "payload": {"n": 2}})]
        assert service.requests("/api/signal/send") == []
    finally:
        agent.stop()


def test_send_without_a_websocket_goes_over_http_and_succeeds_only_on_201(tmp_path, service):
    refuse_websocket(service)
    agent = RunningAgent(tmp_path, service.origin, program=SEND_PROBE)
    try:
        agent.wait_for("[Poll] HTTP fallback for 30s")
        assert agent.send("webrtc_answer_up", "r1") == "ok"
        agent.wait_for('[Signal] Sent via HTTP type="webrtc_answer_up" (req_id="r1")')
        assert sent(service) == [("http", {"type": "webrtc_answer_up", "req_id": "r1", "payload": {"n": 1}})]
        service.script("/api/signal/send", {"status": 200, "text": "fine"}, {"status": 503, "text": "busy"})
        assert agent.send("webrtc_answer", "r2") == "error: status 200: fine"
        assert agent.send("webrtc_answer", "r3") == "error: status 503: busy"
        # Each path is tried once; nothing is queued for later.
        assert len(service.requests("/api/signal/send")) == 3
        assert len(sent(service)) == 1
    finally:
        agent.stop()


def test_polling_cadence(tmp_path, service):
    refuse_websocket(service)
    failed = {"status": 500, "text": "down"}
    service.script("/api/signal/poll", failed, failed,
                   {"status": 200, "body": {"messages": [{"type": "nope"}]}})
    agent = RunningAgent(tmp_path, service.origin)
    try:
        agent.wait_for("[Poll] Error: status 500: down \u2014 retrying in 2s", count=2)
        agent.wait_for('[Signal] Unhandled message type: "nope"')
        polls = service.wait_requests("/api/signal/poll", count=6)
        gaps = [later["at"] - earlier["at"] for earlier, later in zip(polls, polls[1:])][:5]
        after_failure, after_messages, after_empty = gaps[:2], gaps[2], gaps[3:]
        assert all(1.9 <= gap < 4 for gap in after_failure), gaps
        assert after_messages < 0.9, gaps
        assert all(0.95 <= gap < 1.9 for gap in after_empty), gaps
    finally:
        agent.stop()
