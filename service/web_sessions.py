"""Web session tokens: the cookie's value, its stored digest, its CSRF token and its lifetime.

The cookie holds 32 random bytes (URL-safe Base64); the database holds only their SHA-256, so a
copy of the database signs no one in. The CSRF token is derived from the cookie's token with
HMAC, so it is per session, needs no storage, and does not reveal the token.
"""

import base64
import binascii
import hashlib
import hmac
import secrets

COOKIE = "corvia_session"
TOKEN_BYTES = 32
# A session ends after 30 days without use, and 90 days after sign-in whatever its use.
IDLE_LIFETIME = 30 * 86400
MAX_LIFETIME = 90 * 86400
# The expiry moves forward at most once a day, so most requests read the session, not write it.
SLIDE_STEP = 86400
MAX_SESSIONS_PER_USER = 30
CSRF_LABEL = b"corvia csrf token"


def encode(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")


def new_token():
    """A fresh cookie value."""
    return encode(secrets.token_bytes(TOKEN_BYTES))


def token_bytes(cookie_value):
    """The cookie's 32 bytes, or None when the value is not one of our tokens."""
    if not isinstance(cookie_value, str) or len(cookie_value) != 43 or not cookie_value.isascii():
        return None
    try:
        raw = base64.urlsafe_b64decode(cookie_value + "=")
    except (binascii.Error, ValueError):
        return None
    return raw if len(raw) == TOKEN_BYTES and encode(raw) == cookie_value else None


def digest(cookie_value):
    """What the database keeps of a cookie value; None for a value that is not a token."""
    raw = token_bytes(cookie_value)
    return hashlib.sha256(raw).digest() if raw is not None else None


def csrf_token(cookie_value):
    return encode(hmac.new(token_bytes(cookie_value), CSRF_LABEL, hashlib.sha256).digest())


def csrf_matches(cookie_value, presented):
    if not isinstance(presented, str):
        return False
    return hmac.compare_digest(csrf_token(cookie_value).encode(),
                               presented.encode("utf-8", "replace"))


def expiry(created_at, now):
    """When a session used now ends."""
    return min(now + IDLE_LIFETIME, created_at + MAX_LIFETIME)


def needs_slide(created_at, expires_at, now):
    return expiry(created_at, now) - expires_at >= SLIDE_STEP
