"""The local gate (Host, Origin, Fetch Metadata, relay header, switch), path cleaning, routes and
embedded files."""

import pytest

from conftest import assert_text_error, request, running

LIST = "/api/list?path="


@pytest.fixture(scope="module")
def gated(tmp_path_factory):
    base = tmp_path_factory.mktemp("gated")
    with running(base, folder=base / "share") as launcher:
        yield launcher


@pytest.fixture(scope="module")
def ungated(tmp_path_factory):
    base = tmp_path_factory.mktemp("ungated")
    with running(base, folder=base / "share", env={"CORVIA_LOCAL_GATE": " Off "}) as launcher:
        yield launcher


@pytest.fixture(scope="module")
def other_port(gated):
    """A port of 127.0.0.1 other than the launcher's; it only appears in headers, so nothing need listen."""
    return gated.port % 65535 + 1


HOSTS = [
    ("127.0.0.1:{p}", True),
    ("localhost:{p}", True),
    ("[::1]:{p}", True),
    ("LOCALHOST:{p}", True),
    ("127.0.0.1", False),
    ("127.0.0.1:{q}", False),
    ("127.0.0.2:{p}", False),
    ("corvia.example:{p}", False),
    ("", False),
]


@pytest.mark.parametrize("host, passes", HOSTS)
def test_host(gated, other_port, host, passes):
    reply = gated.get(LIST, host=host.format(p=gated.port, q=other_port))
    if passes:
        assert reply.status == 200, reply
    else:
        assert_text_error(reply, 403, "forbidden")


ORIGINS = [
    # (Origin or None for none, X-WebRTC-Auth or None, passes)
    (None, None, True),
    ("", None, True),
    ("http://127.0.0.1:{p}", None, True),
    ("http://localhost:{p}", None, True),
    ("http://[::1]:{p}", None, True),
    ("HTTP://LocalHost:{p}", None, True),
    ("http://127.0.0.1", None, False),
    ("http://127.0.0.1:{q}", None, False),
    ("https://127.0.0.1:{p}", None, False),
    ("null", None, False),
    ("https://corvia.example", None, False),
    ("https://corvia.example", "", False),
    ("https://corvia.example", "someone@corvia.example", True),
    ("https://corvia.example", "local", True),
]


@pytest.mark.parametrize("origin, auth, passes", ORIGINS)
def test_origin(gated, other_port, origin, auth, passes):
    headers = []
    if origin is not None:
        headers.append(("Origin", origin.format(p=gated.port, q=other_port)))
    if auth is not None:
        headers.append(("X-WebRTC-Auth", auth))
    reply = gated.get(LIST, headers=headers)
    if passes:
        assert reply.status == 200, reply
    else:
        assert_text_error(reply, 403, "forbidden")


FETCH_SITES = [
    # (Sec-Fetch-Site, target, X-WebRTC-Auth or None, passes)
    ("cross-site", LIST, None, False),
    ("Cross-Site", "/api/thumb?path=welcome.txt&s=96", None, False),
    ("cross-site", "/api/download_zip?path=welcome.txt", None, False),
    # Another port of 127.0.0.1 is the same site.
    ("same-site", LIST, None, False),
    ("same-origin", LIST, None, True),
    ("none", LIST, None, True),
    ("cross-site", "/", None, True),
    ("cross-site", LIST, "someone@corvia.example", True),
]


@pytest.mark.parametrize("site, target, auth, passes", FETCH_SITES)
def test_fetch_site(gated, site, target, auth, passes):
    headers = [("Sec-Fetch-Site", site)] + ([("X-WebRTC-Auth", auth)] if auth else [])
    reply = gated.get(target, headers=headers)
    if passes:
        assert reply.status == 200, reply
    else:
        assert_text_error(reply, 403, "forbidden")


def test_cross_site_preflight_is_refused(gated):
    # The preflight of a request that would carry the relay header names it but cannot carry it.
    reply = request(gated.port, "OPTIONS", "/api/mkdir", headers={
        "Origin": "https://corvia.example", "Sec-Fetch-Site": "cross-site",
        "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "content-type,x-webrtc-auth"})
    assert_text_error(reply, 403, "forbidden")
    assert not any(k.lower().startswith("access-control-") for k in reply.headers.keys())


@pytest.mark.parametrize("host, headers", [
    ("corvia.example", {"Origin": "https://corvia.example"}),
    ("127.0.0.1", {}),
    ("127.0.0.1:1", {"Origin": "http://127.0.0.1:1"}),
    ("127.0.0.1:1", {"Sec-Fetch-Site": "cross-site"}),
])
def test_switched_off_gate_serves_everyone(ungated, host, headers):
    assert ungated.get(LIST, host=host, headers=headers).status == 200


@pytest.mark.parametrize("target, location", [
    ("/api/../api/list", "/api/list"),
    ("/api/./list", "/api/list"),
    ("//api/list", "/api/list"),
    ("/api//list", "/api/list"),
    ("/static/vendor", "/static/vendor/"),
    ("/a/..", "/"),
])
def test_unclean_paths_redirect_permanently(gated, target, location):
    reply = gated.get(target)
    assert reply.status == 301, reply
    assert reply.header("Location") == location


@pytest.mark.parametrize("target, content_type, starts", [
    ("/", "text/html; charset=utf-8", b""),
    ("/static/corvia.png", "image/png", b"\x89PNG\r\n\x1a\n"),
    ("/static/favicon.png", "image/png", b"\x89PNG\r\n\x1a\n"),
])
def test_embedded_files(gated, target, content_type, starts):
    reply = gated.get(target)
    assert reply.status == 200, reply
    assert reply.header("Content-Type") == content_type
    assert reply.body.startswith(starts) and len(reply.body) > len(starts)


@pytest.mark.parametrize("target, status, message", [
    ("/index.html", 404, "404 page not found"),
    ("/api/list/", 404, "404 page not found"),
    ("/api/desktop/public", 404, "404 page not found"),
    ("/static/corvia.png/", 404, "404 page not found"),
    ("/static/vendor/x..y", 403, "no"),
    ("/static/vendor/fonts/..woff2", 403, "no"),
    ("/static/vendor/missing.js", 404, "not found"),
    ("/static/vendor/", 404, "not found"),
])
def test_error_routes(gated, target, status, message):
    assert_text_error(gated.get(target), status, message)


POST_ONLY = ["/api/mkdir", "/api/delete", "/api/delete_batch", "/api/rename", "/api/move",
             "/api/upload", "/api/upload_init", "/api/upload_chunk", "/api/upload_stream",
             "/api/upload_finish", "/api/upload_cancel", "/api/link_code", "/api/onboard_dismiss"]


@pytest.mark.parametrize("target", POST_ONLY)
def test_state_changing_endpoints_refuse_get(gated, target):
    assert_text_error(gated.get(target), 405, "method")
