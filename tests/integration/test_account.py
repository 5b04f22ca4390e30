"""Link code, onboarding banner and update check: the launcher's calls to the service, against
the devservice answering each way, answering too late, and not there at all."""

import concurrent.futures
import os
import re

import pytest

from conftest import assert_text_error, mode_of, read_text, request, running
from support_devservice import devservice  # noqa: F401  (fixture)

MINT = "/api/desktop/mint_code"
REGISTER = "/api/desktop/register"
VERSION = "/api/desktop/version"
# A redirect target that must never receive the device's credentials.
ELSEWHERE = "/elsewhere"
IDENTITY = ("device.id", "device.key")
NO_CONNECTION = {"error": "No connection to 127.0.0.1"}


@pytest.fixture(scope="module")
def launcher(tmp_path_factory, devservice):  # noqa: F811
    base = tmp_path_factory.mktemp("account")
    with running(base, folder=base / "shared", env=devservice.launcher_env()) as started:
        # The start-up registration must be in before a test scripts the register answers.
        devservice.wait_requests(REGISTER)
        yield started


@pytest.fixture
def service(launcher, devservice):  # noqa: F811
    """A devservice without state, a banner not dismissed, and identity files put back after."""
    devservice.reset()
    flag = launcher.appdir / "onboard_dismissed"
    flag.unlink(missing_ok=True)
    saved = {name: (launcher.appdir / name).read_bytes() for name in IDENTITY}
    yield devservice
    for name, content in saved.items():
        (launcher.appdir / name).write_bytes(content)
        os.chmod(launcher.appdir / name, 0o600)


# Readers trim: the agent rewrites "device.id" with a line feed while the launcher runs.
def identity(launcher):
    return {"device_id": read_text(launcher.appdir / "device.id").strip(),
            "device_secret": read_text(launcher.appdir / "device.key").strip()}


def call(launcher, method, target):
    return request(launcher.port, method, target, body=b"" if method == "POST" else None)


def link_code(launcher):
    return call(launcher, "POST", "/api/link_code")


def onboard(launcher):
    reply = call(launcher, "GET", "/api/onboard")
    assert reply.status == 200 and reply.header("Content-Type") == "application/json", reply
    return reply.json()


def update_check(launcher):
    return call(launcher, "GET", "/api/update-check")


def assert_json(reply, status, value):
    assert reply.status == status, reply
    assert reply.header("Content-Type") == "application/json", reply
    assert reply.json() == value, reply


def assert_credentials_sent(launcher, sent):
    assert [(r["method"], r["headers"].get("content-type"), r["json"]) for r in sent] == \
        [("POST", "application/json", identity(launcher))]


def test_link_with_the_service_defaults(launcher, service):
    reply = link_code(launcher)
    assert reply.status == 200 and reply.header("Content-Type") == "application/json", reply
    code = reply.json()["code"]
    assert re.fullmatch(r"[A-Z2-9]{4}-[A-Z2-9]{4}", code), reply
    assert_credentials_sent(launcher, service.requests(MINT))
    assert onboard(launcher) == {"show": True}
    assert not (launcher.appdir / "onboard_dismissed").exists()

    assert service.call("POST", "/api/desktop/link", {"code": code})[0] == 200
    assert onboard(launcher) == {"show": False}
    flag = launcher.appdir / "onboard_dismissed"
    assert flag.read_text() == "1" and mode_of(flag) == 0o600
    asked = len(service.requests(REGISTER))
    assert onboard(launcher) == {"show": False}
    assert len(service.requests(REGISTER)) == asked, "a dismissed banner must not ask the service"

    assert_json(link_code(launcher), 409, {"claimed": True, "error": "This PC is already linked to an account."})
    assert identity(launcher)["device_secret"] not in launcher.log()


