"""The provision command: identity, shared folder and registration against a stand-in service."""

import json

import pytest

from conftest import Launcher, mode_of, read_text

CASES = [
    # (registration reply: status and redirect path, error logged or None)
    ((201, None), None),
    ((404, None), "register HTTP 404"),
    ((500, None), "register HTTP 500"),
    ((302, "/ok"), None),
    ((307, "/ok"), None),
]


@pytest.mark.parametrize("reply, error", CASES, ids=["201", "404", "500", "302-to-201", "307-to-201"])
def test_provision(tmp_path, stand_in, reply, error):
    stand_in.register_reply = reply
    stand_in.requests.clear()
    launcher = Launcher(tmp_path, args=(), env={"CORVIA_SERVICE_ORIGIN": stand_in.origin})
    folder = tmp_path / "picked" / "Shared"
    process = launcher.spawn(["--provision", "--dir", str(folder)])
    try:
        assert process.wait(timeout=30) == 0, launcher.diagnostics()
    finally:
        process.kill()

    device_id = read_text(launcher.appdir / "device.id")
    secret = read_text(launcher.appdir / "device.key")
    expected = (f"registered {device_id}" if error is None
                else f"register failed (will retry on run): {error}")
    assert expected in launcher.log().splitlines(), launcher.log()

    method, path, headers, body = stand_in.requests[0]
    assert (method, path) == ("POST", "/api/desktop/register")
    assert headers.get("Content-Type") == "application/json"
    assert json.loads(body) == {"device_id": device_id, "device_secret": secret}
    status, redirect = reply
    assert [r[1] for r in stand_in.requests] == ["/api/desktop/register"] + ([redirect] if redirect else [])
    if status == 307:
        assert stand_in.requests[1][0] == "POST" and stand_in.requests[1][3] == body

    assert folder.is_dir() and mode_of(folder) == 0o755
    assert read_text(launcher.appdir / "folder.txt") == str(folder)
    assert mode_of(launcher.appdir / "device.id") == mode_of(launcher.appdir / "device.key") == 0o600
    assert not (launcher.appdir / "port.txt").exists()
