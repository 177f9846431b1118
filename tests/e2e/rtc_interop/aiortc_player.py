"""aiortc plays the part of a WHEP player: it offers to receive only, the interop peer answers
(tests/e2e/rtc_interop/interop_peer.cpp --answer), they connect on loopback, and aiortc must
decode frames of both tracks, sent under its own payload types.

Usage: aiortc_player.py <path of e2e_rtc_interop_peer>
"""
import asyncio
import sys

import aioice.ice

# aioice never gathers loopback addresses; keep every candidate on 127.0.0.1.
aioice.ice.get_host_addresses = lambda *args, **kwargs: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402

from aiortc_viewer import STEP_TIMEOUT, WANTED_FRAMES, count_frames, read_line, start_encoder, wait_for_line  # noqa: E402


def sections(sdp):
    """The media sections as lists of lines, m= line first."""
    found = []
    for line in sdp.splitlines():
        if line.startswith("m="):
            found.append([line])
        elif found:
            found[-1].append(line)
    return found


def payload_type(section, encoding):
    for line in section:
        if line.startswith("a=rtpmap:") and f" {encoding}/" in line:
            return int(line[len("a=rtpmap:"):].split()[0])
    raise AssertionError(f"no {encoding} in {section[0]}")


def check_answer(offer, answer):
    """Sendonly sections in the offer's order, each with the offer's number for its codec."""
    offered = sections(offer)
    answered = sections(answer)
    assert [s[0].split()[0] for s in answered] == [s[0].split()[0] for s in offered], answer
    for asked, given, encoding in zip(offered, answered, ("VP8", "opus")):
        assert "a=sendonly" in given, given
        assert any(line.startswith("a=ssrc:") for line in given), given
        assert given[0].split()[3:] == [str(payload_type(asked, encoding))], (given[0], asked[0])
    assert "a=setup:passive" in answer, answer
    assert "a=end-of-candidates" in answer, answer


async def main(peer_path):
    peer = await asyncio.create_subprocess_exec(
        peer_path, "--answer", stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    encoder = None
    seen = []
    try:
        video_port = int((await read_line(peer)).split()[1])
        audio_port = int((await read_line(peer)).split()[1])
        tracks = []
        pc.on("track", tracks.append)
        for kind in ("video", "audio"):
            pc.addTransceiver(kind, direction="recvonly")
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
        check_answer(offer, answer)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))

        assert sorted(t.kind for t in tracks) == ["audio", "video"], tracks
        await wait_for_line(peer, "ICE connected", seen)
        await wait_for_line(peer, "RTCP <nil>", seen)
        encoder = start_encoder(video_port, audio_port)
        counts = {"video": 0, "audio": 0}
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
