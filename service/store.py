"""The service's state: one SQLite database in the data directory, used from one thread.

    store = Store.open(data_dir)
    user = await store.read(find_user, email)       # fn(conn, *args) in the store's thread
    await store.write(insert_user, email, ...)      # inside BEGIN IMMEDIATE ... COMMIT
    store.write_now(insert_user, email, ...)        # the same, for the command line
    store.close()

sqlite3 blocks, so every call runs on the store's own thread and the event loop only waits for
it. A write job's changes are committed when it returns and rolled back when it raises; a read
job runs in a read-only snapshot. Jobs return plain values (rows, not cursors) and must not call
the store themselves: the one thread would wait for itself.

The schema is versioned by PRAGMA user_version. `migrations/NNN_name.sql`, numbered from 001
without gaps, are applied in order on open, each in one transaction with the version bump, so a
crash mid-migration leaves the previous version. A database newer than the code is refused.
"""

import asyncio
import concurrent.futures
import os
import pathlib
import re
import sqlite3

DATABASE = "corvia.db"
MIGRATIONS = pathlib.Path(__file__).resolve().parent / "migrations"
MIGRATION_NAME = re.compile(r"(\d{3})_[a-z0-9_]+\.sql")
BUSY_TIMEOUT_MS = 5000
# Jobs waiting for the thread; callers beyond it wait their turn on the loop instead.
MAX_QUEUED_JOBS = 64


class StoreError(Exception):
    """The database cannot be used as it is (too new, a bad migration); the text says why."""


def load_migrations(directory):
    """[(number, sql)] from the directory, in order; StoreError unless numbered 1..n."""
    found = {}
    for path in pathlib.Path(directory).iterdir():
        match = MIGRATION_NAME.fullmatch(path.name)
        if not match:
            continue
        number = int(match.group(1))
        if number in found:
            raise StoreError(f"two migrations are numbered {number:03d} in {directory}")
        found[number] = path.read_text(encoding="utf-8")
    if sorted(found) != list(range(1, len(found) + 1)):
        raise StoreError(f"the migrations in {directory} must be numbered from 001 without gaps")
    return sorted(found.items())


def statements(sql):
    """The script's statements one by one: executescript() would commit the open transaction."""
    start = 0
    for end in (i + 1 for i, c in enumerate(sql) if c == ";"):
        # Semicolons inside strings, comments and trigger bodies do not end a statement.
        if sqlite3.complete_statement(sql[start:end]):
            yield sql[start:end]
            start = end
    if sql[start:].strip():
        yield sql[start:]


def private_file(path):
    # Created 0600 before SQLite opens it; its -wal and -shm files take the same mode.
    os.close(os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600))
    os.chmod(path, 0o600)


class Store:
    def __init__(self, executor, conn, version):
        self._executor = executor
        self._conn = conn
        self.version = version
        self._slots = asyncio.Semaphore(MAX_QUEUED_JOBS)

    @classmethod
    def open(cls, data_dir, migrations=MIGRATIONS):
        """Opens (or creates) the database in data_dir, migrated to the newest version.
        Raises StoreError when the database is newer than the migrations know."""
        known = load_migrations(migrations)
        data_dir = pathlib.Path(data_dir)
        data_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
        os.chmod(data_dir, 0o700)
        path = data_dir / DATABASE
        private_file(path)
        executor = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="corvia-store")
        try:
            conn = executor.submit(connect, path).result()
        except BaseException:
            executor.shutdown()
            raise
        try:
            version = executor.submit(migrate, conn, known).result()
        except BaseException:
            executor.submit(conn.close).result()
            executor.shutdown()
            raise
        return cls(executor, conn, version)

    def close(self):
        self._executor.submit(self._conn.close).result()
        self._executor.shutdown()

    async def read(self, fn, *args):
        """fn(conn, *args) in a read-only snapshot, on the store's thread."""
        return await self._run(self._read_job, fn, args)

    async def write(self, fn, *args):
        """fn(conn, *args) in one write transaction, on the store's thread: committed when fn
        returns, rolled back when it raises (the exception is raised here)."""
        return await self._run(self._write_job, fn, args)

    def read_now(self, fn, *args):
        """read() for callers without an event loop (the command line)."""
        return self._executor.submit(self._read_job, fn, args).result()

    def write_now(self, fn, *args):
        """write() for callers without an event loop (the command line)."""
        return self._executor.submit(self._write_job, fn, args).result()

    async def _run(self, job, fn, args):
        async with self._slots:
            return await asyncio.wrap_future(self._executor.submit(job, fn, args))

    def _read_job(self, fn, args):
        self._conn.execute("BEGIN")
        try:
            return fn(self._conn, *args)
        finally:
            self._conn.execute("ROLLBACK")

    def _write_job(self, fn, args):
        conn = self._conn
        conn.execute("PRAGMA query_only = OFF")
        try:
            return transaction(conn, fn, *args)
        finally:
            conn.execute("PRAGMA query_only = ON")


def connect(path):
    # isolation_level=None: this module says where transactions begin and end, not the driver.
    conn = sqlite3.connect(path, isolation_level=None, timeout=BUSY_TIMEOUT_MS / 1000)
    try:
        conn.row_factory = sqlite3.Row
        mode = conn.execute("PRAGMA journal_mode = WAL").fetchone()[0]
        if mode.lower() != "wal":
            raise StoreError(f"{path} cannot use write-ahead logging (journal mode {mode})")
        conn.execute("PRAGMA synchronous = FULL")
        conn.execute(f"PRAGMA busy_timeout = {BUSY_TIMEOUT_MS}")
    except BaseException:
        conn.close()
        raise
    return conn


def transaction(conn, fn, *args):
    conn.execute("BEGIN IMMEDIATE")
    try:
        result = fn(conn, *args)
        conn.execute("COMMIT")
    except BaseException:
        if conn.in_transaction:
            conn.execute("ROLLBACK")
        raise
    return result


def migrate(conn, known):
    """Brings the database to the newest known version; returns it. Leaves the connection with
    foreign keys enforced and read-only outside write jobs."""
    newest = len(known)
    # Foreign keys stay off while a migration rebuilds tables (SQLite's documented procedure);
    # each migration is checked against them before it commits.
    conn.execute("PRAGMA foreign_keys = OFF")
    while True:
        version = transaction(conn, step, known)
        if version == newest:
            break
    conn.execute("PRAGMA foreign_keys = ON")
    conn.execute("PRAGMA query_only = ON")
    return version


def step(conn, known):
    """Applies the migration after the database's version, if any; returns the version now.
    The version is read inside the transaction, so two processes opening one database at once
    do not both apply the same migration."""
    version = conn.execute("PRAGMA user_version").fetchone()[0]
    if version > len(known):
        raise StoreError(f"the database is at schema version {version}, newer than this program "
                         f"knows ({len(known)}): run a newer corvia-service or restore a backup")
    if version == len(known):
        return version
    number, sql = known[version]
    try:
        for statement in statements(sql):
            conn.execute(statement)
    except sqlite3.Error as error:
        raise StoreError(f"migration {number:03d} failed: {error}") from error
    if conn.execute("PRAGMA foreign_key_check").fetchone() is not None:
        raise StoreError(f"migration {number:03d} leaves rows that break a foreign key")
    conn.execute(f"PRAGMA user_version = {number}")
    return number
