"""The agent against the devservice: the WebSocket with the secret escaped in its query, the
dispatch of every inbound type, and polling whenever the WebSocket is refused or dropped."""

import pytest

from conftest import wait_until
from support_agent import DEVICE_ID, SECRET, RunningAgent, devservice, needs_agent, open_sockets, queue, service  # noqa: F401

pytestmark = needs_agent

OFFER = {"type": "offer", "sdp": "v=0", "sender": {"email": "ann@example.com", "name": ""}}
DISPATCH = [
    ({"type": "webrtc_offer", "payload": OFFER, "req_id": "r1"},
     ['[Signal] Offer from name="" email="ann@example.com" (req_id="r1")',
      '[WebRTC] Handling offer (session="r1" req_id="r1" sender="ann@example.com")',
      '[WebRTC] SetRemoteDescription error: ']),
    ({"type": "offer", "payload": {"sdp": "v=0", "req_id": "r2"}},
     ['[Signal] Offer from name="" email="" (req_id="r2")']),
    ({"type": "webrtc_offer", "req_id": "r3"}, ["[Signal] Bad offer payload: unexpected end of JSON input"]),
    ({"type": "candidate", "payload": {"candidate": 5}, "req_id": "r1"}, ["[Signal] Bad candidate payload: "]),
    ({"type": "webrtc_offer3", "payload": OFFER, "req_id": "r4"},
     ['[Signal] webrtc_offer3 reqID "r4" has no ::d{N} suffix \u2014 ignored']),
    ({"type": "webrtc_candidate2", "payload": {"candidate": "candidate:1"}},
     ['[Signal] webrtc_candidate2 reqID "" has no ::d{N} suffix \u2014 ignored']),
    ({"type": "webrtc_offer_up", "payload": [1]}, ["[Signal] Bad webrtc_offer_up payload: "]),
    ({"type": "update_available", "payload": {"version": "2.0.0", "includes_agent": "yes"}},
     ["[Signal] Bad update_available payload: "]),
    ({"type": "share_download_request", "payload": {"token": "t"}},
     ["[Signal] share_download_request missing token or request_id"]),
    ({"type": "acl_changed"}, ["[ACL] acl_changed received, POST http://127.0.0.1:"]),
    ({"type": "Offer", "payload": OFFER}, ['[Signal] Unhandled message type: "Offer"']),
]


def test_websocket_carries_every_inbound_type_to_dispatch(tmp_path, service):
    agent = RunningAgent(tmp_path, service.origin)
    try:
        agent.wait_for("[WS] Connected!")
        assert f"[WS] Connecting to ws://127.0.0.1:{service.port}/ws/signal/device\n" in agent.log()
        assert len(open_sockets(service)) == 1
        queue(service, *[message for message, _ in DISPATCH])
        for message, lines in DISPATCH:
            agent.wait_for(f'[Signal] Received type="{message["type"]}"')
            for line in lines:
                agent.wait_for(line)
        # A frame that is not an envelope is skipped, and the connection goes on.
        queue(service, "not an envelope", {"type": "Offer"})
        agent.wait_for("[WS] Bad message: ")
        agent.wait_for('[Signal] Unhandled message type: "Offer"', count=2)
        # An empty candidate is dropped without a line of its own.
        before = agent.log().count("[Signal]")
        queue(service, {"type": "candidate", "payload": {"candidate": ""}, "req_id": "r1"},
              {"type": "Offer"})
        agent.wait_for('[Signal] Unhandled message type: "Offer"', count=3)
        assert agent.log().count("[Signal]") == before + 3
    finally:
        agent.stop()


def test_refused_websocket_falls_back_to_polling_then_dials_again(tmp_path, service):
    service.call("POST", "/__test__/answers", {"path": "/ws/signal/device", "always": {"status": 503}})
    agent = RunningAgent(tmp_path, service.origin)
    try:
        agent.wait_for("[WS] Disconnected: dial: ")
        agent.wait_for("\u2014 falling back to HTTP polling for 30s")
        agent.wait_for("[Poll] HTTP fallback for 30s")
        queue(service, {"type": "acl_changed"}, {"type": "nope"})
        agent.wait_for('[Signal] Unhandled message type: "nope"')
        polls = service.requests("/api/signal/poll")
        assert polls and polls[0]["json"] == {"device_id": DEVICE_ID, "device_secret": SECRET}
        service.call("POST", "/__test__/answers", {"path": "/ws/signal/device", "always": None})
        # The next dial comes once the 30 s of polling are over.
        agent.wait_for("[WS] Connected!", timeout=45)
    finally:
        agent.stop()


def test_dropped_websocket_polls_and_reconnects(tmp_path, service):
    agent = RunningAgent(tmp_path, service.origin)
    try:
        agent.wait_for("[WS] Connected!")
        service.call("POST", "/__test__/signal/drop", {"device_id": DEVICE_ID})
        agent.wait_for("[WS] Disconnected: read: ")
        agent.wait_for("[Poll] HTTP fallback for 30s")
        queue(service, {"type": "nope"})
        agent.wait_for('[Signal] Unhandled message type: "nope"')
        agent.wait_for("[WS] Connected!", count=2, timeout=45)
    finally:
        agent.stop()


def test_heartbeat_and_turn_credentials_at_start(tmp_path, service):
    agent = RunningAgent(tmp_path, service.origin)
    try:
        sync = service.wait_requests("/api/device/sync")[0]["json"]
        assert list(sync) == ["device_id", "device_secret", "lan_ips"]
        assert (sync["device_id"], sync["device_secret"]) == (DEVICE_ID, SECRET)
        assert sync["lan_ips"] is None or all(ip.startswith("http://") for ip in sync["lan_ips"])
        turn = service.wait_requests("/api/device/turn/credentials")[0]["json"]
        assert (turn["device_id"], turn["device_secret"]) == (DEVICE_ID, SECRET)
        cache = tmp_path / "creds" / "turn.json"
        wait_until(cache.exists, "the TURN credentials to be cached")
        assert oct(cache.stat().st_mode & 0o777) == "0o600"
    finally:
        agent.stop()


@pytest.mark.parametrize("answer, line", [
    ({"status": 200}, "[ACL] Flask resync OK"),
    ({"status": 204}, "[ACL] Flask resync returned HTTP 204"),
    ({"status": 200, "delay": 20}, "[ACL] Flask resync request failed: "),
])
def test_acl_change_asks_the_application_to_resync(tmp_path, service, answer, line):
    service.script("/api/system/users_resync", answer)
    agent = RunningAgent(tmp_path, service.origin)
    try:
        agent.wait_for("[WS] Connected!")
        queue(service, {"type": "acl_changed"})
        agent.wait_for(f"[ACL] acl_changed received, POST {service.origin}/api/system/users_resync\n")
        agent.wait_for(line)
        resync = service.requests("/api/system/users_resync")
        assert [(r["method"], r["text"]) for r in resync] == [("POST", "")]
        assert "device_secret" not in str(resync[0]["headers"])
    finally:
        agent.stop()