LINK_CASES = [
    # (service's answer to the mint request, launcher's status, its body: bytes as they stand or JSON)
    ({"status": 201, "text": '{"code": "K7Q2-9XWD",  "note": "<b>"}'}, 201, b'{"code": "K7Q2-9XWD",  "note": "<b>"}'),
    ({"status": 204}, 204, b""),
    ({"status": 409, "body": {"detail": "already linked"}}, 409, {"claimed": True, "error": "already linked"}),
    ({"status": 409, "text": ""}, 409, {"claimed": True, "error": "HTTP 409"}),
    ({"status": 500, "text": "upstream <down>"}, 500, {"error": "HTTP 500"}),
    ({"status": 403, "body": {"detail": "bad <secret>"}}, 403, {"error": "bad <secret>"}),
    ({"status": 422, "body": {"detail": [{"msg": "field required"}]}}, 422, {"error": "HTTP 422"}),
    ({"status": 400, "body": {"detail": "", "claimed": True}}, 400, {"error": "HTTP 400"}),
    # The credentials stay with the service's origin: the redirect is answered, not followed.
    ({"status": 307, "headers": {"Location": ELSEWHERE}, "body": {"moved": True}}, 307, b'{"moved": true}'),
    # A reply longer than the launcher reads is no reply.
    ({"status": 200, "text": "x" * 65537}, 503, NO_CONNECTION),
]


@pytest.mark.parametrize("answer, status, body", LINK_CASES,
                         ids=["201", "204", "409", "409-bare", "500-text", "403", "422-detail-list",
                              "400-empty-detail", "307", "oversized"])
def test_link_code_answers(launcher, service, answer, status, body):
    service.script(MINT, answer)
    service.script(ELSEWHERE, {"status": 201, "body": {"code": "WRONG"}})
    reply = link_code(launcher)
    if isinstance(body, bytes):
        assert (reply.status, reply.body) == (status, body), reply
        assert reply.header("Content-Type") == "application/json", reply
    else:
        assert_json(reply, status, body)
    assert_credentials_sent(launcher, service.requests(MINT))
    assert service.requests(ELSEWHERE) == []


@pytest.mark.parametrize("name, content", [("device.id", None), ("device.key", None), ("device.key", " \n")],
                         ids=["no-id", "no-key", "blank-key"])
def test_without_identity_nothing_is_asked(launcher, service, name, content):
    path = launcher.appdir / name
    if content is None:
        path.unlink()
    else:
        path.write_text(content)
    assert_json(link_code(launcher), 400, {"error": "This PC is not set up yet."})
    assert onboard(launcher) == {"show": True}
    assert service.requests(MINT) == [] and service.requests(REGISTER) == []


ONBOARD_CASES = [
    # (service's answer to the register request, banner shown)
    ({"status": 200, "body": {"claimed": True}}, False),
    ({"status": 200, "body": {"claimed": True}, "delay": 1}, False),
    ({"status": 200, "body": {"claimed": False}}, True),
    ({"status": 201, "body": {"claimed": True}}, True),
    ({"status": 200, "body": {"claimed": "true"}}, True),
    ({"status": 200, "text": "claimed"}, True),
    ({"status": 500, "body": {"claimed": True}}, True),
    ({"status": 307, "headers": {"Location": ELSEWHERE}}, True),
]


@pytest.mark.parametrize("answer, show", ONBOARD_CASES,
                         ids=["claimed", "claimed-slowly", "unclaimed", "201", "claimed-as-text",
                              "not-json", "500", "307"])
def test_onboard_asks_whether_claimed(launcher, service, answer, show):
    service.script(REGISTER, answer)
    service.script(ELSEWHERE, {"status": 200, "body": {"claimed": True}})
    assert onboard(launcher) == {"show": show}
    assert (launcher.appdir / "onboard_dismissed").exists() == (not show)
    assert_credentials_sent(launcher, service.requests(REGISTER))
    assert service.requests(ELSEWHERE) == []


def test_dismiss_hides_the_banner_for_good(launcher, service):
    flag = launcher.appdir / "onboard_dismissed"
    assert_text_error(call(launcher, "GET", "/api/onboard_dismiss"), 405, "method")
    assert not flag.exists()
    assert_json(call(launcher, "POST", "/api/onboard_dismiss"), 200, {"ok": True})
    assert flag.read_text() == "1" and mode_of(flag) == 0o600
    assert onboard(launcher) == {"show": False}
    assert service.requests(REGISTER) == []


def version_text(size):
    """A version description of exactly `size` bytes."""
    head, tail = '{"latest": "1.3.0", "pad": "', '"}'
    return head + "x" * (size - len(head) - len(tail)) + tail


