"""The agent's proxy between an aiortc browser and a recording upstream: request messages in every
order, the headers that pass and those that do not, refused URLs, redirects, the framing of
replies (a truncated body among them) and the sessions endpoint."""

import json
import re

import pytest

from support_proxy import (DEVICE_ID, EARLY_LIMIT, FRAME_PAYLOAD, HELD_BACK, FakeUpstream,
                           RemoteSession, logged, needs_agent, new_id, pattern, short, upstream, wait_log,
                           with_agent)
from support_agent import devservice, service  # noqa: F401

pytestmark = needs_agent

A, B, C = pattern(0, 150000), pattern(7, 70000), pattern(11, 5000)

# Steps of one request: ("frames", label, bytes), ("head", label), ("head in fragments", label,
# order), ("end", label), ("deferred",) waits until the agent holds an end that came first,
# ("id alone", label) sends a frame of the 16 id bytes, ("raw", label, bytes) a message as it is.
ORDERS = [
    ("end before head", [("frames", "corvos_data", A), ("end", "corvos_data"), ("deferred",), ("head", "corvos")], A),
    ("frames before head", [("frames", "corvos_data", A), ("head", "corvos_data"), ("frames", "corvos_data", B),
                            ("end", "corvos_data")], A + B),
    ("head in fragments 2,0,0,1", [("head in fragments", "corvos_data", [2, 0, 0, 1]), ("frames", "corvos_data", B),
                                   ("end", "corvos_data")], B),
    ("a 16-byte frame and a 15-byte message", [("head", "corvos_data"), ("frames", "corvos_data", B),
                                               ("id alone", "corvos_data"), ("raw", "corvos_data", b"\x01" * 15),
                                               ("frames", "corvos_data", C), ("end", "corvos_data")], B + C),
    ("early frames past the limit", [("frames", "corvos_data", pattern(3, EARLY_LIMIT)),
                                     ("frames", "corvos_data", b"x"), ("frames", "corvos_data", C),
                                     ("head", "corvos_data"), ("frames", "corvos_data", B),
                                     ("end", "corvos_data")], C + B),
]


async def play(agent, session, steps, request_id, url, piped):
    headers = {"Content-Type": "application/octet-stream", **({"X-Stream-Upload": "true"} if piped else {})}
    head = {"type": "http_request_stream_start", "requestId": request_id, "method": "POST", "url": url,
            "headers": headers}
    for step in steps:
        kind, label = step[0], step[1] if len(step) > 1 else None
        if kind == "frames":
            await session.frames(label, request_id, step[2])
        elif kind == "head":
            session.send_json(label, head)
        elif kind == "head in fragments":
            session.fragments(label, json.dumps(head), step[2], total=3)
        elif kind == "end":
            session.end(label, request_id)
        elif kind == "deferred":
            await wait_log(agent, f"[Proxy] stream_end DEFERRED (no stream_start yet) req={request_id}")
        elif kind == "id alone":
            session.frame(label, request_id, b"")
        elif kind == "raw":
            session.send(label, step[2])


@pytest.mark.parametrize("piped", [False, True], ids=["buffered", "piped"])
def test_request_messages_in_any_order_reach_the_upstream_as_one_body(tmp_path, service, upstream, piped):  # noqa: F811
    async def scenario(agent):
        async with RemoteSession(service) as session:
            for name, steps, body in ORDERS:
                request_id = new_id()
                url = f"/echo?case={request_id}"
                await play(agent, session, steps, request_id, url, piped)
                reply = await session.answer(request_id)
                assert (reply.status, reply.json()) == (200, {"n": len(body)}), name
                [seen] = upstream.to(url)
                assert seen.body == body, f"{name}: {len(seen.body)} bytes reached the upstream, not {len(body)}"
                if piped:
                    assert seen.chunked and not seen.values("Content-Length"), (name, seen.headers)
                    assert not seen.values("X-Stream-Upload"), (name, seen.headers)
                else:
                    assert seen.values("Content-Length") == [str(len(body))] and not seen.chunked, (name, seen.headers)
                expected_line = {
                    "end before head": f"[Proxy] Applying deferred stream_end (pipe) req={short(request_id)}" if piped
                    else f"[Proxy] Applying deferred stream_end req={short(request_id)} bodyLen={len(body)}",
                    "early frames past the limit":
                    f"[Proxy] bodyBuffer overflow req={short(request_id)} ({EARLY_LIMIT + 1} > {EARLY_LIMIT})",
                }.get(name)
                assert not expected_line or logged(agent, expected_line), (name, expected_line)

    with_agent(tmp_path, service, upstream.url, scenario)


