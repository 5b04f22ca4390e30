"""Striped downloads from the real launcher through the agent's proxy: a 20 MiB file spread over
"corvos_data" and an auxiliary channel, and the ordinary stream with its skip line for each
reason not to stripe."""

import random

import pytest

from support_proxy import (MiB, STRIPE_MIN, RemoteSession, assert_full_frames, launcher, logged,  # noqa: F401
                           needs_agent, needs_launcher, new_id, short, with_agent)
from support_agent import devservice, service  # noqa: F401

pytestmark = [*needs_agent, needs_launcher]

OFFER = {"v": 1, "channels": 2}
BIG = random.Random(20).randbytes(20 * MiB + 1234)   # not a multiple of the piece size
MID = random.Random(10).randbytes(10 * MiB)


@pytest.fixture(scope="module")
def files(launcher):
    (launcher.root / "big.bin").write_bytes(BIG)
    (launcher.root / "mid.bin").write_bytes(MID)
    return launcher


async def download(session, url, **extra):
    request_id = new_id()
    session.head("corvos", request_id, url, **extra)
    session.end("corvos", request_id)
    return await session.answer(request_id, timeout=120)


def assert_ordinary(agent, reply, body, reason):
    """The reply is the ordinary stream on "corvos_data", with one skip line for its id."""
    assert reply.status == 200 and "dl_stripe" not in reply.start, reply
    assert reply.labels() == {"corvos_data"} and not reply.pieces and not reply.chan_ends, reply
    assert reply.body == body and "incomplete" not in reply.end[1]
    [line] = logged(agent, f"[Proxy] STRIPE-SKIP req={reply.id} ")
    assert f"reason={reason}" in line, line
    assert_full_frames([len(payload) for _, payload in reply.frames], reason)


def test_a_large_download_is_striped_over_the_open_channels(tmp_path, service, files):  # noqa: F811
    async def scenario(agent):
        async with RemoteSession(service) as session:
            await session.open_aux(2)
            reply = await download(session, "/api/download?path=big.bin", dl_stripe=OFFER)
            assert sorted((label, m["status"], m["dl_stripe"]) for label, m in reply.starts) == \
                [("corvos_d2", 200, {"v": 1, "channels": 2}), ("corvos_data", 200, {"v": 1, "channels": 2})]
            assert reply.starts[0][1]["headers"] == reply.starts[1][1]["headers"]
            assert reply.headers["Content-Length"] == str(len(BIG))
            assert sorted((label, m["ch"]) for label, m in reply.chan_ends) == [("corvos_d2", 2), ("corvos_data", 1)]
            assert reply.end is None and not reply.frames and not reply.strays, reply
            assert {label for label, *_ in reply.pieces} == {"corvos_data", "corvos_d2"}
            # The offsets cover the body exactly once.
            pieces = sorted((offset, len(payload)) for _, offset, payload in reply.pieces)
            covered = 0
            for offset, size in pieces:
                assert offset == covered, f"a piece at {offset} after {covered} bytes"
                covered += size
            assert covered == len(BIG) and reply.body == BIG
            assert logged(agent, f"[Proxy] STRIPED DONE req={short(reply.id)} sent=20 MB across M=2 ch ",
                          "cancelled=false")
            assert not logged(agent, "STRIPE-SKIP", reply.id)
            assert_full_frames([size for _, size in pieces], "striped")

    with_agent(tmp_path, service, files.url, scenario)


def test_each_reason_not_to_stripe_gives_the_ordinary_stream(tmp_path, service, files):  # noqa: F811
    async def scenario(agent):
        async with RemoteSession(service) as session:
            await session.connected_as("p2p")
            reply = await download(session, "/api/download?path=big.bin", dl_stripe=OFFER)
            assert_ordinary(agent, reply, BIG, "chans<2 open=1 primaryOpen=true auxOpen=0 ")

            await session.open_aux(2)
            for extra, url, body, reason in [
                ({}, "/api/download?path=big.bin", BIG, "advert-M<2 M=0"),
                ({"dl_stripe": {"v": 1, "channels": 1}}, "/api/download?path=big.bin", BIG, "advert-M<2 M=0"),
                ({"dl_stripe": OFFER}, "/api/download?path=mid.bin", MID, f"CL CL={len(MID)} min={STRIPE_MIN}"),
                ({"dl_stripe": OFFER}, "/api/download_zip?path=big.bin", None, "CL CL="),
            ]:
                reply = await download(session, url, **extra)
                if body is None:  # the zip, streamed without a declared length, holds the file as it is
                    assert BIG in reply.body
                    body = reply.body
                assert_ordinary(agent, reply, body, reason)

    with_agent(tmp_path, service, files.url, scenario)


def test_the_kill_switch_turns_striping_off(tmp_path, service, files):  # noqa: F811
    async def scenario(agent):
        async with RemoteSession(service) as session:
            await session.open_aux(2)
            reply = await download(session, "/api/download?path=big.bin", dl_stripe=OFFER)
            assert_ordinary(agent, reply, BIG, "killswitch")

    with_agent(tmp_path, service, files.url, scenario, corvos_dl_striping="off")
