"""A file that cannot be read to its end aborts the zip transfer instead of finishing an archive
that silently lacks data."""

import contextlib
import io
import os
import zipfile

import pytest

from conftest import RawResponse, fault_library_env, running

BIG = 1024 * 1024


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    env = fault_library_env("CORVIA_READFAIL_LIB", "read-fault")
    base = tmp_path_factory.mktemp("abort")
    root = base / "share"
    (root / "Broken").mkdir(parents=True)
    (root / "Broken" / "a.txt").write_bytes(b"first")
    (root / "Broken" / "big.readfail").write_bytes(os.urandom(BIG))
    (root / "Fine").mkdir()
    (root / "Fine" / "ok.txt").write_bytes(b"ok")
    with running(base, folder=root, env=env) as launcher:
        yield launcher


def zip_of(served, folder):
    response = RawResponse(served.port, f"/api/download_zip?path={folder}")
    try:
        return response.status, *response.read_body()
    finally:
        response.close()


def test_read_error_inside_an_entry_aborts_the_transfer(served):
    try:
        status, data, complete = zip_of(served, "Broken")
    except TimeoutError:
        pytest.fail("the transfer neither finished nor ended the connection")
    assert status == 200
    assert not complete, "the archive was finished although a member could not be read"
    with pytest.raises(zipfile.BadZipFile):
        zipfile.ZipFile(io.BytesIO(data)).testzip()
    assert served.get("/api/list?path=Broken").status == 200


def test_other_archives_still_complete(served):
    status, data, complete = zip_of(served, "Fine")
    assert (status, complete) == (200, True)
    assert zipfile.ZipFile(io.BytesIO(data)).read("Fine/ok.txt") == b"ok"


def test_download_through_the_fault_leaves_the_launcher_healthy(served):
    response = RawResponse(served.port, "/api/download?path=Broken/big.readfail", timeout=10)
    try:
        assert response.status == 200
        with contextlib.suppress(TimeoutError):
            response.read_body()
    finally:
        response.close()
    assert served.get("/api/list?path=Broken").status == 200
