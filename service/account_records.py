"""The account tables: users, web sessions, invitations.

Each function is a store job, fn(conn, ...): run it with store.read/write (or read_now/write_now).
E-mail addresses are checked and keyed here, so the web and the command line agree on them.
"""

import hashlib
import secrets
import sqlite3
import unicodedata
from dataclasses import dataclass

from web_sessions import MAX_SESSIONS_PER_USER

MAX_EMAIL = 254
MAX_NAME = 80
MAX_OPEN_INVITATIONS = 1000
# No 0/O or 1/I: codes may be read out or typed by hand. 20 letters of 32 are 100 bits.
CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
CODE_LETTERS = 20
# Bidirectional overrides let a name display as something else than it is.
BIDI_CONTROLS = set("\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")


class EmailTaken(Exception):
    pass


class InvitationRefused(Exception):
    pass


@dataclass(frozen=True)
class User:
    id: int
    email: str
    name: str
    admin: bool


def email_key(email):
    """Addresses are unique and found regardless of case."""
    return email.strip().lower()


def email_problem(email):
    """Why this is not an e-mail address the service takes, or None."""
    if not isinstance(email, str):
        return "The e-mail address must be text."
    email = email.strip()
    local, _, domain = email.partition("@")
    if email.count("@") != 1 or not local or "." not in domain.strip(".") or len(email) > MAX_EMAIL:
        return "Enter an e-mail address such as name@example.org."
    if not all(c.isprintable() and not c.isspace() for c in email):
        return "The e-mail address must not contain spaces or control characters."
    return None


def name_problem(name):
    """Why this display name cannot be used, or None."""
    if not isinstance(name, str) or not name.strip():
        return "Enter a name."
    if len(name.strip()) > MAX_NAME:
        return f"The name must have at most {MAX_NAME} characters."
    if any(unicodedata.category(c) in ("Cc", "Cs", "Co") or c in BIDI_CONTROLS for c in name):
        return "The name must not contain control characters."
    return None


def user_of_row(row):
    return User(row["id"], row["email"], row["name"], bool(row["admin"]))


# Users


def find_user(conn, email):
    """(User, password hash) of the address, or None."""
    row = conn.execute("SELECT * FROM users WHERE email_key = ?", (email_key(email),)).fetchone()
    return (user_of_row(row), row["password_hash"]) if row else None


def insert_user(conn, email, name, password_hash, admin, now):
    """The new User; EmailTaken when the address has an account."""
    try:
        cursor = conn.execute(
            "INSERT INTO users (email, email_key, name, password_hash, admin, created_at)"
            " VALUES (?, ?, ?, ?, ?, ?)",
            (email.strip(), email_key(email), name.strip(), password_hash, int(admin), now))
    except sqlite3.IntegrityError:
        raise EmailTaken() from None
    return User(cursor.lastrowid, email.strip(), name.strip(), bool(admin))


def sign_up(conn, email, name, password_hash, now, invitation=None):
    """insert_user for a sign-up, spending the invitation (a code digest) when one is given:
    InvitationRefused, and no user, when it is not open."""
    user = insert_user(conn, email, name, password_hash, False, now)
    if invitation is not None and not spend_invitation(conn, invitation, user.id, now):
        raise InvitationRefused()
    return user


def replace_password_hash(conn, user_id, old_hash, new_hash):
    """A rehash with new parameters; no change if the password changed meanwhile."""
    conn.execute("UPDATE users SET password_hash = ? WHERE id = ? AND password_hash = ?",
                 (new_hash, user_id, old_hash))


def set_password(conn, user_id, password_hash, keep_session=None):
    """Sets the password and ends every session of the user but keep_session (a digest)."""
    conn.execute("UPDATE users SET password_hash = ? WHERE id = ?", (password_hash, user_id))
    conn.execute("DELETE FROM sessions WHERE user_id = ? AND token_hash IS NOT ?",
                 (user_id, keep_session))


# Sessions


def open_session(conn, user_id, token_hash, now, expires_at):
    # Sign-ins sweep what has expired and keep each user's sessions bounded.
    conn.execute("DELETE FROM sessions WHERE expires_at <= ?", (now,))
    conn.execute("INSERT INTO sessions (token_hash, user_id, created_at, expires_at)"
                 " VALUES (?, ?, ?, ?)", (token_hash, user_id, now, expires_at))
    conn.execute("DELETE FROM sessions WHERE user_id = ? AND id NOT IN (SELECT id FROM sessions"
                 " WHERE user_id = ? ORDER BY id DESC LIMIT ?)",
                 (user_id, user_id, MAX_SESSIONS_PER_USER))


def find_session(conn, token_hash, now):
    """(User, created_at, expires_at) of a live session, or None."""
    row = conn.execute(
        "SELECT users.*, sessions.created_at AS session_created, sessions.expires_at"
        " FROM sessions JOIN users ON users.id = sessions.user_id"
        " WHERE sessions.token_hash = ? AND sessions.expires_at > ?", (token_hash, now)).fetchone()
    return (user_of_row(row), row["session_created"], row["expires_at"]) if row else None


def extend_session(conn, token_hash, expires_at):
    conn.execute("UPDATE sessions SET expires_at = max(expires_at, ?) WHERE token_hash = ?",
                 (expires_at, token_hash))


def end_session(conn, token_hash):
    conn.execute("DELETE FROM sessions WHERE token_hash = ?", (token_hash,))


# Invitations


def invitation_digest(code):
    """What the database keeps of an invitation code, regardless of case, blanks and dashes;
    None when code cannot be one."""
    if not isinstance(code, str) or len(code) > 4 * CODE_LETTERS:
        return None
    letters = "".join(c for c in code.upper() if c.isalnum())
    return hashlib.sha256(letters.encode()).digest() if len(letters) == CODE_LETTERS else None


def new_invitation(conn, created_by, now, lifetime):
    """(code, expires_at) of a new invitation, of which only the digest is kept;
    InvitationRefused when too many are open already."""
    conn.execute("DELETE FROM invitations WHERE used_at IS NULL AND expires_at <= ?", (now,))
    open_count = conn.execute("SELECT count(*) FROM invitations WHERE used_at IS NULL"
                              " AND expires_at > ?", (now,)).fetchone()[0]
    if open_count >= MAX_OPEN_INVITATIONS:
        raise InvitationRefused()
    letters = "".join(secrets.choice(CODE_ALPHABET) for _ in range(CODE_LETTERS))
    code = "-".join(letters[i:i + 5] for i in range(0, CODE_LETTERS, 5))
    conn.execute("INSERT INTO invitations (code_hash, created_by, created_at, expires_at)"
                 " VALUES (?, ?, ?, ?)", (invitation_digest(code), created_by, now, now + lifetime))
    return code, now + lifetime


def invitation_open(conn, code_hash, now):
    return conn.execute("SELECT 1 FROM invitations WHERE code_hash = ? AND used_at IS NULL"
                        " AND expires_at > ?", (code_hash, now)).fetchone() is not None


def spend_invitation(conn, code_hash, user_id, now):
    cursor = conn.execute("UPDATE invitations SET used_by = ?, used_at = ? WHERE code_hash = ?"
                          " AND used_at IS NULL AND expires_at > ?",
                          (user_id, now, code_hash, now))
    return cursor.rowcount == 1
