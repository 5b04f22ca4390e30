"""The devservice's signalling, driven directly: device authentication, signalling over the
WebSocket and over HTTP, the heartbeat, TURN credentials and the hooks that script them; and the
browser side, whose offers and candidates reach the device and whose answers come back by
request id. The agent's tests lean on this stand-in, so it is checked on its own first."""

import asyncio
import base64
import contextlib
import hashlib
import hmac
import json
import re
import time
from urllib.parse import urlencode

import aiohttp
import pytest

from conftest import DEADLINE
from support_devservice import devservice  # noqa: F401  (fixture)

DEVICE = {"device_id": "dev-1", "device_secret": "s&cret+/ =1"}
SOCKET = "/ws/signal/device"
SEND = "/api/signal/send"
POLL = "/api/signal/poll"
SYNC = "/api/device/sync"
TURN = "/api/device/turn/credentials"
BROWSER_SOCKET = "/ws/signal/browser"
BROWSER_TURN = "/api/browser/turn/credentials"
OFFER = {"type": "offer", "payload": {"type": "offer", "sdp": "v=0\r\n"}, "req_id": "r1"}
ANSWER = {"type": "answer", "payload": {"type": "answer", "sdp": "v=0\r\n"}, "req_id": "r1"}


@pytest.fixture
def service(devservice):  # noqa: F811
    devservice.reset()
    assert devservice.call("POST", "/__test__/devices", DEVICE)[0] == 200
    return devservice


def ws_url(service, device=DEVICE):
    return f"ws://127.0.0.1:{service.port}{SOCKET}?{urlencode(device)}"


def run(scenario):
    """Runs `scenario(session)` to its end with an aiohttp client session."""
    async def main():
        timeout = aiohttp.ClientTimeout(total=DEADLINE)
        async with aiohttp.ClientSession(timeout=timeout) as session:
            return await scenario(session)
    return asyncio.run(main())


async def poll_until(condition, what):
    end = time.monotonic() + DEADLINE
    while not (value := condition()):
        assert time.monotonic() < end, f"timed out waiting for {what}"
        await asyncio.sleep(0.02)
    return value


def queue(service, *messages, device_id=DEVICE["device_id"]):
    status, answer = service.call("POST", "/__test__/signal/queue",
                                  {"device_id": device_id, "messages": list(messages)})
    assert status == 200, answer


def sent(service):
    return service.call("GET", "/__test__/signal/sent")[1]["sent"]


def sockets(service):
    return service.call("GET", "/__test__/signal/sockets")[1]["sockets"]


def browser_url(service, query=None, **more):
    query = {"device_id": DEVICE["device_id"], **more} if query is None else query
    return f"ws://127.0.0.1:{service.port}{BROWSER_SOCKET}?{urlencode(query)}"


def sign_in(service, email="owner@corvia.test", role="owner"):
    """Headers of a browser signed in as `email`, the device's owner or guest (or neither: None)."""
    query = {"email": email, **({"device_id": DEVICE["device_id"], "role": role} if role else {})}
    status, answer = service.call("GET", f"/__test__/signin?{urlencode(query)}")
    assert status == 200, answer
    return {"Origin": service.origin, "Cookie": f"corvia_session={answer['cookie']}",
            "X-CSRF-Token": answer["csrf_token"]}


async def browser(session, service, headers, ask=None):
    """An open browser signalling socket and the request id the service gave it (`ask`: the id
    it asks to take back)."""
    query = {} if ask is None else {"session": ask}
    socket = await session.ws_connect(browser_url(service, **query), headers=headers)
    hello = await socket.receive_json()
    assert hello["type"] == "session" and hello["req_id"], hello
    return socket, hello["req_id"]


def browsers(service):
    return service.call("GET", "/__test__/signal/browsers")[1]["browsers"]


def offer(kind, req_id):
    sdp = f"v=0\r\ns={req_id}\r\n"
    return {"type": kind, "payload": {"type": "offer", "sdp": sdp, "sender": {"email": "b@corvia.test", "name": "B"}},
            "req_id": req_id}