HOSTILE_REQUEST_HEADERS = {"Host": "evil.example", "X-WebRTC-Auth": "mallory@evil.example", "X-WEBRTC-NAME": "Mallory",
                           "x-webrtc-conntype": "relay", "x-custom-thing": "kept"}


def test_the_upstream_learns_the_remote_user_from_the_agent_alone(tmp_path, service, upstream):  # noqa: F811
    async def scenario(agent):
        # An offer without sender reaches the proxy as "unknown" (the dispatcher's fallback), so the
        # proxy's own "local" is out of a session's reach.
        for session_id, sender, auth, name in [("s1", ("ann@example.com", "Ann"), "ann@example.com", "Ann"),
                                               ("s2", ("", ""), "unknown", "unknown")]:
            async with RemoteSession(service, session_id, *sender) as session:
                await session.connected_as("p2p")
                url = f"/echo?session={session_id}"
                reply = await session.fetch(url, headers=HOSTILE_REQUEST_HEADERS)
                assert reply.status == 200
                [seen] = upstream.to(url)
                assert seen.values("Host") == [f"127.0.0.1:{upstream.port}"], seen.headers
                assert seen.values("X-WebRTC-Auth") == [auth], seen.headers
                assert seen.values("X-WebRTC-Name") == [name], seen.headers
                assert seen.values("X-WebRTC-ConnType") == ["p2p"], seen.headers
                assert ("X-Custom-Thing", "kept") in seen.headers, seen.headers

    with_agent(tmp_path, service, upstream.url, scenario)


REMOTE = f"/remote/{DEVICE_ID}"
LOCATIONS = [
    ("http://127.0.0.1:5000/x?y", f"{REMOTE}/x?y"),
    ("http://localhost:5000/a/b?c=d", f"{REMOTE}/a/b?c=d"),
    ("/already/local", f"{REMOTE}/already/local"),
    ("relative/x", "relative/x"),
    ("http://127.0.0.1:8777/x", "http://127.0.0.1:8777/x"),
    ("https://example.org/x", "https://example.org/x"),
]


def test_response_headers_are_filtered_and_locations_rewritten(tmp_path, service, upstream):  # noqa: F811
    async def scenario(agent):
        async with RemoteSession(service) as session:
            reply = await session.fetch(f"/{DEVICE_ID}/headers")
            assert (reply.status, reply.body) == (200, b"headers")
            names = {name.lower() for name in reply.headers}
            for name, _ in HELD_BACK + [("Transfer-Encoding", "")]:
                assert name.lower() not in names, reply.headers
            assert "x-empty" not in names, reply.headers
            assert reply.headers["Set-Cookie"] == "first=1" and reply.headers["X-Kept"] == "yes", reply.headers
            for location, expected in LOCATIONS:
                reply = await session.fetch("/location?to=" + location.replace("?", "%3F").replace("&", "%26"))
                assert reply.headers["Location"] == expected, (location, reply.headers)

    with_agent(tmp_path, service, upstream.url, scenario)


@pytest.mark.parametrize("piped", [False, True], ids=["buffered", "piped"])
def test_a_url_that_does_not_begin_with_a_slash_is_refused(tmp_path, service, upstream, piped):  # noqa: F811
    other = FakeUpstream()
    try:
        async def scenario(agent):
            async with RemoteSession(service) as session:
                for url in ["@evil.example/x", f"@127.0.0.1:{other.port}/x", "evil.example/x", f"{DEVICE_ID}/x"]:
                    reply = await session.fetch(url, method="POST", body=b"body", piped=piped)
                    assert reply.status == 400 and not reply.frames and "incomplete" not in reply.end[1], (url, reply)
                assert upstream.exchanges == [] and other.exchanges == []

        with_agent(tmp_path, service, upstream.url, scenario)
    finally:
        other.close()


def test_redirects_are_followed_to_the_final_page(tmp_path, service, upstream):  # noqa: F811
    cases = [  # method, body, status, location, what the final request is
        ("GET", b"", 302, "/final", ("GET", b"")),
        ("POST", b"form", 303, f"{upstream.url}/final", ("GET", b"")),
        ("POST", b"form", 307, "/final", ("POST", b"form")),
    ]

    async def scenario(agent):
        async with RemoteSession(service) as session:
            for method, body, status, location, (final_method, final_body) in cases:
                upstream.exchanges.clear()
                reply = await session.fetch(f"/redirect?status={status}&to={location}", method=method, body=body)
                assert (reply.status, reply.body) == (200, b"final page"), (status, reply)
                assert "Location" not in reply.headers, reply.headers
                first, final = upstream.exchanges
                assert (first.method, bytes(first.body)) == (method, body)
                assert (final.method, final.target, bytes(final.body)) == (final_method, "/final", final_body), status

    with_agent(tmp_path, service, upstream.url, scenario)


