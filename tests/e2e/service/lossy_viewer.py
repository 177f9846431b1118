"""Two aiortc viewers in one process: "lossy" loses one video datagram on purpose, "clean" loses none.

Usage: lossy_viewer.py <api base> <drop index> <seconds> <result file>
The lossy viewer's datagram is dropped before SRTP unprotect (as the network would lose it), so the
retransmission of the same packet is new to its replay window. aiortc's own receiver handles every
packet: it decodes, and asks for what is missing with a generic NACK if the answer negotiated it.
The viewers leave once the lossy one holds the dropped sequence number and the clean one has it too,
or after <seconds>. The result file (JSON) holds, per viewer: its answer's rtcp-fb lines and every
video packet as [seq, payload hex] in arrival order; and the dropped sequence number.
"""
import asyncio
import json
import os
import struct
import sys
import urllib.request

import aioice.ice

# aioice never gathers loopback; a loopback-only viewer keeps every packet on this machine.
aioice.ice.get_host_addresses = lambda *args, **kwargs: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.rtcrtpreceiver import RTCRtpReceiver  # noqa: E402
from aiortc.rtp import is_rtcp  # noqa: E402

VIDEO_PAYLOAD_TYPE = 96
video = {}
dropped = []
_handle_rtp = RTCRtpReceiver._handle_rtp_packet


async def _recording_handle_rtp(self, packet, arrival_time_ms):
    if self._RTCRtpReceiver__kind == "video":
        video[self._viewer].append([packet.sequence_number, packet.payload.hex()])
    return await _handle_rtp(self, packet, arrival_time_ms)


RTCRtpReceiver._handle_rtp_packet = _recording_handle_rtp


def is_srtp_video(datagram):
    # The RTP header stays in the clear under SRTP.
    return len(datagram) >= 12 and 128 <= datagram[0] < 192 and not is_rtcp(datagram) and \
        datagram[1] & 0x7F == VIDEO_PAYLOAD_TYPE


def drop_one_video_datagram(ice_transport, index):
    """Makes the transport lose its `index`-th SRTP video datagram (0-based) before anything reads it."""
    receive = ice_transport._recv
    seen = [0]

    async def lossy_receive():
        while True:
            data = await receive()
            if dropped or not is_srtp_video(data):
                return data
            seen[0] += 1
            if seen[0] <= index:
                return data
            dropped.append(struct.unpack_from("!H", data, 2)[0])

    ice_transport._recv = lossy_receive


def post(api, path, body):
    request = urllib.request.Request(api + path, data=json.dumps(body).encode(), method="POST")
    with urllib.request.urlopen(request, timeout=30) as reply:
        return json.loads(reply.read())


async def connect(pc, api, viewer, drop_index):
    video[viewer] = []
    loop = asyncio.get_running_loop()
    offer = (await loop.run_in_executor(None, post, api, "/peer/create", {"id": viewer}))["sdp"]
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    for transceiver in pc.getTransceivers():
        transceiver.receiver._viewer = viewer
    if drop_index is not None:
        drop_one_video_datagram(pc.getTransceivers()[0].receiver.transport.transport, drop_index)
    await pc.setLocalDescription(await pc.createAnswer())
    answer = pc.localDescription.sdp
    await loop.run_in_executor(None, post, api, "/peer/answer", {"id": viewer, "sdp": answer})
    return [line for line in answer.splitlines() if line.startswith("a=rtcp-fb:")]


def settled():
    if not dropped:
        return False
    seqs = {v: {seq for seq, _ in packets} for v, packets in video.items()}
    return all(dropped[0] in s for s in seqs.values())


async def main(api, drop_index, seconds, result_path):
    pcs = [RTCPeerConnection(RTCConfiguration(iceServers=[])) for _ in range(2)]
    try:
        feedback = await asyncio.gather(connect(pcs[0], api, "lossy", drop_index),
                                        connect(pcs[1], api, "clean", None))
        loop = asyncio.get_running_loop()
        deadline = loop.time() + seconds
        while loop.time() < deadline and not settled():
            await asyncio.sleep(0.1)
        result = {"dropped": dropped,
                  "lossy": {"feedback": feedback[0], "video": video["lossy"]},
                  "clean": {"feedback": feedback[1], "video": video["clean"]}}
        with open(result_path + ".tmp", "w") as f:
            json.dump(result, f)
        os.rename(result_path + ".tmp", result_path)
    finally:
        await asyncio.gather(*(pc.close() for pc in pcs), return_exceptions=True)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]))
