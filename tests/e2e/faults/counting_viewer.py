"""aiortc viewers that only count what arrives, driven through the sidecar's control API.

Usage: counting_viewer.py <api base> <seconds> <result file> <peer id>...
All peers live in this one process. RTP is counted and timestamped (wall clock) but never
decoded, so many viewers and a flooding source stay cheap. The result file (JSON) holds, per
peer: the ICE state at the end, every ICE state seen, and [time, kind, seq] for each RTP packet.
"""
import asyncio
import json
import os
import sys
import time
import urllib.request

import aioice.ice

# aioice never gathers loopback; a loopback-only viewer keeps every packet on this machine.
aioice.ice.get_host_addresses = lambda *args, **kwargs: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.rtcrtpreceiver import RTCRtpReceiver  # noqa: E402

arrivals = {}


async def _count_only(self, packet, arrival_time_ms):
    arrivals.setdefault(self._faults_peer, []).append((time.time(), self._RTCRtpReceiver__kind,
                                                       packet.sequence_number))


RTCRtpReceiver._handle_rtp_packet = _count_only


def post(api, path, body):
    request = urllib.request.Request(api + path, data=json.dumps(body).encode(), method="POST")
    with urllib.request.urlopen(request, timeout=30) as reply:
        return json.loads(reply.read())


async def connect(api, peer_id, states):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    states[peer_id] = []
    pc.on("iceconnectionstatechange", lambda: states[peer_id].append(pc.iceConnectionState))
    loop = asyncio.get_running_loop()
    offer = (await loop.run_in_executor(None, post, api, "/peer/create", {"id": peer_id}))["sdp"]
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    for transceiver in pc.getTransceivers():
        transceiver.receiver._faults_peer = peer_id
    await pc.setLocalDescription(await pc.createAnswer())
    await loop.run_in_executor(None, post, api, "/peer/answer", {"id": peer_id, "sdp": pc.localDescription.sdp})
    return pc


async def main(api, seconds, result_path, peer_ids):
    states = {}
    pcs = []
    try:
        pcs = await asyncio.gather(*(connect(api, p, states) for p in peer_ids))
        await asyncio.sleep(seconds)
        result = {p: {"ice": pc.iceConnectionState, "states": states[p], "rtp": arrivals.get(p, [])}
                  for p, pc in zip(peer_ids, pcs)}
        with open(result_path + ".tmp", "w") as f:
            json.dump(result, f)
        os.rename(result_path + ".tmp", result_path)
    finally:
        await asyncio.gather(*(pc.close() for pc in pcs), return_exceptions=True)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4:]))
