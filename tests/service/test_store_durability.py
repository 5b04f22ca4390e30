"""Nothing committed is lost when the service is killed: a child commits in a loop and reports
each commit, is killed with SIGKILL mid-stream, and every reported commit is in the reopened,
intact database. Three rounds on one database, each child going on where the last one died."""

import pathlib
import signal
import subprocess
import threading

from conftest import column
from store import Store

SERVICE = pathlib.Path(__file__).resolve().parents[2] / "service"
COMMITS_BEFORE_KILL = 300
DEADLINE = 120.0
WRITER = f"""
import sys
sys.path.insert(0, {str(SERVICE)!r})
from store import Store

def add(conn, n):
    conn.execute("INSERT INTO users (id, email, email_key, name, password_hash, created_at)"
                  " VALUES (?, ?, ?, 'U', 'h', 0)", (n, f"u{{n}}@x.org", f"u{{n}}@x.org"))
    conn.execute("INSERT INTO sessions (token_hash, user_id, created_at, expires_at)"
                 " VALUES (randomblob(32), ?, 0, 1)", (n,))

store = Store.open(sys.argv[1])
n = store.read_now(lambda conn: conn.execute("SELECT ifnull(max(id), 0) FROM users").fetchone()[0])
while True:
    n += 1
    store.write_now(add, n)
    print(n, flush=True)
"""


def killed_writer(data):
    """Runs the writer until it has reported enough commits, kills it; every number reported."""
    child = subprocess.Popen(["/usr/bin/python3", "-c", WRITER, str(data)], stdout=subprocess.PIPE,
                             text=True)
    reported = []
    enough = threading.Event()

    def read():
        for line in child.stdout:
            reported.append(int(line))
            if len(reported) >= COMMITS_BEFORE_KILL:
                enough.set()
        enough.set()

    reader = threading.Thread(target=read)
    reader.start()
    try:
        assert enough.wait(DEADLINE), "the writer did not report its commits in time"
        assert child.poll() is None, "the writer stopped on its own"
        child.send_signal(signal.SIGKILL)
    finally:
        child.kill()
        child.wait(DEADLINE)
        reader.join(DEADLINE)
    return reported


def test_reported_commits_survive_sigkill(tmp_path):
    data = tmp_path / "data"
    for _ in range(3):
        reported = killed_writer(data)
        store = Store.open(data)
        try:
            assert store.read_now(column("PRAGMA integrity_check")) == ["ok"]
            assert store.read_now(column("PRAGMA foreign_key_check")) == []
            users = set(store.read_now(column("SELECT id FROM users")))
            sessions = set(store.read_now(column("SELECT user_id FROM sessions")))
        finally:
            store.close()
        assert set(reported) <= users
        # Each transaction is whole: its two rows are both there or both gone.
        assert users == sessions
