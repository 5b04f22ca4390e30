"""Uploads through the agent's proxy into the real launcher's resumable protocol, as the browser
interface sends them remotely: one buffered body, one piped stream, and piped ranges on two
channels; the published file must equal the bytes sent."""

import asyncio
import random
from urllib.parse import quote, urlencode

import pytest

from support_proxy import (DEVICE_ID, MiB, RemoteSession, launcher, needs_agent, needs_launcher, new_id,  # noqa: F401
                           with_agent)
from support_agent import devservice, service  # noqa: F401

pytestmark = [*needs_agent, needs_launcher]


def api(endpoint, **params):
    return f"/{DEVICE_ID}/api/{endpoint}?" + urlencode(params, quote_via=quote)


# Size and ranges of one upload, sent at the same time; a range is (its index, the number of
# ranges, the channel of its head, the channel of its frames and end, piped).
UPLOADS = {
    "buffered": (3 * MiB + 5, [(0, 1, "corvos", "corvos_data", False)]),
    "piped": (8 * MiB + 3, [(0, 1, "corvos", "corvos_data", True)]),
    "piped ranges on two channels": (8 * MiB + 1, [(0, 2, "corvos_data", "corvos_data", True),
                                                   (1, 2, "corvos_d2", "corvos_d2", True)]),
}


@pytest.mark.parametrize("case", UPLOADS)
def test_an_upload_through_the_proxy_publishes_the_bytes_sent(tmp_path, service, launcher, case):  # noqa: F811
    size, ranges = UPLOADS[case]
    data = random.Random(case).randbytes(size)
    folder = case.replace(" ", "-")
    (launcher.root / folder).mkdir()
    upload_id = new_id()

    async def send_range(session, index, parts, head_on, data_on, piped):
        length = -(-size // parts)
        offset = index * length
        body = data[offset:offset + length]
        headers = {"Content-Type": "application/octet-stream", "X-Upload-ID": upload_id, "X-Chunk-Offset": str(offset)}
        reply = await session.fetch(api("upload_stream", off=offset, id=upload_id, path=folder), method="POST",
                                    body=body, headers=headers, piped=piped, head_on=head_on, data_on=data_on,
                                    timeout=120)
        assert (reply.status, reply.json()) == (200, {"n": len(body), "ok": True}), (case, offset)

    async def scenario(agent):
        async with RemoteSession(service) as session:
            if any(data_on == "corvos_d2" for *_, data_on, _ in ranges):
                await session.open_aux(2)
            reply = await session.fetch(api("upload_init", total=size, id=upload_id, path=folder), method="POST")
            assert (reply.status, reply.json()) == (200, {"ok": True})
            await asyncio.gather(*(send_range(session, *one_range) for one_range in ranges))
            reply = await session.fetch(api("upload_finish", total=size, name="f.bin", id=upload_id, path=folder),
                                        method="POST")
            assert (reply.status, reply.json()) == (200, {"saved": "f.bin"})
        assert (launcher.root / folder / "f.bin").read_bytes() == data
        assert sorted(p.name for p in (launcher.root / folder).iterdir()) == ["f.bin"]

    with_agent(tmp_path, service, launcher.url, scenario)