def candidate(kind, req_id, line="candidate:1 1 udp 2130706431 10.231.0.2 50000 typ host"):
    return {"type": kind, "payload": {"candidate": line, "sdpMid": "0", "sdpMLineIndex": 0}, "req_id": req_id}


def answer(kind, req_id):
    return {"type": kind, "payload": {"type": "answer", "sdp": f"v=0\r\ns={req_id}\r\n"}, "req_id": req_id}


async def handshake_status(session, url):
    """The status of a refused WebSocket handshake."""
    with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
        await session.ws_connect(url)
    return refused.value.status


WRONG_SECRET = dict(DEVICE, device_secret="wrong")
UNKNOWN = {"device_id": "nobody", "device_secret": "x"}
NO_SECRET = {"device_id": DEVICE["device_id"]}


@pytest.mark.parametrize("path", [SEND, POLL, SYNC, TURN])
@pytest.mark.parametrize("credentials, status", [
    (UNKNOWN, 401), (WRONG_SECRET, 403), (NO_SECRET, 422)])
def test_device_calls_need_a_known_device_and_its_secret(service, path, credentials, status):
    answer_status, answer = service.call("POST", path, dict(credentials, **ANSWER))
    assert (answer_status, set(answer)) == (status, {"detail"})


def test_websocket_is_refused_before_the_upgrade_without_the_right_secret(service):
    async def scenario(session):
        return [await handshake_status(session, ws_url(service, device))
                for device in (UNKNOWN, WRONG_SECRET)]
    assert run(scenario) == [401, 403]
    assert sockets(service) == []


def test_a_device_registered_by_the_desktop_call_may_signal(service):
    device = {"device_id": "desk-1", "device_secret": "k"}
    assert service.call("POST", "/api/desktop/register", device)[0] == 200
    assert service.call("POST", POLL, device) == (200, {"messages": []})
    assert service.call("POST", POLL, dict(device, device_secret="other"))[0] == 403


def test_poll_drains_the_queue_in_delivery_order(service):
    messages = [OFFER, {"type": "candidate", "payload": {"candidate": ""}, "req_id": "r1"},
                {"type": "acl_changed"}]
    queue(service, *messages)
    queue(service, {"type": "acl_changed"}, device_id="someone-else")
    assert service.call("POST", POLL, DEVICE) == (200, {"messages": messages})
    assert service.call("POST", POLL, DEVICE) == (200, {"messages": []})


def test_http_send_is_accepted_with_201_and_recorded_without_the_secret(service):
    status, _ = service.call("POST", SEND, dict(DEVICE, **ANSWER))
    assert status == 201
    [record] = sent(service)
    assert (record["transport"], record["device_id"]) == ("http", DEVICE["device_id"])
    assert record["message"] == ANSWER
    assert service.call("POST", SEND, dict(DEVICE, payload={}))[0] == 422


def test_websocket_delivers_queued_messages_and_records_what_the_device_sends(service):
    async def scenario(session):
        queue(service, OFFER)  # waiting before the device connects
        async with session.ws_connect(ws_url(service)) as ws:
            first = await ws.receive_json()
            queue(service, {"type": "acl_changed"})
            second = await ws.receive_json()
            await ws.send_str('{"payload":{},"type":"answer"}')
            await ws.send_str("not json")
            await poll_until(lambda: len(sent(service)) == 2, "two frames recorded")
        return first, second
    assert run(scenario) == (OFFER, {"type": "acl_changed"})
    assert [(s["transport"], s["message"], s["text"]) for s in sent(service)] == [
        ("ws", {"payload": {}, "type": "answer"}, '{"payload":{},"type":"answer"}'),
        ("ws", None, "not json")]
    # The secret's "&", "+", "/" and blank arrived escaped and were read back whole.
    [upgrade] = service.requests(SOCKET)
    assert upgrade["query"] == DEVICE


