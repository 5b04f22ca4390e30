"""The device tables: devices and their secrets, link codes, access grants.

Each function is a store job, fn(conn, ...): run it with store.read/write (or read_now/write_now).
A device is bound to the first secret it presents; only a digest of it is kept, compared in
constant time. Link codes are kept as digests too.
"""

import hashlib
import hmac
import json
import re
import secrets
from dataclasses import dataclass

from account_records import email_key

# "pc-" or "rpi-" and twelve hexadecimal digits today; room for other kinds, nothing that needs
# escaping anywhere it is shown or used in a path.
DEVICE_ID = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,63}")
MAX_SECRET = 256
MAX_DEVICE_NAME = 80
MAX_LAN_IPS = 16
MAX_GRANTS = 100
# The launcher's page says a code is valid for 15 minutes.
CODE_LIFETIME = 900
# No 0/O or 1/I: codes are typed by hand.
CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
CODE_LETTERS = 8
# Devices nobody linked and that stopped calling are forgotten after this long.
UNLINKED_LIFETIME = 30 * 86400


class WrongSecret(Exception):
    pass


class UnknownDevice(Exception):
    pass


@dataclass(frozen=True)
class Device:
    id: str
    owner_id: int | None
    name: str
    last_seen_at: int


def digest(text):
    return hashlib.sha256(text.encode()).digest()


def device_of_row(row):
    return Device(row["id"], row["owner_id"], row["name"], row["last_seen_at"])


def credentials_problem(device_id, secret):
    """Why these cannot be a device's credentials, or None."""
    if not (isinstance(device_id, str) and DEVICE_ID.fullmatch(device_id)):
        return "device_id must be 1 to 64 letters, digits, '.', '_' or '-'."
    if not (isinstance(secret, str) and 0 < len(secret) <= MAX_SECRET):
        return f"device_secret must be 1 to {MAX_SECRET} characters."
    return None


def checked(row, secret):
    if not hmac.compare_digest(row["secret_hash"], digest(secret)):
        raise WrongSecret()
    return device_of_row(row)


# Registration and authentication


def register(conn, device_id, secret, now):
    """The Device, bound to this secret when it is new; WrongSecret when bound to another."""
    conn.execute("INSERT INTO devices (id, secret_hash, created_at, last_seen_at) VALUES (?, ?, ?, ?)"
                 " ON CONFLICT (id) DO NOTHING", (device_id, digest(secret), now, now))
    row = conn.execute("SELECT * FROM devices WHERE id = ?", (device_id,)).fetchone()
    device = checked(row, secret)
    conn.execute("UPDATE devices SET last_seen_at = ? WHERE id = ?", (now, device_id))
    return device


def authenticate(conn, device_id, secret):
    """The Device; UnknownDevice or WrongSecret."""
    row = conn.execute("SELECT * FROM devices WHERE id = ?", (device_id,)).fetchone()
    if row is None:
        raise UnknownDevice()
    return checked(row, secret)


def bind(conn, device_id, secret, now):
    """Binds the device to this secret whatever it had (the test hooks' and the operator's
    way to set a device up); owner and grants stay."""
    conn.execute("INSERT INTO devices (id, secret_hash, created_at, last_seen_at) VALUES (?, ?, ?, ?)"
                 " ON CONFLICT (id) DO UPDATE SET secret_hash = excluded.secret_hash",
                 (device_id, digest(secret), now, now))


def seen(conn, device_id, now, lan_ips=None):
    """Records a call of the device; lan_ips (a list of strings) from its heartbeat."""
    if lan_ips is None:
        conn.execute("UPDATE devices SET last_seen_at = ? WHERE id = ?", (now, device_id))
        return
    kept = [ip for ip in lan_ips if isinstance(ip, str) and len(ip) <= 64][:MAX_LAN_IPS]
    conn.execute("UPDATE devices SET last_seen_at = ?, lan_ips = ? WHERE id = ?",
                 (now, json.dumps(kept), device_id))


def seen_all(conn, calls, now):
    """seen() for each {device id: lan_ips or None} at once."""
    for device_id, lan_ips in calls.items():
        seen(conn, device_id, now, lan_ips)


def sweep_unlinked(conn, now):
    """Forgets devices that nobody linked and that have not called for a long time."""
    conn.execute("DELETE FROM devices WHERE owner_id IS NULL AND last_seen_at < ?",
                 (now - UNLINKED_LIFETIME,))


def find_device(conn, device_id):
    row = conn.execute("SELECT * FROM devices WHERE id = ?", (device_id,)).fetchone()
    return device_of_row(row) if row else None


# Link codes


