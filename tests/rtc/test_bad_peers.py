"""Peers that misbehave, against our stack: garbage on the ICE socket, cut and forged DTLS
records, SCTP packets with a bad checksum, and a peer that vanishes mid-transfer. The test peer
never crashes, a good connection goes on, and a dead one is failed and freed."""

import asyncio
import os
import socket

from support_aiortc import baseline, connect, freed, ice_socket, our_address, until
from support_peer import THEIR_ADDRESS, needs_netns, test_peer  # noqa: F401

pytestmark = needs_netns

RECORD_HEADER = b"\xfe\xfd" + bytes(8)  # DTLS 1.2, epoch 0, sequence 0
JUNK = [
    b"", b"\x00", os.urandom(1200),
    b"\x17" + RECORD_HEADER + b"\x00\x64" + b"cut short",          # application data, cut
    b"\x17" + RECORD_HEADER + b"\x00\x10" + os.urandom(16),        # application data, forged
    b"\x16" + RECORD_HEADER + b"\x00\x05" + b"\x01\x00\xff\xff\xff",  # a handshake that lies
    b"\x15" + RECORD_HEADER + b"\x00\x02\x02\x28",                 # a plain fatal alert
    b"\x00\x01\x00\x00\x21\x12\xa4\x42" + os.urandom(12),          # a STUN request without integrity
]


def corrupt_checksums(pc, count):
    """Flips the CRC-32c of the next `count` SCTP packets aiortc sends."""
    dtls = pc.sctp.transport
    send = dtls._send_data
    left = [count]

    async def corrupting(data):
        if left[0] > 0:
            left[0] -= 1
            data = data[:8] + bytes(b ^ 0xFF for b in data[8:12]) + data[12:]
        await send(data)
    dtls._send_data = corrupting


def test_garbage_forged_records_and_bad_checksums_leave_the_connection_working(test_peer):  # noqa: F811
    async def scenario():
        pc, channels = await connect(test_peer, [("echo", True)])
        echo = channels["echo"]
        received = []
        echo.on("message", received.append)
        await until(lambda: echo.readyState == "open", "the channel to open")

        ours = our_address(pc)
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stranger.bind((THEIR_ADDRESS, 0))
        for junk in JUNK:
            ice_socket(pc).sendto(junk, ours)  # from the peer's own address
            stranger.sendto(junk, ours)
        stranger.close()
        corrupt_checksums(pc, 3)
        sent = [f"message {i}" for i in range(20)]
        for message in sent:
            echo.send(message)
        await until(lambda: len(received) == len(sent), "every echo", timeout=30)
        assert received == sent
        assert [c["state"] for c in test_peer.stats()["connections"]] == ["connected"]
        await pc.close()

    asyncio.run(scenario())


def test_a_peer_that_vanishes_mid_transfer_fails_and_is_freed(test_peer):  # noqa: F811
    async def scenario():
        before = await baseline(test_peer)
        pc, channels = await connect(test_peer, [(f"source:{1 << 30}", True)])
        got = []
        channels[f"source:{1 << 30}"].on("message", got.append)
        await until(lambda: len(got) > 10, "the transfer to start")
        # Gone without a word: the socket closes and aiortc is never told.
        ice_socket(pc).close()
        await until(lambda: test_peer.stats()["connections"][0]["state"] in ("failed", "disconnected", "closed"),
                    "the test peer to notice", timeout=60)
        await freed(test_peer, before)

    asyncio.run(scenario())