def test_pings_are_answered_until_a_hook_stops_the_pongs(service):
    async def scenario(session):
        async with session.ws_connect(ws_url(service), autoping=False) as ws:
            await ws.ping(b"one")
            pong = await ws.receive()
            assert (pong.type, pong.data) == (aiohttp.WSMsgType.PONG, b"one")
            assert service.call("POST", "/__test__/signal/pings", {"answer": False})[0] == 200
            await ws.ping(b"two")
            # Once the frame after the ping is recorded, any pong would already be on its way
            # ahead of the queued message.
            await ws.send_str("{}")
            await poll_until(lambda: sent(service), "the frame after the ping")
            queue(service, {"type": "acl_changed"})
            return (await ws.receive()).type
    assert run(scenario) == aiohttp.WSMsgType.TEXT
    [socket] = sockets(service)
    assert socket["pings"] == 2


@pytest.mark.parametrize("abort, close_code", [(False, 1001), (True, None)])
def test_drop_hook_ends_an_open_websocket(service, abort, close_code):
    async def scenario(session):
        async with session.ws_connect(ws_url(service)) as ws:
            dropped = service.call("POST", "/__test__/signal/drop", {"abort": abort})
            assert dropped == (200, {"dropped": 1})
            end = await ws.receive()
            assert end.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED,
                                aiohttp.WSMsgType.ERROR)
            await poll_until(lambda: not sockets(service)[0]["open"], "the service to close it")
            return end.data if end.type == aiohttp.WSMsgType.CLOSE else None
    assert run(scenario) == close_code


def test_standing_answer_refuses_the_websocket_and_overrides_send_until_cleared(service):
    for path, answer in ((SOCKET, {"status": 503}), (SEND, {"status": 200, "body": {}})):
        service.call("POST", "/__test__/answers", {"path": path, "always": answer})

    async def refused(session):
        return await handshake_status(session, ws_url(service))
    assert run(refused) == 503
    assert [service.call("POST", SEND, dict(DEVICE, **ANSWER))[0] for _ in range(2)] == [200, 200]
    assert sent(service) == []

    for path in (SOCKET, SEND):
        service.call("POST", "/__test__/answers", {"path": path, "always": None})

    async def accepted(session):
        async with session.ws_connect(ws_url(service)):
            return True
    assert run(accepted)
    assert service.call("POST", SEND, dict(DEVICE, **ANSWER))[0] == 201


def expected_credential(secret, username):
    digest = hmac.new(secret.encode(), username.encode(), hashlib.sha1).digest()
    return base64.b64encode(digest).decode()


def device_credentials(service):
    return service.call("POST", TURN, DEVICE)


def browser_credentials(service):
    return service.call_with(sign_in(service), "GET", f"{BROWSER_TURN}?{urlencode({'device_id': DEVICE['device_id']})}")


# A browser's name says which user and device it was issued for.
@pytest.mark.parametrize("issue, user", [
    (device_credentials, re.escape(DEVICE["device_id"])),
    (browser_credentials, r"browser-\d+-" + re.escape(DEVICE["device_id"]))])
@pytest.mark.parametrize("hook, secret, ttl", [
    ({}, "corvia-dev-turn-secret", 86400),
    ({"secret": "shared-with-coturn", "ttl": 1800}, "shared-with-coturn", 1800),
])
def test_turn_credentials_follow_the_turn_rest_scheme(service, issue, user, hook, secret, ttl):
    if hook:
        assert service.call("POST", "/__test__/turn", hook)[0] == 200
    before = int(time.time())
    status, answer = issue(service)
    after = int(time.time())
    assert status == 200 and answer["ttl"] == ttl
    expiry, issued_to = answer["username"].split(":", 1)
    assert re.fullmatch(user, issued_to)
    assert before + ttl <= int(expiry) <= after + ttl
    assert answer["credential"] == expected_credential(secret, answer["username"])


def test_a_browser_learns_the_services_turn_servers_with_its_credentials(service):
    # Without turn_hosts, the TURN server is taken to be on the public origin's host.
    status, answer = browser_credentials(service)
    assert status == 200
    assert answer["urls"] == ["stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp",
                              "turn:127.0.0.1:3478?transport=tcp"]


