"""An aiortc viewer driven through the sidecar's control API.

Usage: aiortc_viewer.py <api base> <peer id> <seconds> <result file> [vanish]
Writes a JSON result: decoded frame counts, every received RTP header (kind, ssrc, seq, ts), the
time.monotonic() each arrived, and the VP8 picture ID of each frame's first packet (seq, id, bits).
It ends at the deadline or on SIGTERM. With "vanish" it leaves without closing anything once media
flows, like a viewer whose machine died.
Each state of its DTLS transport is printed on stdout as it comes, a JSON line with the state and
its time.monotonic(): "closed" follows the service's close_notify.
While the file named by VIEWER_DROP_WHILE exists, every third incoming RTP datagram (every
VIEWER_DROP_EVERY-th, when set) is dropped before SRTP, so the viewer's receiver reports show loss.
With VIEWER_KEEP_PAYLOADS set, "videoPayloads" holds each video packet's payload in hex, in the
order of the video entries of "headers".
"""
import asyncio
import json
import os
import signal
import sys
import time
import urllib.request

import aioice.ice

# aioice never gathers loopback; a loopback-only viewer keeps every packet on this machine.
aioice.ice.get_host_addresses = lambda *args, **kwargs: ["127.0.0.1"]


def drop_rtp_while(flag_path, every):
    recv = aioice.ice.Connection.recv
    received = [0]

    async def lossy_recv(self):
        while True:
            data = await recv(self)
            is_rtp = len(data) >= 2 and 128 <= data[0] < 192 and not 192 <= data[1] <= 223
            if is_rtp and os.path.exists(flag_path):
                received[0] += 1
                if received[0] % every == 0:
                    continue
            return data

    aioice.ice.Connection.recv = lossy_recv


if os.environ.get("VIEWER_DROP_WHILE"):
    drop_rtp_while(os.environ["VIEWER_DROP_WHILE"], int(os.environ.get("VIEWER_DROP_EVERY", "3")))

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import MediaStreamError  # noqa: E402
from aiortc.rtcrtpreceiver import RTCRtpReceiver  # noqa: E402


def post(api, path, body):
    request = urllib.request.Request(api + path, data=json.dumps(body).encode(), method="POST")
    with urllib.request.urlopen(request, timeout=30) as reply:
        return json.loads(reply.read())


headers = []
arrivals = []
pictures = []
video_payloads = []
KEEP_PAYLOADS = bool(os.environ.get("VIEWER_KEEP_PAYLOADS"))
_handle_rtp = RTCRtpReceiver._handle_rtp_packet


def vp8_frame_start_picture_id(payload):
    """(picture ID, its width in bits) when `payload` starts a VP8 frame that carries one, else None."""
    if len(payload) < 4 or (payload[0] & 0x17) != 0x10 or not payload[0] & 0x80 or not payload[1] & 0x80:
        return None
    if payload[2] & 0x80:
        return ((payload[2] & 0x7F) << 8) | payload[3], 15
    return payload[2] & 0x7F, 7


async def _recording_handle_rtp(self, packet, arrival_time_ms):
    kind = self._RTCRtpReceiver__kind
    headers.append((kind, packet.ssrc, packet.sequence_number, packet.timestamp))
    arrivals.append(time.monotonic())
    if kind == "video" and KEEP_PAYLOADS:
        video_payloads.append(packet.payload.hex())
    picture = vp8_frame_start_picture_id(packet.payload) if kind == "video" else None
    if picture:
        pictures.append((packet.sequence_number,) + picture)
    return await _handle_rtp(self, packet, arrival_time_ms)


RTCRtpReceiver._handle_rtp_packet = _recording_handle_rtp


async def count_frames(track, counts):
    try:
        while True:
            await track.recv()
            counts[track.kind] += 1
    except MediaStreamError:
        pass


def print_dtls_states(transport):
    def report():
        print(json.dumps({"dtls": transport.state, "at": time.monotonic()}), flush=True)
    transport.on("statechange", report)


async def main(api, peer_id, seconds, result_path, vanish):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    counts = {"video": 0, "audio": 0}
    tasks = []
    pc.on("track", lambda track: tasks.append(asyncio.ensure_future(count_frames(track, counts))))
    try:
        offer = post(api, "/peer/create", {"id": peer_id})["sdp"]
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        # Bundled: every transceiver shares this one transport.
        print_dtls_states(pc.getTransceivers()[0].receiver.transport)
        await pc.setLocalDescription(await pc.createAnswer())
        post(api, "/peer/answer", {"id": peer_id, "sdp": pc.localDescription.sdp})
        loop = asyncio.get_running_loop()
        stop = asyncio.Event()
        loop.add_signal_handler(signal.SIGTERM, stop.set)
        deadline = loop.time() + seconds
        while loop.time() < deadline and not stop.is_set():
            await asyncio.sleep(0.2)
            if vanish and counts["video"] > 5:
                break
        with open(result_path, "w") as f:
            json.dump({"frames": counts, "headers": headers, "arrivals": arrivals, "pictures": pictures,
                       "videoPayloads": video_payloads, "ice": pc.iceConnectionState}, f)
        if vanish:
            os._exit(0)
    finally:
        for t in tasks:
            t.cancel()
        await pc.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4], len(sys.argv) > 5))
