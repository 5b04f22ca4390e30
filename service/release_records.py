"""The release tables: the archives an administrator put out, and what devices report while they
install one.

Each function is a store job, fn(conn, ...): run it with store.read/write.
"""

import json
import sqlite3
from dataclasses import asdict, dataclass

import config

MAX_VERSION = 64
MAX_STATUS = 64
MAX_ERROR_MESSAGE = 2000
# A device reports a handful of stages per update: this keeps its last many updates.
MAX_REPORTS_PER_DEVICE = 200


class VersionTaken(Exception):
    pass


@dataclass(frozen=True)
class Release:
    version: str
    sha256: str
    size: int
    includes_agent: bool
    created_at: int

    def described(self):
        return asdict(self)


def version_problem(version):
    """Why this cannot be a release's version (it names a file too), or None."""
    try:
        config.version(version)
    except ValueError as error:
        return f"version {error}."
    # \d takes any script's digits; a version is compared, and names a file, in ASCII.
    return None if version.isascii() else "version must be a version such as 1.2.0."


def release_of_row(row):
    return Release(row["version"], row["sha256"], row["size"], bool(row["includes_agent"]),
                   row["created_at"])


def add(conn, release, install, replace=False):
    """Records the release and then calls install() (which puts its archive in place), so that
    a failed install leaves no row. VersionTaken when the version exists, unless `replace`."""
    if replace:
        conn.execute("DELETE FROM releases WHERE version = ?", (release.version,))
    try:
        conn.execute("INSERT INTO releases (version, sha256, size, includes_agent, created_at)"
                     " VALUES (?, ?, ?, ?, ?)",
                     (release.version, release.sha256, release.size, int(release.includes_agent),
                      release.created_at))
    except sqlite3.IntegrityError:
        raise VersionTaken() from None
    install()


def find(conn, version):
    row = conn.execute("SELECT * FROM releases WHERE version = ?", (version,)).fetchone()
    return release_of_row(row) if row else None


def newest_first(conn):
    return [release_of_row(row) for row in conn.execute(
        "SELECT * FROM releases ORDER BY created_at DESC, version DESC")]


def targets(conn, device_ids):
    """(known, unknown): the given device ids split by whether the service knows them, in the
    order given and without repeats; with none given, every known device."""
    if not device_ids:
        return [row["id"] for row in conn.execute("SELECT id FROM devices ORDER BY id")], []
    wanted = list(dict.fromkeys(device_ids))
    known = {row["id"] for row in conn.execute(
        "SELECT id FROM devices WHERE id IN (SELECT value FROM json_each(?))", (json.dumps(wanted),))}
    return [d for d in wanted if d in known], [d for d in wanted if d not in known]


def forget_all(conn):
    conn.execute("DELETE FROM releases")
    conn.execute("DELETE FROM firmware_reports")


# Reports


def report_problem(version, status, error_message):
    """Why a device's report cannot be kept, or None."""
    # An update offered without a version is still reported, under the empty one.
    if not isinstance(version, str) or len(version) > MAX_VERSION:
        return f"version must be text of at most {MAX_VERSION} characters."
    if not isinstance(status, str) or not 0 < len(status) <= MAX_STATUS:
        return f"status must be 1 to {MAX_STATUS} characters."
    if error_message is not None and not isinstance(error_message, str):
        return "error_message must be text."
    return None


def add_report(conn, device_id, version, status, error_message, now):
    """Keeps the report (a long error message cut short) and forgets the device's oldest ones
    beyond its share."""
    if error_message is not None:
        error_message = error_message[:MAX_ERROR_MESSAGE]
    conn.execute("INSERT INTO firmware_reports (device_id, version, status, error_message, created_at)"
                 " VALUES (?, ?, ?, ?, ?)", (device_id, version, status, error_message, now))
    conn.execute("DELETE FROM firmware_reports WHERE device_id = ? AND id NOT IN"
                 " (SELECT id FROM firmware_reports WHERE device_id = ? ORDER BY id DESC LIMIT ?)",
                 (device_id, device_id, MAX_REPORTS_PER_DEVICE))


def reports(conn, version=None, device_id=None):
    """[{device_id, version, status, error_message?, created_at}], oldest first; of one version
    or one device when given."""
    rows = conn.execute(
        "SELECT * FROM firmware_reports WHERE (?1 IS NULL OR version = ?1) AND (?2 IS NULL OR device_id = ?2)"
        " ORDER BY id", (version, device_id))
    found = []
    for row in rows:
        report = {"device_id": row["device_id"], "version": row["version"], "status": row["status"]}
        if row["error_message"] is not None:
            report["error_message"] = row["error_message"]
        found.append({**report, "created_at": row["created_at"]})
    return found