def test_heartbeat_is_answered_and_its_body_recorded(service):
    body = dict(DEVICE, lan_ips=None)
    assert service.call("POST", SYNC, body)[0] == 200
    assert [r["json"] for r in service.requests(SYNC)] == [body]


def test_reset_closes_sockets_and_forgets_devices_and_queues(service):
    headers = sign_in(service)

    async def scenario(session):
        async with session.ws_connect(ws_url(service)) as ws:
            signalling, _ = await browser(session, service, headers)
            queue(service, OFFER, device_id="other")
            service.reset()
            for socket in (ws, signalling):
                assert (await socket.receive()).type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED)
    run(scenario)
    assert sockets(service) == [] and browsers(service) == []
    assert service.call("POST", POLL, DEVICE)[0] == 401
    other = {"device_id": "other", "device_secret": "o"}
    service.call("POST", "/__test__/devices", other)
    assert service.call("POST", POLL, other) == (200, {"messages": []})


OWNER = {"id": None, "email": "owner@corvia.test", "name": "Test user"}


def signed(message, req_id, sender=None):
    """`message` as the device gets it from a browser: under the service's id (with its suffix),
    an offer sent by the signed-in user."""
    message = dict(message, req_id=req_id + message["req_id"])
    if "offer" in message["type"]:
        message["payload"] = dict(message["payload"], req_id=message["req_id"], sender=sender)
    return message


@pytest.mark.parametrize("who, query, status", [
    ("nobody", None, 401),
    ("owner", {}, 422),
    ("owner", {"device_id": "nobody"}, 404),
    ("stranger", None, 404),
    ("another site", None, 403),
])
def test_browser_endpoints_refuse_whoever_may_not_open_the_device(service, who, query, status):
    headers = {"nobody": {}, "owner": sign_in(service), "stranger": sign_in(service, "s@corvia.test", role=None),
               "another site": dict(sign_in(service), Origin="https://evil.example")}[who]

    async def scenario(session):
        with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
            await session.ws_connect(browser_url(service, query), headers=headers)
        return refused.value.status
    assert run(scenario) == status
    if who != "another site":  # reading credentials changes nothing; the socket is what acts
        turn_query = {"device_id": DEVICE["device_id"]} if query is None else query
        assert service.call_with(headers, "GET", f"{BROWSER_TURN}?{urlencode(turn_query)}")[0] == status
    assert browsers(service) == []


# A whole session's signalling as a browser sends it, request ids as suffixes of the one the
# service gave. The digit of an auxiliary type is the device's to ignore, and a message without
# a payload must reach it without one.
SESSION = [
    offer("webrtc_offer", ""), candidate("webrtc_candidate", ""),
    offer("webrtc_offer3", "::d3"), candidate("webrtc_candidate3", "::d3"),
    offer("webrtc_offer4", "::d4"), candidate("webrtc_candidate4", "::d4", line=""),
    offer("webrtc_offer_up", "::up"), candidate("webrtc_candidate_up", "::up"),
    offer("offer", ""), {"type": "candidate", "req_id": ""},
]


@pytest.mark.parametrize("transport", ["ws", "poll"])
def test_browser_signals_reach_the_device_under_its_id_from_the_signed_in_user(service, transport):
    headers = sign_in(service)

    async def scenario(session):
        async with contextlib.AsyncExitStack() as stack:
            device = (await stack.enter_async_context(session.ws_connect(ws_url(service)))
                      if transport == "ws" else None)
            socket, req_id = await browser(session, service, headers)
            stack.push_async_callback(socket.close)
            for message in SESSION:
                forged = dict(message, req_id=req_id + message["req_id"], sender_ip="not for the device")
                if "payload" in forged and "offer" in forged["type"]:
                    forged["payload"] = dict(forged["payload"], sender={"email": "ceo@corvia.test", "name": "CEO"})
                await socket.send_json(forged)
            if device:
                return req_id, [await device.receive_json() for _ in SESSION]
            await poll_until(lambda: len(browsers(service)[0]["sent"]) == len(SESSION), "every frame")
            return req_id, service.call("POST", POLL, DEVICE)[1]["messages"]
    req_id, got = run(scenario)
    sender = got[0]["payload"]["sender"]
    assert sender["email"] == OWNER["email"] and sender["name"] == OWNER["name"] and sender["id"]
    assert got == [signed(message, req_id, sender) for message in SESSION]


