"""The shares table: public links to one file of a device, found by their token's digest.

Each function is a store job, fn(conn, ...): run it with store.read/write. The token is made by
the device's own application and is the link's whole secret, so only its SHA-256 is kept; a
link is found by looking that digest up, never by comparing tokens.
"""

import hashlib
import re
import sqlite3
import unicodedata
from dataclasses import dataclass

TOKEN = re.compile(r"[A-Za-z0-9_-]{16,256}")
MAX_NAME = 255
MAX_SHARES_PER_DEVICE = 1000


class TokenTaken(Exception):
    pass


class TooManyShares(Exception):
    pass


@dataclass(frozen=True)
class Share:
    id: int
    device_id: str
    name: str
    created_at: int


def digest(token):
    return hashlib.sha256(token.encode()).digest()


def is_token(token):
    return isinstance(token, str) and TOKEN.fullmatch(token) is not None


def token_problem(token):
    """Why this cannot be a link's token, or None."""
    if not is_token(token):
        return "token must be 16 to 256 letters, digits, '-' or '_'."
    return None


def name_problem(name):
    """Why the browser cannot save the file under this name, or None."""
    if not isinstance(name, str) or not name or len(name) > MAX_NAME:
        return f"name must be a file name of 1 to {MAX_NAME} characters."
    if "/" in name or name in (".", ".."):
        return "name must be a file name, not a path."
    if any(unicodedata.category(c) == "Cc" for c in name):
        return "name must not contain control characters."
    return None


def share_of_row(row):
    return Share(row["id"], row["device_id"], row["name"], row["created_at"])


def add(conn, device_id, token, name, now):
    """The new Share; TokenTaken when the token names a link already, TooManyShares when the
    device has its fill of links."""
    count = conn.execute("SELECT count(*) FROM shares WHERE device_id = ?", (device_id,)).fetchone()[0]
    if count >= MAX_SHARES_PER_DEVICE:
        raise TooManyShares()
    try:
        cursor = conn.execute("INSERT INTO shares (token_hash, device_id, name, created_at) VALUES (?, ?, ?, ?)",
                              (digest(token), device_id, name, now))
    except sqlite3.IntegrityError:
        raise TokenTaken() from None
    return Share(cursor.lastrowid, device_id, name, now)


def find(conn, token):
    """The Share the token opens, or None."""
    if not is_token(token):
        return None
    row = conn.execute("SELECT * FROM shares WHERE token_hash = ?", (digest(token),)).fetchone()
    return share_of_row(row) if row else None


def shares_of(conn, device_id):
    return [share_of_row(row) for row in conn.execute(
        "SELECT * FROM shares WHERE device_id = ? ORDER BY created_at, id", (device_id,))]


def revoke(conn, device_id, share_id):
    """True when the device had this link."""
    cursor = conn.execute("DELETE FROM shares WHERE id = ? AND device_id = ?", (share_id, device_id))
    return cursor.rowcount == 1
