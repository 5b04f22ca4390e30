"""Streams through the agent's proxy that do not end the ordinary way: cancelled downloads and
uploads, channels closing under running requests, a browser that stops reading, and the move of
the data plane to the upgrade connection and back."""

import pytest

from support_aiortc import HeldReading, until
from support_proxy import (MiB, RemoteSession, logged, needs_agent, new_id, pattern, short, upstream,  # noqa: F401
                           wait_log, with_agent)
from support_agent import devservice, service  # noqa: F401

pytestmark = needs_agent


async def streaming(session, url):
    """Starts a download and returns its id once its first frame has arrived."""
    request_id = new_id()
    session.head("corvos", request_id, url)
    session.end("corvos", request_id)
    await until(lambda: session.replies[request_id] is not None and session.replies[request_id].frames,
                f"the first frame of {url}")
    return request_id


async def uploading(session, upstream, url, size=MiB):
    """Starts a piped upload and returns its id once `size` bytes have reached the upstream."""
    request_id = new_id()
    session.head("corvos_data", request_id, url, method="POST", headers={"X-Stream-Upload": "true"})
    await session.frames("corvos_data", request_id, pattern(0, size))
    await until(lambda: upstream.to(url) and len(upstream.to(url)[0].body) >= size, f"{size} bytes at {url}")
    return request_id


async def silent(session, request_id):
    """Asserts that nothing came back for `request_id`, once both primary channels are flushed."""
    for label in ("corvos", "corvos_data"):
        await session.flushed(label)
    reply = session.replies[request_id]
    assert reply is None or (reply.end is None and not reply.chan_ends), reply


def test_a_cancelled_request_gets_no_reply_and_its_upstream_exchange_ends(tmp_path, service, upstream):  # noqa: F811
    async def scenario(agent):
        async with RemoteSession(service) as session:
            # Mid-download: the upstream is still writing.
            download = await streaming(session, "/endless?cl=1073741824")
            session.cancel("corvos", download)
            await until(lambda: upstream.to("/endless")[0].outcome == "broken", "the download's upstream to end")
            await wait_log(agent, f"[Proxy] CANCELLED req={download}")
            await until(lambda: logged(agent, "[Proxy] DONE 200 /endless", f"req={short(download)}"),
                        "the download's stream to end")
            await silent(session, download)

            # Mid-upload, piped: the upstream is still reading the body.
            upload = await uploading(session, upstream, "/echo?piped")
            session.cancel("corvos", upload)
            await until(lambda: upstream.to("/echo?piped")[0].outcome is not None, "the upload's upstream to end")
            await wait_log(agent, f"[Proxy] CANCELLED req={upload}")
            await until(lambda: logged(agent, f"[Proxy] Pipe upload cancelled req={short(upload)}")
                        or logged(agent, "[Proxy] DONE", f"req={short(upload)}"), "the upload's execution to end")
            await silent(session, upload)

            # Mid-upload, buffered: registered but not executing, so the later end waits in vain.
            buffered = new_id()
            session.head("corvos_data", buffered, "/echo?buffered", method="POST")
            await session.frames("corvos_data", buffered, pattern(0, 100000))
            session.cancel("corvos_data", buffered)
            session.end("corvos_data", buffered)
            await wait_log(agent, f"[Proxy] stream_end DEFERRED (no stream_start yet) req={buffered}")
            await silent(session, buffered)
            assert upstream.to("/echo?buffered") == [] and not logged(agent, f"CANCELLED req={buffered}")

    with_agent(tmp_path, service, upstream.url, scenario)


@pytest.mark.parametrize("label", ["corvos_data", "corvos"])
def test_closing_a_primary_channel_cancels_every_running_request(tmp_path, service, upstream, label):  # noqa: F811
    async def scenario(agent):
        async with RemoteSession(service) as session:
            # The download waits for more body, so only the cancel can end it.
            download = await streaming(session, "/stalled")
            upload = await uploading(session, upstream, "/echo?piped")
            session.channels[label].close()
            await wait_log(agent, f"[DC:{label}] Closed \u2014 cancelling all active requests")
            await wait_log(agent, "[Proxy] CancelAll: cancelled 2 active request(s)")
            await until(lambda: upstream.to("/stalled")[0].outcome == "broken", "the download's upstream to end")
            await until(lambda: upstream.to("/echo?piped")[0].outcome is not None, "the upload's upstream to end")
            # The session stays, and answers on the channel left open.
            other = "corvos" if label == "corvos_data" else "corvos_data"
            reply = await session.fetch("/bytes?n=1000", head_on=other, data_on=other)
            assert reply.body == pattern(0, 1000) and reply.labels() == {other}
            for request_id in (download, upload):
                reply = session.replies[request_id]
                assert reply is None or reply.end is None, reply

    with_agent(tmp_path, service, upstream.url, scenario)


def test_a_browser_that_stops_reading_gets_its_stream_ended_after_30s(tmp_path, service, upstream):  # noqa: F811
    """Takes over 30 s: the agent's stall limit."""
    async def scenario(agent):
        async with RemoteSession(service) as session:
            download = await streaming(session, "/endless?cl=1073741824")
            held = HeldReading(session.pcs["primary"])
            await wait_log(agent, "[Proxy] Buffer stall detected (", timeout=90)
            assert logged(agent, "[Proxy] Buffer stall detected (")[0].endswith("KB stuck for 30s), aborting stream")
            await wait_log(agent, f"[Proxy] Stream aborted (stall/cancel/DC closed) req={short(download)}")
            await until(lambda: upstream.to("/endless")[0].outcome == "broken", "the upstream exchange to end")
            await held.release()
            reply = await session.answer(download)
            end = reply.end[1]
            assert (end.get("incomplete"), end.get("expected"), end.get("sent")) == (True, 1073741824, len(reply.body))
            assert reply.body == pattern(0, len(reply.body))

    with_agent(tmp_path, service, upstream.url, scenario)


def test_responses_move_to_the_upgrade_channel_and_back_when_it_closes(tmp_path, service, upstream):  # noqa: F811
    async def scenario(agent):
        async with RemoteSession(service) as session:
            await session.open_up()
            await wait_log(agent, "[DC:corvos_up] \u2713 Opened (P2P upgrade) \u2014 registered, INERT until switch")

            async def carried_by():
                reply = await session.fetch("/bytes?n=100000")
                assert reply.body == pattern(0, 100000)
                return reply.labels()

            assert await carried_by() == {"corvos_data"}
            session.send_json("corvos", {"type": "switch_data_dc"})
            await wait_log(agent, "[Proxy] Data-plane \u2192 P2P upgrade (corvos_up)")
            assert await carried_by() == {"corvos_up"}
            session.channels["corvos_up"].close()
            await wait_log(agent, "[DC:corvos_up] Closed (upgrade) \u2014 reverting data plane to relay")
            await wait_log(agent, "[Proxy] Data-plane override cleared \u2192 baseline (relay)")
            assert await carried_by() == {"corvos_data"}

    with_agent(tmp_path, service, upstream.url, scenario)