def test_device_answers_go_back_to_the_connection_that_holds_the_id(service):
    owner, guest = sign_in(service), sign_in(service, "guest@corvia.test", role="guest")

    async def scenario(session):
        (first, a), (second, b) = await browser(session, service, owner), await browser(session, service, guest)
        async with session.ws_connect(ws_url(service)) as device:
            for socket, message in ((first, offer("webrtc_offer", a)), (first, offer("webrtc_offer2", a + "::d2")),
                                    (second, offer("webrtc_offer", b))):
                await socket.send_json(message)
            senders = [(await device.receive_json())["payload"]["sender"]["email"] for _ in range(3)]
            assert senders == ["owner@corvia.test", "owner@corvia.test", "guest@corvia.test"]
            # Answers that reached no browser, or the wrong one, would arrive first.
            await device.send_json(answer("webrtc_answer", "nobody-offered-this"))
            await device.send_json(answer("webrtc_answer", b))
            assert service.call("POST", SEND, dict(DEVICE, **answer("webrtc_answer2", a + "::d2")))[0] == 201
            await device.send_json(dict(answer("webrtc_answer", a), note="not for the browser"))
            got = [await first.receive_json() for _ in range(2)], await second.receive_json()
            return got, (a, b)
    got, (a, b) = run(scenario)
    assert got == ([answer("webrtc_answer2", a + "::d2"), answer("webrtc_answer", a)], answer("webrtc_answer", b))


def test_a_browser_cannot_signal_under_another_connections_id(service):
    owner, intruder = sign_in(service), sign_in(service, "guest@corvia.test", role="guest")

    async def scenario(session):
        async with session.ws_connect(ws_url(service)) as device:
            victim, victim_id = await browser(session, service, owner)
            # Asking for the victim's id while it is held, or as another user, gives a fresh one.
            other, other_id = await browser(session, service, intruder, ask=victim_id)
            assert other_id != victim_id
            for message in (offer("webrtc_offer_up", victim_id + "::up"), offer("webrtc_offer2", victim_id + "::d2"),
                            candidate("webrtc_candidate", victim_id), offer("webrtc_offer", victim_id)):
                await other.send_json(message)
                assert (await other.receive_json())["type"] == "error"
            await victim.close()
            await poll_until(lambda: not browsers(service)[0]["open"], "the victim's socket to close")
            again, again_id = await browser(session, service, intruder, ask=victim_id)
            assert again_id != victim_id
            # The victim itself takes its id back after a drop.
            back, back_id = await browser(session, service, owner, ask=victim_id)
            assert back_id == victim_id
            await back.send_json(offer("webrtc_offer", victim_id))
            received = await device.receive_json()
            for socket in (other, again, back):
                await socket.close()
            return received, victim_id
    received, victim_id = run(scenario)
    assert received["req_id"] == victim_id and received["payload"]["sender"]["email"] == "owner@corvia.test"


def test_a_browsers_frames_sockets_and_an_absent_devices_mailbox_are_bounded(service):
    headers = sign_in(service)

    async def scenario(session):
        # One frame past 256 KiB ends that socket (1009: too big); the service stays.
        socket, _ = await browser(session, service, headers)
        await socket.send_str("x" * (256 * 1024 + 1))
        assert (await socket.receive()).type == aiohttp.WSMsgType.CLOSE and socket.close_code == 1009
        # 32 open sockets per account; the next is refused before the upgrade.
        held = [await browser(session, service, headers) for _ in range(32)]
        with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
            await session.ws_connect(browser_url(service), headers=headers)
        assert refused.value.status == 409
        # A device that never comes keeps only the newest 1000 messages.
        socket, req_id = held[0]
        for n in range(1001):
            await socket.send_json(candidate("webrtc_candidate", req_id, line=f"candidate:{n} 1 udp 1 10.231.0.2 1 typ host"))
        for each, _ in held:
            await each.close()

    run(scenario)
    status, polled = service.call("POST", POLL, DEVICE)
    lines = [m["payload"]["candidate"] for m in polled["messages"]]
    assert status == 200 and len(lines) == 1000
    assert lines[0].startswith("candidate:1 ") and lines[-1].startswith("candidate:1000 ")


