"""aiortc offers VP8 and Opus; our viewer answers, connects on loopback and must decrypt both.

Usage: aiortc_offerer.py <path of e2e_viewer_interop_peer>
"""
import asyncio
import sys

import aioice.ice

# aioice never gathers loopback addresses; keep every candidate on 127.0.0.1.
aioice.ice.get_host_addresses = lambda *args, **kwargs: ["127.0.0.1"]

from aiortc import (RTCConfiguration, RTCPeerConnection, RTCRtpSender,  # noqa: E402
                    RTCSessionDescription)
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack  # noqa: E402

WANTED_PACKETS = 40
STEP_TIMEOUT = 20


async def read_line(peer):
    line = await asyncio.wait_for(peer.stdout.readline(), STEP_TIMEOUT)
    if not line:
        raise RuntimeError("viewer exited")
    return line.decode().rstrip("\r\n")


def parse_stats(line):
    """STATS <ice> <dtls> <pt:packets:missing,...|-> <failures> <rtcp>"""
    _, ice, dtls, streams, failures, rtcp = line.split()
    by_type = {}
    if streams != "-":
        for entry in streams.split(","):
            pt, packets, missing = (int(n) for n in entry.split(":"))
            by_type[pt] = (packets, missing)
    return ice, int(dtls), by_type, int(failures), int(rtcp)


def payload_type(sdp, kind, encoding):
    in_section = False
    for line in sdp.splitlines():
        if line.startswith("m="):
            in_section = line.startswith(f"m={kind} ")
        elif in_section and line.startswith("a=rtpmap:") and f" {encoding}/" in line:
            return int(line[len("a=rtpmap:"):].split()[0])
    raise AssertionError(f"no {encoding} in the {kind} section")


async def main(peer_path):
    peer = await asyncio.create_subprocess_exec(
        peer_path, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    last = None
    try:
        video = pc.addTrack(VideoStreamTrack())
        pc.addTrack(AudioStreamTrack())
        # Offer only VP8 for video, as the service does.
        transceiver = next(t for t in pc.getTransceivers() if t.sender == video)
        transceiver.setCodecPreferences(
            [c for c in RTCRtpSender.getCapabilities("video").codecs if c.mimeType == "video/VP8"])
        await pc.setLocalDescription(await pc.createOffer())
        offer = pc.localDescription.sdp
        peer.stdin.write((offer.replace("\r\n", "\n").rstrip("\n") + "\nEND\n").encode())
        await peer.stdin.drain()

        answer_lines = []
        while (line := await read_line(peer)) != "END":
            if line.startswith("ERROR"):
                raise RuntimeError(line)
            answer_lines.append(line)
        answer = "\r\n".join(answer_lines) + "\r\n"
        assert "a=setup:active" in answer, answer
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))

        vp8 = payload_type(answer, "video", "VP8")
        opus = payload_type(answer, "audio", "opus")
        while True:
            last = await read_line(peer)
            ice, dtls, by_type, failures, rtcp = parse_stats(last)
            assert failures == 0, last
            video_packets = by_type.get(vp8, (0, 0))[0]
            audio_packets = by_type.get(opus, (0, 0))[0]
            if video_packets >= WANTED_PACKETS and audio_packets >= WANTED_PACKETS:
                break
        assert ice == "connected", last
        assert pc.connectionState == "connected", pc.connectionState
        # Loopback loses nothing: every sequence number between the first and the last arrived.
        assert all(missing == 0 for _, missing in by_type.values()), last
        print("viewer:", last)

        peer.stdin.close()
        while not (line := await read_line(peer)).startswith("STATS"):
            pass
        assert await asyncio.wait_for(peer.wait(), STEP_TIMEOUT) == 0
        return 0
    finally:
        print("last viewer line:", last, file=sys.stderr)
        await pc.close()
        if peer.returncode is None:
            peer.kill()
            await peer.wait()


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1])))
