"""A zip archive past 4 GiB (ZIP64), built from a sparse file. The slowest test: a file of its own."""

import os
import subprocess
import zipfile

import pytest

from conftest import RawResponse, running

BIG = 4 * 1024**3 + 1024**2
HEAD = b"start of the big file"
TAIL = b"end"
AFTER = b"the small file after it"


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    base = tmp_path_factory.mktemp("zip64")
    folder = base / "share" / "Big"
    folder.mkdir(parents=True)
    with open(folder / "a.bin", "wb") as big:
        big.write(HEAD)
        big.truncate(BIG)
        big.seek(BIG - len(TAIL))
        big.write(TAIL)
    (folder / "b.txt").write_bytes(AFTER)
    with running(base, folder=base / "share") as launcher:
        yield launcher


def save_sparse(response, path):
    """Writes the body to `path`, skipping runs of zeros so the copy stays sparse; raises
    Truncated when the body does not end properly."""
    with open(path, "wb") as out:
        try:
            while piece := response.read_piece():
                if piece == bytes(len(piece)):
                    out.seek(len(piece), os.SEEK_CUR)
                else:
                    out.write(piece)
        finally:
            out.truncate()


def test_archive_past_four_gib(served, tmp_path):
    path = tmp_path / "Big.zip"
    response = RawResponse(served.port, "/api/download_zip?path=Big", timeout=300)
    try:
        assert response.status == 200
        save_sparse(response, path)
    finally:
        response.close()
    assert os.path.getsize(path) > BIG

    # unzip checks the ZIP64 records and the member past 4 GiB; its CRC of the big member would
    # take half a minute, so zipfile's testzip below checks every CRC instead.
    tested = subprocess.run(["unzip", "-t", "-qq", str(path), "Big/b.txt"],
                            capture_output=True, text=True)
    assert tested.returncode == 0, tested.stdout + tested.stderr
    listed = subprocess.run(["unzip", "-l", str(path)], capture_output=True, text=True, check=True)
    lengths = {line.split()[-1]: int(line.split()[0]) for line in listed.stdout.splitlines()
               if line.strip().endswith(("Big/a.bin", "Big/b.txt"))}
    assert lengths == {"Big/a.bin": BIG, "Big/b.txt": len(AFTER)}

    archive = zipfile.ZipFile(path)
    assert archive.namelist() == ["Big/", "Big/a.bin", "Big/b.txt"]
    big, small = archive.getinfo("Big/a.bin"), archive.getinfo("Big/b.txt")
    assert big.file_size == big.compress_size == BIG
    assert big.extract_version == 45
    assert small.header_offset > 2**32
    assert archive.read(small) == AFTER
    with archive.open(big) as data:
        assert data.read(len(HEAD)) == HEAD
    assert archive.testzip() is None
