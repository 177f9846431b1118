"""Captures aiortc's answer to an offer file.

    /usr/bin/python3 tools/capture_answers/aiortc_answer.py OFFER.sdp ANSWER_OUT.sdp

Uses Debian's python3-aiortc. Host addresses are limited to 127.0.0.1 and no ICE server is set,
so gathering never leaves loopback.
"""

import asyncio
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


async def answer_to(offer_sdp):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    try:
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer_sdp, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        return pc.localDescription.sdp
    finally:
        await pc.close()


def main():
    offer_path, answer_out = sys.argv[1:3]
    with open(offer_path, newline="") as f:
        offer_sdp = f.read()
    answer = asyncio.run(answer_to(offer_sdp))
    with open(answer_out, "w", newline="") as f:
        f.write(answer)


if __name__ == "__main__":
    main()
