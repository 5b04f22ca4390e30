"""The release archives on disk: <data_dir>/releases/<version>.zip.

    archives = ReleaseArchives(data_dir)
    received = await archives.receive(chunks, limit)   # a temporary file, its SHA-256 and size
    archives.install(received, version)                # renamed into place (in the store job)
    received.discard()                                 # whatever was not installed goes

An archive arrives in a temporary file beside its final place and is renamed there whole, so a
download never sees half an archive and an interrupted upload leaves only a temporary file,
which the next start removes. Disk work runs off the event loop.
"""

import asyncio
import contextlib
import hashlib
import os
import pathlib
import tempfile

FOLDER = "releases"
PARTIAL_PREFIX = ".upload-"


class TooLarge(Exception):
    pass


class Received:
    """An archive in its temporary file, not yet in place."""

    def __init__(self, path):
        self.path = path
        self.size = 0
        self.sha256 = None
        self.first_bytes = b""

    def discard(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)


def sync_folder(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class ReleaseArchives:
    def __init__(self, data_dir):
        self.folder = pathlib.Path(data_dir) / FOLDER
        self.folder.mkdir(mode=0o700, exist_ok=True)
        for leftover in self.folder.glob(PARTIAL_PREFIX + "*"):
            leftover.unlink(missing_ok=True)

    def path(self, version):
        """Where the archive of a checked version lives: never call it with an unchecked one."""
        return self.folder / f"{version}.zip"

    async def receive(self, chunks, limit):
        """Writes the async iterable of byte strings to a new temporary file; the Received.
        Raises TooLarge past `limit` bytes, and removes the file on any failure."""
        fd, name = tempfile.mkstemp(prefix=PARTIAL_PREFIX, suffix=".zip", dir=self.folder)
        received = Received(name)
        digest = hashlib.sha256()

        def take(data):
            digest.update(data)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]

        try:
            async for data in chunks:
                received.size += len(data)
                if received.size > limit:
                    raise TooLarge()
                if len(received.first_bytes) < 4:
                    received.first_bytes += data[:4 - len(received.first_bytes)]
                await asyncio.to_thread(take, data)
            await asyncio.to_thread(os.fsync, fd)
        except BaseException:
            received.discard()
            raise
        finally:
            os.close(fd)
        received.sha256 = digest.hexdigest()
        return received

    def install(self, received, version):
        """Renames the archive into its place (replacing any there: one left by a crash between
        this rename and its record's commit) and makes the rename durable."""
        os.replace(received.path, self.path(version))
        sync_folder(self.folder)

    def clear(self):
        for archive in self.folder.glob("*.zip"):
            archive.unlink(missing_ok=True)
