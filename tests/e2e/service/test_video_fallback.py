"""A viewer whose path loses half its packets is sent audio and key frames only, then probed back.

Two aiortc viewers watch the built service: "congested" drops every second incoming RTP datagram
until the service has switched it to key frames, "clean" drops nothing. While on key frames the
congested viewer must get whole key frames only, under sequence numbers and picture IDs with no
gap, each of which decodes on its own, and all of its audio; once its loss has stopped it is probed back
to the whole stream. The clean viewer stays on the whole stream throughout.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import av

from harness import Coturn, Service, end_process, make_clip, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
VIEWER_PY = os.path.join(HERE, "aiortc_viewer.py")
# The encoder's group of pictures: 15 frames of 3,000 ticks at 90 kHz.
GOP_TICKS = 15 * 3000
# Resends of what was lost before the switch may still arrive this long after it.
SETTLE_SECONDS = 1.0


def setUpModule():
    global TMP, CLIP, STUN
    TMP = tempfile.mkdtemp(prefix="video-fallback-")
    CLIP = make_clip(TMP, seconds=4, size="320x180")
    STUN = Coturn()


def tearDownModule():
    STUN.stop()
    shutil.rmtree(TMP, ignore_errors=True)


def consecutive(values, modulo):
    return all((b - a) % modulo == 1 for a, b in zip(values, values[1:]))


def vp8_payload(packet):
    """The VP8 data after the payload descriptor (RFC 7741 section 4.2)."""
    length = 1
    if packet[0] & 0x80:
        fields, length = packet[1], 2
        if fields & 0x80:
            length += 2 if packet[length] & 0x80 else 1
        length += (1 if fields & 0x40 else 0) + (1 if fields & 0x30 else 0)
    return packet[length:]


def frames_of(packets):
    """(timestamp, VP8 frame) for each run of packets sharing a timestamp, in order."""
    frames = []
    for timestamp, payload in packets:
        if frames and frames[-1][0] == timestamp:
            frames[-1][1].extend(vp8_payload(payload))
        else:
            frames.append((timestamp, bytearray(vp8_payload(payload))))
    return frames


def decodes_alone(frame):
    """Whether a fresh VP8 decoder makes a picture of this one frame."""
    decoder = av.CodecContext.create("vp8", "r")
    try:
        return len(decoder.decode(av.Packet(bytes(frame)))) == 1
    except av.AVError:
        return False


class VideoFallback(unittest.TestCase):
    def test_a_congested_viewer_gets_key_frames_only_then_is_probed_back(self):
        with Service(env={"STUN_SERVERS": STUN.url, "VIDEO_WIDTH": "320", "VIDEO_HEIGHT": "180"}) as svc:
            svc.wait_ready()
            api = "http://127.0.0.1:%d" % svc.port
            svc.request("POST", "/source", json.dumps({"source": CLIP}))
            svc.wait_line(r"^\[VIDEO\] #3 ", timeout=20)
            drop_flag = os.path.join(TMP, "drop")
            open(drop_flag, "w").close()
            results = {name: os.path.join(TMP, name + ".json") for name in ("congested", "clean")}
            viewers = [
                subprocess.Popen(["/usr/bin/python3", VIEWER_PY, api, "congested", "90", results["congested"]],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 env=dict(os.environ, VIEWER_DROP_WHILE=drop_flag, VIEWER_DROP_EVERY="2",
                                          VIEWER_KEEP_PAYLOADS="1")),
                subprocess.Popen(["/usr/bin/python3", VIEWER_PY, api, "clean", "90", results["clean"]],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL),
            ]
            modes = []  # (time.monotonic(), {peer: videoMode}) per look at /peers

            def look():
                peers = json.loads(svc.request("GET", "/peers")[2])
                modes.append((time.monotonic(), {p["id"]: p["videoMode"] for p in peers}))
                return modes[-1][1]

            try:
                self.assertTrue(wait_until(lambda: look().get("congested") == "audio+keyframes",
                                           timeout=40, interval=0.1), modes[-1:])
                os.remove(drop_flag)
                self.assertTrue(wait_until(lambda: look().get("congested") == "full", timeout=40, interval=0.1),
                                modes[-1:])
                metrics = svc.request("GET", "/metrics")[2].decode()
            finally:
                for viewer in viewers:
                    end_process(viewer)
            svc.stop()
            self.assertIn('sidecar_video_mode_switches_total{to="audio+keyframes"} 1\n', metrics)
            self.assertIn('sidecar_video_mode_switches_total{to="full"} 1\n', metrics)
            self.assertIn('sidecar_peers_by_video_mode{mode="full"} 2\n', metrics)
            with open(results["congested"]) as f:
                congested = json.load(f)
            with open(results["clean"]) as f:
                clean = json.load(f)

        self.assertTrue(all(seen.get("clean", "full") == "full" for _, seen in modes), modes)
        fell_back = next(t for t, seen in modes if seen.get("congested") == "audio+keyframes")
        last_on_key_frames = [t for t, seen in modes if seen.get("congested") == "audio+keyframes"][-1]
        start, end = fell_back + SETTLE_SECONDS, last_on_key_frames

        def within(result, kind):
            return [h for h, at in zip(result["headers"], result["arrivals"]) if h[0] == kind and start <= at < end]

        # (timestamp, payload) of the congested viewer's video packets that arrived in the window.
        arrived = [(h, at) for h, at in zip(congested["headers"], congested["arrivals"]) if h[0] == "video"]
        in_window = [(h[3], bytes.fromhex(payload)) for (h, at), payload in zip(arrived, congested["videoPayloads"])
                     if start <= at < end]

        video = within(congested, "video")
        self.assertGreater(len(video), 0)
        # Whole key frames, one per group of pictures, under unbroken sequence numbers.
        sequences = [seq for _, _, seq, _ in video]
        self.assertTrue(consecutive(sequences, 1 << 16), sequences)
        timestamps = sorted({ts for _, _, _, ts in video})
        self.assertGreaterEqual(len(timestamps), 2, timestamps)
        self.assertTrue(all(b - a >= GOP_TICKS for a, b in zip(timestamps, timestamps[1:])), timestamps)
        first, last = sequences[0], sequences[-1]
        span = (last - first) % (1 << 16)
        pictures = [(pid, bits) for seq, pid, bits in congested["pictures"] if (seq - first) % (1 << 16) <= span]
        self.assertTrue(consecutive([pid for pid, _ in pictures], 1 << pictures[0][1]), pictures)
        # Each frame whole in the window is a key frame (P bit clear) that decodes with nothing before it.
        whole = frames_of(in_window)[1:-1]
        self.assertGreaterEqual(len(whole), 1)
        for timestamp, frame in whole:
            self.assertEqual(frame[0] & 0x01, 0, timestamp)
            self.assertTrue(decodes_alone(frame), timestamp)
        # Audio is never thinned: all of it arrives, as much as the clean viewer gets meanwhile.
        audio = [seq for _, _, seq, _ in within(congested, "audio")]
        self.assertTrue(consecutive(audio, 1 << 16), audio)
        self.assertLessEqual(abs(len(audio) - len(within(clean, "audio"))), 2)
        # The clean viewer beside it gets every frame of the stream.
        clean_video = within(clean, "video")
        self.assertTrue(consecutive([seq for _, _, seq, _ in clean_video], 1 << 16))
        self.assertGreater(len({ts for _, _, _, ts in clean_video}), 5 * len(timestamps))


if __name__ == "__main__":
    unittest.main()
