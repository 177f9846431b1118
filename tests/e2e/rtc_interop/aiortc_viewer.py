"""aiortc answers the interop peer's offer, connects on loopback and must decode its media.

Usage: aiortc_viewer.py <path of e2e_rtc_interop_peer>
"""
import asyncio
import subprocess
import sys

import aioice.ice

# aioice never gathers loopback addresses; keep every candidate on 127.0.0.1.
aioice.ice.get_host_addresses = lambda *args, **kwargs: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import MediaStreamError  # noqa: E402

WANTED_FRAMES = 15
STEP_TIMEOUT = 20


async def read_line(peer):
    line = await asyncio.wait_for(peer.stdout.readline(), STEP_TIMEOUT)
    if not line:
        raise RuntimeError("peer exited")
    return line.decode().rstrip("\r\n")


async def wait_for_line(peer, wanted, seen):
    while True:
        line = await read_line(peer)
        seen.append(line)
        if line.startswith("ERROR"):
            raise RuntimeError(line)
        if line == wanted:
            return


async def count_frames(track, counts):
    try:
        while counts[track.kind] < WANTED_FRAMES:
            await track.recv()
            counts[track.kind] += 1
    except MediaStreamError:
        pass


def start_encoder(video_port, audio_port):
    return subprocess.Popen(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
         "-f", "lavfi", "-i", "testsrc2=s=320x240:r=30",
         "-f", "lavfi", "-i", "sine=f=440:sample_rate=48000", "-t", "8",
         "-map", "0:v", "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "300k",
         "-g", "30", "-payload_type", "96", "-f", "rtp", f"rtp://127.0.0.1:{video_port}?pkt_size=1200",
         "-map", "1:a", "-c:a", "libopus", "-payload_type", "111", "-f", "rtp",
         f"rtp://127.0.0.1:{audio_port}?pkt_size=1200"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


async def main(peer_path):
    peer = await asyncio.create_subprocess_exec(
        peer_path, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    encoder = None
    seen = []
    try:
        video_port = int((await read_line(peer)).split()[1])
        audio_port = int((await read_line(peer)).split()[1])
        offer_lines = []
        while (line := await read_line(peer)) != "END":
            offer_lines.append(line)
        offer = "\r\n".join(offer_lines) + "\r\n"
        assert "a=end-of-candidates" in offer, offer

        tracks = []
        pc.on("track", tracks.append)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        answer = pc.localDescription.sdp.replace("\r\n", "\n")
        peer.stdin.write((answer.rstrip("\n") + "\nEND\n").encode())
        await peer.stdin.drain()

        await wait_for_line(peer, "ICE connected", seen)
        await wait_for_line(peer, "RTCP <nil>", seen)
        assert pc.iceConnectionState == "completed" or pc.iceConnectionState == "connected", pc.iceConnectionState
        assert pc.connectionState == "connected", pc.connectionState

        encoder = start_encoder(video_port, audio_port)
        counts = {"video": 0, "audio": 0}
        assert sorted(t.kind for t in tracks) == ["audio", "video"], tracks
        await asyncio.wait_for(asyncio.gather(*(count_frames(t, counts) for t in tracks)), STEP_TIMEOUT)
        print(f"decoded frames: {counts}")
        assert counts["video"] >= WANTED_FRAMES and counts["audio"] >= WANTED_FRAMES, counts

        peer.stdin.close()
        while not (line := await read_line(peer)).startswith("SENT"):
            seen.append(line)
        sent_video, sent_audio = (int(n) for n in line.split()[1:])
        print(f"written by the peer: video {sent_video}, audio {sent_audio}")
        assert sent_video > 0 and sent_audio > 0, line
        assert await asyncio.wait_for(peer.wait(), STEP_TIMEOUT) == 0
        print("peer lines:", seen)
        return 0
    finally:
        print("peer lines:", seen, file=sys.stderr)
        if encoder is not None:
            encoder.kill()
            encoder.wait()
        await pc.close()
        if peer.returncode is None:
            peer.kill()
            await peer.wait()


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1])))
