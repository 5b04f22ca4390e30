"""The SQLite store: a fresh database, upgrades, a database from a newer program, a migration that
fails half-way, and the transactions of read and write jobs."""

import asyncio
import shutil
import sqlite3
import stat

import pytest

from conftest import column
from store import DATABASE, MIGRATIONS, Store, StoreError, statements

ADD_NOTES = "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL);\n"


@pytest.fixture
def migrations(tmp_path):
    """A migrations folder that starts as the program's own."""
    folder = tmp_path / "migrations"
    shutil.copytree(MIGRATIONS, folder)
    return folder


def tables(conn):
    return {row[0] for row in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}


def test_a_fresh_database_is_private_durable_and_current(tmp_path):
    data = tmp_path / "data"
    opened = Store.open(data)
    try:
        assert opened.version == len(list(MIGRATIONS.glob("[0-9][0-9][0-9]_*.sql")))
        settings = [opened.read_now(column(f"PRAGMA {name}"))[0]
                    for name in ("journal_mode", "foreign_keys", "synchronous")]
        assert settings == ["wal", 1, 2]  # synchronous=FULL
        assert {"users", "sessions", "invitations"} <= opened.read_now(tables)
        assert stat.S_IMODE(data.stat().st_mode) == 0o700
        assert stat.S_IMODE((data / DATABASE).stat().st_mode) == 0o600
        opened.write_now(lambda conn: conn.execute(
            "INSERT INTO users (email, email_key, name, password_hash, created_at)"
            " VALUES ('a@x.org', 'a@x.org', 'A', 'h', 0)"))
        for extra in data.glob(DATABASE + "-*"):
            assert stat.S_IMODE(extra.stat().st_mode) == 0o600, extra
    finally:
        opened.close()


def test_an_upgrade_applies_the_new_migrations_and_keeps_the_rows(tmp_path, migrations):
    data = tmp_path / "data"
    first = Store.open(data, migrations)
    first.write_now(lambda conn: conn.execute(
        "INSERT INTO users (email, email_key, name, password_hash, created_at)"
        " VALUES ('a@x.org', 'a@x.org', 'A', 'h', 0)"))
    version = first.version
    first.close()

    (migrations / f"{version + 1:03d}_notes.sql").write_text(
        ADD_NOTES + "INSERT INTO notes (text) SELECT email FROM users;\n")
    upgraded = Store.open(data, migrations)
    try:
        assert upgraded.version == version + 1
        assert upgraded.read_now(column("SELECT text FROM notes")) == ["a@x.org"]
    finally:
        upgraded.close()


def test_a_newer_database_is_refused_untouched(tmp_path):
    data = tmp_path / "data"
    Store.open(data).close()
    with sqlite3.connect(data / DATABASE) as conn:
        conn.execute("PRAGMA user_version = 999")
    before = (data / DATABASE).read_bytes()
    with pytest.raises(StoreError, match="newer"):
        Store.open(data)
    assert (data / DATABASE).read_bytes() == before


def test_a_failing_migration_leaves_the_previous_version(tmp_path, migrations):
    data = tmp_path / "data"
    opened = Store.open(data, migrations)
    opened.close()
    (migrations / f"{opened.version + 1:03d}_broken.sql").write_text(
        ADD_NOTES + "INSERT INTO no_such_table VALUES (1);\n")
    with pytest.raises(StoreError, match=f"{opened.version + 1:03d}"):
        Store.open(data, migrations)
    with sqlite3.connect(data / DATABASE) as conn:
        assert conn.execute("PRAGMA user_version").fetchone()[0] == opened.version
        assert "notes" not in tables(conn)


@pytest.mark.parametrize("number", ["gap", 1, 0])
def test_migration_numbers_must_run_from_one_without_gaps(tmp_path, migrations, number):
    if number == "gap":
        number = len(list(migrations.glob("*.sql"))) + 2
    (migrations / f"{number:03d}_notes.sql").write_text(ADD_NOTES)
    with pytest.raises(StoreError):
        Store.open(tmp_path / "data", migrations)


def test_statements_split_where_sqlite_would():
    script = """-- a comment; with a semicolon
    CREATE TABLE t (x TEXT DEFAULT 'a;b');
    CREATE TRIGGER t_ins AFTER INSERT ON t BEGIN
      UPDATE t SET x = x || ';' WHERE rowid = new.rowid; END;
    INSERT INTO t VALUES ('c'); INSERT INTO t VALUES ('d');
    -- trailing comment"""
    conn = sqlite3.connect(":memory:")
    for statement in statements(script):
        conn.execute(statement)  # refuses more than one statement
    assert [row[0] for row in conn.execute("SELECT x FROM t ORDER BY x")] == ["c;", "d;"]


async def test_jobs_commit_roll_back_and_read_only_reads(store):
    with pytest.raises(sqlite3.OperationalError):
        await store.read(lambda conn: conn.execute(ADD_NOTES))
    await store.write(lambda conn: conn.execute(ADD_NOTES))

    def add_then_fail(conn):
        conn.execute("INSERT INTO notes (text) VALUES ('lost')")
        raise RuntimeError("job failed")

    with pytest.raises(RuntimeError, match="job failed"):
        await store.write(add_then_fail)
    with pytest.raises(sqlite3.OperationalError):
        await store.read(lambda conn: conn.execute("INSERT INTO notes (text) VALUES ('sneaky')"))

    def add(conn, text):
        conn.execute("INSERT INTO notes (text) VALUES (?)", (text,))

    await asyncio.gather(*(store.write(add, f"note {n}") for n in range(200)))
    texts = await store.read(column("SELECT text FROM notes"))
    assert sorted(texts) == sorted(f"note {n}" for n in range(200))


async def test_foreign_keys_hold_in_jobs(store):
    def orphan_session(conn):
        conn.execute("INSERT INTO sessions (token_hash, user_id, created_at, expires_at)"
                     " VALUES (x'00', 12345, 0, 1)")

    with pytest.raises(sqlite3.IntegrityError):
        await store.write(orphan_session)
