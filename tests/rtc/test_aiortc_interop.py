"""Our stack against aiortc: channels of both kinds, messages of every size both ways, closing
from either side, and a wrong fingerprint that never connects."""

import asyncio
import re

from support_aiortc import baseline, connect, freed, messages, until
from support_peer import THEIR_ADDRESS, needs_netns, test_peer  # noqa: F401

pytestmark = needs_netns


def test_channels_carry_every_message_both_ways_and_close_from_either_side(test_peer):  # noqa: F811
    async def scenario():
        before = await baseline(test_peer)
        pc, channels = await connect(test_peer, [("echo-ordered", True), ("echo-unordered", False),
                                                 ("closer", True), ("echo-closed-by-us", True)])
        received = {label: [] for label in channels}
        closed = set()
        for label, channel in channels.items():
            channel.on("message", lambda message, label=label: received[label].append(message))
            channel.on("close", lambda label=label: closed.add(label))
        await until(lambda: all(c.readyState == "open" for c in channels.values()), "every channel to open")

        sent = messages()
        for message in sent:
            channels["echo-ordered"].send(message)
            channels["echo-unordered"].send(message)
        await until(lambda: len(received["echo-ordered"]) == len(sent) and
                    len(received["echo-unordered"]) == len(sent), "every echo")
        assert received["echo-ordered"] == sent
        assert sorted(map(repr, received["echo-unordered"])) == sorted(map(repr, sent))

        channels["echo-closed-by-us"].close()
        await until(lambda: "echo-closed-by-us" in test_peer.stats()["closed_channels"], "our close to reach the peer")
        channels["closer"].send("close")
        await until(lambda: "closer" in closed, "the peer's close to reach us")
        channels["echo-ordered"].send("still here")
        await until(lambda: received["echo-ordered"][-1:] == ["still here"], "the other channels to go on")

        stats = test_peer.stats()
        assert [c["state"] for c in stats["connections"]] == ["connected"]
        pair = stats["connections"][0]["pair"]
        assert (pair["local"]["type"], pair["remote"]["type"]) == ("host", "host")
        assert pair["remote"]["address"] == THEIR_ADDRESS

        await pc.close()
        await freed(test_peer, before)

    asyncio.run(scenario())


def test_a_wrong_fingerprint_never_connects(test_peer):  # noqa: F811
    def swap_fingerprint(sdp):
        return re.sub(r"(a=fingerprint:sha-256 )([0-9A-F]{2})",
                      lambda m: m.group(1) + ("00" if m.group(2) != "00" else "11"), sdp)

    async def scenario():
        pc, channels = await connect(test_peer, [("echo", True)], mangle=swap_fingerprint)
        await until(lambda: test_peer.stats()["connections"][0]["state"] == "failed" or pc.connectionState == "failed",
                    "the handshake to fail", timeout=40)
        assert channels["echo"].readyState != "open"
        assert all(c["state"] != "connected" for c in test_peer.stats()["connections"])
        await pc.close()

    asyncio.run(scenario())