UPDATE_CASES = [
    # (service's answer to the version query, launcher's status, its body)
    ({"status": 200, "text": '{"latest": "9.0",  "x": "<&>"}'}, 200, b'{"latest": "9.0",  "x": "<&>"}'),
    ({"status": 200, "text": version_text(65536)}, 200, version_text(65536).encode()),
    # Cut short, the description would no longer be JSON.
    ({"status": 200, "text": version_text(65537)}, 503, b"{}\n"),
    ({"status": 404, "body": {"detail": "Not Found"}}, 503, b"{}\n"),
    ({"status": 500, "text": "oops"}, 503, b"{}\n"),
]


@pytest.mark.parametrize("answer, status, body", UPDATE_CASES,
                         ids=["passed-unchanged", "64KiB", "over-64KiB", "404", "500"])
def test_update_check_answers(launcher, service, answer, status, body):
    service.script(VERSION, answer)
    reply = update_check(launcher)
    assert (reply.status, reply.body) == (status, body), reply
    assert reply.header("Content-Type") == "application/json", reply
    sent = service.requests(VERSION)
    assert [(r["method"], r["headers"].get("accept")) for r in sent] == [("GET", "application/json")]


def test_update_check_with_the_service_defaults(launcher, service):
    description = service.call("GET", VERSION)[1]
    assert set(description) == {"latest", "download", "notes_url"}
    assert_json(update_check(launcher), 200, description)


def test_a_slow_service_is_given_up_at_each_limit(launcher, service):
    # Each answer comes 2 s after its limit (15 s, 6 s, 10 s); the three wait side by side.
    service.script(MINT, {"delay": 17})
    service.script(REGISTER, {"delay": 8})
    service.script(VERSION, {"delay": 12})
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        linking = pool.submit(link_code, launcher)
        banner = pool.submit(onboard, launcher)
        update = pool.submit(update_check, launcher)
        assert_json(linking.result(), 503, NO_CONNECTION)
        assert banner.result() == {"show": True}
        assert (update.result().status, update.result().body) == (503, b"{}\n")
    assert not (launcher.appdir / "onboard_dismissed").exists()
    assert all(len(service.requests(path)) == 1 for path in (MINT, REGISTER, VERSION))


def test_an_unreachable_service(tmp_path):
    # The harness points the launcher at a port where nothing listens.
    with running(tmp_path, folder=tmp_path / "shared") as launcher:
        assert_json(link_code(launcher), 503, NO_CONNECTION)
        assert onboard(launcher) == {"show": True}
        assert not (launcher.appdir / "onboard_dismissed").exists()
        reply = update_check(launcher)
        assert (reply.status, reply.body) == (503, b"{}\n"), reply


LOCAL_ONLY = [("POST", "/api/link_code", MINT), ("GET", "/api/onboard", REGISTER),
              ("POST", "/api/onboard_dismiss", None)]
RELAY_MARKS = [  # X-WebRTC-Auth fields of the request, and whether it comes from the computer itself
    ([], True),
    ([""], True),
    (["local"], True),
    ([" local "], True),
    (["mallory@example.com"], False),
    (["Local"], False),
    (["local", "mallory@example.com"], False),
    (["mallory@example.com", "local"], False),
]


@pytest.mark.parametrize("auth, local", RELAY_MARKS)
@pytest.mark.parametrize("method, target, service_path", LOCAL_ONLY)
def test_linking_and_onboarding_answer_only_the_computer_itself(launcher, service, method, target, service_path,
                                                                auth, local):
    headers = [("X-WebRTC-Auth", value) for value in auth]
    if any(value.strip() for value in auth):
        # What the relay sends along: the remote page's own Origin.
        headers.append(("Origin", "https://corvia.example"))
    reply = request(launcher.port, method, target, headers=headers, body=b"" if method == "POST" else None)
    flag = launcher.appdir / "onboard_dismissed"
    if local:
        assert reply.status != 403, reply
        return
    assert_json(reply, 403, {"error": "Only this computer itself can do this."})
    assert not flag.exists()
    if service_path:
        assert service.requests(service_path) == []
