"""Secrets never reach the log: each way a log line may quote one is masked, what is not secret
stays readable, and the filter sees every logger's records once installed on the handlers."""

import io
import logging

import pytest

from log_redaction import install, redact

CASES = [
    # (logged text, secrets that must not appear, text that must stay)
    ('GET /ws/signal/device?device_id=pc-1&device_secret=s3cr3t-Value HTTP/1.1',
     ["s3cr3t-Value"], ["device_id=pc-1", "GET /ws/signal/device"]),
    ('POST /api/firmware/status {"device_id": "pc-1", "device_secret": "abc\\"def", "x": 1}',
     ["abc", "def"], ['"device_id": "pc-1"', '"x": 1']),
    ('{"email": "a@example.org", "password": "hunter2hunter2"}',
     ["hunter2hunter2"], ["a@example.org"]),
    ("{'current_password': 'old one here', 'new_password': 'new one here'}",
     ["old one here", "new one here"], []),
    ("Cookie: corvia_session=Q2Fu5W91c2VlbWU; theme=dark",
     ["Q2Fu5W91c2VlbWU", "theme=dark"], ["Cookie:"]),
    ("Set-Cookie: corvia_session=Q2Fu5W91c2VlbWU; HttpOnly; Path=/",
     ["Q2Fu5W91c2VlbWU"], []),
    ("<CIMultiDictProxy('Host': 'files.example.org', 'Cookie': 'corvia_session=abcdef')>",
     ["abcdef"], ["files.example.org"]),
    ('headers {"X-CSRF-Token": "tok-123456"}', ["tok-123456"], []),
    ("X-CSRF-Token: tok-123456\nHost: files.example.org", ["tok-123456"],
     ["Host: files.example.org"]),
    ("Authorization: Bearer eyJhbGciOi.payload.sig", ["eyJhbGciOi"], []),
    ("upstream said Bearer eyJhbGciOi.payload.sig", ["eyJhbGciOi"], ["upstream said"]),
    ("GET /signup?invitation=ABCDE-FGHJK-LMNPQ-RSTUV", ["ABCDE-FGHJK"], ["/signup?"]),
    ('{"code": "ABCD-2345", "expires_in": 600}', ["ABCD-2345"], ['"expires_in": 600']),
    ('link {"code": 12345678}', ["12345678"], []),
    ("turn username=1700000000:pc-1 credential=q+/Zm9vYmFy=", ["q+/Zm9vYmFy"],
     ["username=1700000000:pc-1"]),
    ("POST /api/device/turn/credentials token=abc&x=1", ["abc"], ["x=1"]),
    ('GET /s/Zm9vYmFyYmF6 HTTP/1.1" 200', ["Zm9vYmFyYmF6"], ["HTTP/1.1"]),
    ("https://files.example.org/s/Zm9vYmFyYmF6?x=1", ["Zm9vYmFyYmF6"],
     ["https://files.example.org"]),
    # Not secrets: kept whole.
    ("status_code=200 exit_code=3 device_id=pc-1 lan_ips=['192.0.2.1']", [],
     ["status_code=200 exit_code=3 device_id=pc-1 lan_ips=['192.0.2.1']"]),
    ("GET /api/browser/devices HTTP/1.1 200", [], ["GET /api/browser/devices HTTP/1.1 200"]),
]


@pytest.mark.parametrize("text, secrets, kept", CASES, ids=[c[0][:40] for c in CASES])
def test_secrets_are_masked(text, secrets, kept):
    masked = redact(text)
    for secret in secrets:
        assert secret not in masked, masked
    for part in kept:
        assert part in masked, masked
    assert redact(masked) == masked


def test_every_logger_arguments_and_tracebacks_go_through_the_filter():
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    root = logging.getLogger("corvia-test-root")
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    try:
        install(root)
        child = logging.getLogger("corvia-test-root.accounts")
        child.info("request %s with %r", "/x?device_secret=from-args", {"password": "in-a-dict"})
        try:
            raise ValueError("bad body {'token': 'in-a-traceback'}")
        except ValueError:
            child.exception("failed for device_secret=%s", "in-the-message")
        child.warning("unformattable %s %s", "password=too-few-args")
    finally:
        root.removeHandler(handler)
    logged = stream.getvalue()
    for secret in ("from-args", "in-a-dict", "in-a-traceback", "in-the-message", "too-few-args"):
        assert secret not in logged, logged
    assert "ValueError" in logged and "request /x?device_secret=***" in logged
