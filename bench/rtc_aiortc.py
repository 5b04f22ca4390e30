"""aiortc side of bench/rtc_bench.sh: asks the test peer for BYTES on a "source:" channel and
prints the seconds from the offer to the last byte. Runs inside the benchmark's namespace."""

import asyncio
import json
import sys
import time
import urllib.request

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["10.231.0.2"]


async def main(peer_url, total):
    pc = RTCPeerConnection()
    channel = pc.createDataChannel(f"source:{total}")
    done = asyncio.get_running_loop().create_future()
    received = 0

    @channel.on("message")
    def on_message(message):
        nonlocal received
        if isinstance(message, bytes):
            received += len(message)
            if received >= total and not done.done():
                done.set_result(None)

    started = time.monotonic()
    await pc.setLocalDescription(await pc.createOffer())
    body = json.dumps({"type": "offer", "sdp": pc.localDescription.sdp}).encode()
    reply = await asyncio.to_thread(
        lambda: json.loads(urllib.request.urlopen(urllib.request.Request(peer_url + "/offer", data=body), timeout=30).read()))
    await pc.setRemoteDescription(RTCSessionDescription(sdp=reply["sdp"], type="answer"))
    await asyncio.wait_for(done, timeout=600)
    print(f"{time.monotonic() - started:.3f}")
    await pc.close()


asyncio.run(main(sys.argv[1], int(sys.argv[2])))