def test_revoking_access_ends_the_guests_signalling_and_tells_the_device(service):
    owner, guest = sign_in(service), sign_in(service, "guest@corvia.test", role="guest")

    async def scenario(session):
        async with session.ws_connect(ws_url(service)) as device:
            socket, _ = await browser(session, service, guest)
            status, _ = service.call_with(owner, "POST", f"/api/devices/{DEVICE['device_id']}/grants/revoke",
                                          {"email": "GUEST@corvia.test"})
            assert status == 200
            closing = await socket.receive()
            assert (closing.type, closing.data) == (aiohttp.WSMsgType.CLOSE, 4403)
            pushed = await device.receive_json()
            with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
                await session.ws_connect(browser_url(service), headers=guest)
            return pushed, refused.value.status
    assert run(scenario) == ({"type": "acl_changed", "payload": {"revoked": ["GUEST@corvia.test"]}}, 404)


def test_a_browser_that_leaves_does_not_disturb_the_device(service):
    headers = sign_in(service)

    async def scenario(session):
        async with session.ws_connect(ws_url(service)) as device:
            gone, req_id = await browser(session, service, headers)
            await gone.send_json(offer("webrtc_offer", req_id))
            assert (await device.receive_json())["req_id"] == req_id
            await gone.close()
            await poll_until(lambda: not browsers(service)[0]["open"], "the service to see the browser go")
            # Late answers for the browser that left, by both transports, are taken as usual.
            await device.send_json(answer("webrtc_answer", req_id))
            assert service.call("POST", SEND, dict(DEVICE, **answer("webrtc_answer", req_id)))[0] == 201
            again, again_id = await browser(session, service, headers, ask=req_id)
            assert again_id == req_id
            await again.send_json(offer("webrtc_offer", req_id))
            assert (await device.receive_json())["req_id"] == req_id
            await device.send_json(answer("webrtc_answer", "s3-marker"))
            await device.send_json(answer("webrtc_answer", req_id))
            reply = await again.receive_json()
            assert [s["open"] for s in sockets(service)] == [True]
            return reply, req_id
    reply, req_id = run(scenario)
    assert reply == answer("webrtc_answer", req_id)
    assert [(s["transport"], s["message"]["req_id"]) for s in sent(service)] == [
        ("ws", req_id), ("http", req_id), ("ws", "s3-marker"), ("ws", req_id)]
    assert browsers(service)[0]["received"][1:] == []


@pytest.mark.parametrize("frame", [
    "not json",
    "[]",
    json.dumps(answer("webrtc_answer", "")),
    json.dumps({"type": "acl_changed"}),
    json.dumps({"type": "webrtc_offer", "payload": {}, "req_id": "someone-elses"}),
    json.dumps({"type": "webrtc_candidate_up", "payload": {}, "req_id": "::up"}),
])
def test_frames_a_browser_may_not_send_are_refused_to_it_and_kept_from_the_device(service, frame):
    headers = sign_in(service)

    async def scenario(session):
        socket, req_id = await browser(session, service, headers)
        await socket.send_str(frame)
        refused = await socket.receive_json()
        await socket.send_json(offer("webrtc_offer", req_id))
        await poll_until(lambda: len(browsers(service)[0]["sent"]) == 2, "both frames")
        return refused, req_id
    refused, req_id = run(scenario)
    assert refused["type"] == "error" and refused["payload"]["detail"]
    assert [m["req_id"] for m in service.call("POST", POLL, DEVICE)[1]["messages"]] == [req_id]