def plain_code(code):
    """The code's letters alone, upper case: "abcd-2345" and "ABCD2345" name the same code."""
    return "".join(c for c in code.upper() if c.isalnum()) if isinstance(code, str) else ""


def mint_code(conn, device_id, now):
    """(code, lifetime) of the device's one live code, which replaces any earlier one."""
    conn.execute("DELETE FROM link_codes WHERE device_id = ? OR expires_at <= ?", (device_id, now))
    while True:
        letters = "".join(secrets.choice(CODE_ALPHABET) for _ in range(CODE_LETTERS))
        taken = conn.execute("SELECT 1 FROM link_codes WHERE code_hash = ?", (digest(letters),)).fetchone()
        if not taken:
            break
    conn.execute("INSERT INTO link_codes (code_hash, device_id, expires_at) VALUES (?, ?, ?)",
                 (digest(letters), device_id, now + CODE_LIFETIME))
    return f"{letters[:4]}-{letters[4:]}", CODE_LIFETIME


def link(conn, code, owner_id, now):
    """Spends a live code: the device it names is the owner's from now on. The Device, or None
    for a code that is unknown, spent or expired, or for a device someone already owns."""
    letters = plain_code(code)
    if len(letters) != CODE_LETTERS:
        return None
    row = conn.execute("DELETE FROM link_codes WHERE code_hash = ? AND expires_at > ? RETURNING device_id",
                       (digest(letters), now)).fetchone()
    if row is None:
        return None
    cursor = conn.execute("UPDATE devices SET owner_id = ? WHERE id = ? AND owner_id IS NULL",
                          (owner_id, row["device_id"]))
    return find_device(conn, row["device_id"]) if cursor.rowcount == 1 else None


# Owners and grants


def devices_of(conn, user):
    """[(Device, role)] the user may open: "owner" or "guest", by name then id."""
    rows = conn.execute(
        "SELECT devices.*, 'owner' AS role FROM devices WHERE owner_id = ?"
        " UNION SELECT devices.*, 'guest' AS role FROM devices JOIN grants ON grants.device_id = devices.id"
        " WHERE grants.email_key = ? AND devices.owner_id IS NOT ?"
        " ORDER BY name, id", (user.id, email_key(user.email), user.id)).fetchall()
    return [(device_of_row(row), row["role"]) for row in rows if row["owner_id"] is not None]


def role_of(conn, device_id, user):
    """"owner", "guest" or None: what the user may do with the device."""
    row = conn.execute("SELECT owner_id FROM devices WHERE id = ?", (device_id,)).fetchone()
    if row is None or row["owner_id"] is None:
        return None
    if row["owner_id"] == user.id:
        return "owner"
    granted = conn.execute("SELECT 1 FROM grants WHERE device_id = ? AND email_key = ?",
                           (device_id, email_key(user.email))).fetchone()
    return "guest" if granted else None


def rename(conn, device_id, owner_id, name):
    """True when the owner's device was renamed."""
    cursor = conn.execute("UPDATE devices SET name = ? WHERE id = ? AND owner_id = ?",
                          (name.strip(), device_id, owner_id))
    return cursor.rowcount == 1


def unlink(conn, device_id, owner_id):
    """The owner gives the device up: no owner, no grants, no live code. It keeps its secret, so
    it can be linked again with a new code from the computer. True when it was the owner's."""
    cursor = conn.execute("UPDATE devices SET owner_id = NULL, name = '' WHERE id = ? AND owner_id = ?",
                          (device_id, owner_id))
    if cursor.rowcount != 1:
        return False
    conn.execute("DELETE FROM grants WHERE device_id = ?", (device_id,))
    conn.execute("DELETE FROM link_codes WHERE device_id = ?", (device_id,))
    return True


def grants_of(conn, device_id):
    return [row["email"] for row in conn.execute(
        "SELECT email FROM grants WHERE device_id = ? ORDER BY email_key", (device_id,))]


def grant(conn, device_id, email, now):
    """True when the address was added; False when it was there already or the list is full."""
    count = conn.execute("SELECT count(*) FROM grants WHERE device_id = ?", (device_id,)).fetchone()[0]
    if count >= MAX_GRANTS:
        return False
    cursor = conn.execute("INSERT INTO grants (device_id, email, email_key, created_at) VALUES (?, ?, ?, ?)"
                          " ON CONFLICT DO NOTHING", (device_id, email.strip(), email_key(email), now))
    return cursor.rowcount == 1


def revoke(conn, device_id, email):
    """True when the address had access."""
    cursor = conn.execute("DELETE FROM grants WHERE device_id = ? AND email_key = ?",
                          (device_id, email_key(email)))
    return cursor.rowcount == 1