FRAMINGS = [  # target, status, body frame sizes, end message members besides type and requestId
    ("/bytes?n=100000", 200, [FRAME_PAYLOAD] * 3 + [1696], {}),
    ("/bytes?n=0&status=204", 204, [], {}),
    ("/bytes?n=70000&chunked=1", 200, [FRAME_PAYLOAD, FRAME_PAYLOAD, 4464], {}),
    ("/truncated", 200, [600], {"incomplete": True, "expected": 1000, "sent": 600}),
]


def test_replies_come_in_full_frames_and_a_truncated_body_is_reported(tmp_path, service, upstream):  # noqa: F811
    async def scenario(agent):
        async with RemoteSession(service) as session:
            frames = {}
            for target, status, sizes, members in FRAMINGS:
                reply = await session.fetch(target)
                assert reply.status == status, target
                assert {k: v for k, v in reply.end[1].items() if k not in ("type", "requestId")} == members, target
                assert reply.labels() == {"corvos_data"}, target
                if target != "/truncated":
                    assert reply.body == pattern(0, sum(sizes)), target
                else:
                    assert reply.body == b"t" * 600
                    await wait_log(agent, f"[Proxy] INCOMPLETE download req={short(reply.id)} sent=600 expected=1000")
                frames[target] = [len(payload) for _, payload in reply.frames]
            assert frames == {target: sizes for target, _, sizes, _ in FRAMINGS}

    with_agent(tmp_path, service, upstream.url, scenario)


CREATED_AT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


def test_the_sessions_endpoint_lists_and_disconnects_sessions(tmp_path, service, upstream):  # noqa: F811
    async def scenario(agent):
        # Two sessions of one user, one of another: each user sees and ends only their own.
        sessions = [RemoteSession(service, f"s{n}", email=f"user{n // 3 + 1}@example.com", name=f"User {n // 3 + 1}")
                    for n in (1, 2, 3)]
        for session in sessions:
            await session.open()
        first, other = sessions[0], sessions[2]
        await first.connected_as("p2p")
        reply = await first.fetch(f"/{DEVICE_ID}/api/system/sessions")
        assert (reply.status, reply.start["statusText"]) == (200, "OK")
        assert reply.headers == {"Content-Type": "application/json"}
        assert len(reply.frames) == 1 and reply.labels() == {"corvos_data"}
        listing = reply.json()
        assert listing["max_sessions"] == 5
        assert sorted(s["id"] for s in listing["sessions"]) == ["s1", "s2"]
        [mine] = [s for s in listing["sessions"] if s["id"] == "s1"]
        assert (mine["email"], mine["name"], mine["conn_type"], mine["state"]) == \
            ("user1@example.com", "User 1", "p2p", "connected"), mine
        assert CREATED_AT.match(mine["created_at"]) and isinstance(mine["uptime_seconds"], int), mine
        assert (await first.sessions("XYZ"))[1]["max_sessions"] == 5

        not_found = (404, {"ok": False, "error": "session not found"})
        for query, expected, gone in [("/disconnect?id=s2&id=nope", not_found, None),
                                      ("/disconnect", not_found, None),
                                      ("/disconnect?id=", not_found, None),
                                      ("/disconnect?id=nope&id=s3", not_found, None),  # another user's
                                      ("/disconnect?x=1&id=s2", (200, {"ok": True}), "s2"),
                                      ("/disconnect?id=s2", not_found, None)]:
            assert await first.sessions(query) == expected, query
            if gone:
                await wait_log(agent, f'[WebRTC] Session "{gone}" force-closed by owner')
        assert [s["id"] for s in (await first.sessions())[1]["sessions"]] == ["s1"]
        assert [s["id"] for s in (await other.sessions())[1]["sessions"]] == ["s3"]
        reply = await first.fetch("/api/system/sessions/disconnect?id=nope")
        assert reply.start["statusText"] == "Not Found"
        assert upstream.exchanges == []
        for session in sessions:
            await session.close()

    with_agent(tmp_path, service, upstream.url, scenario)
