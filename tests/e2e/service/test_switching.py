"""Source switches while viewers watch, through the built binary with the real ffmpeg: each new
encoder's stream continues the old one, so a browser's picture resumes at once and an RTP viewer
sees one gap-free stream per track."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import Coturn, Service, guarded
from watching import NEW_AUDIO_ENCODER, NEW_VIDEO_ENCODER, ChromiumWatcher, make_switch_clips

HERE = os.path.dirname(os.path.abspath(__file__))
VIEWER_PY = os.path.join(HERE, "aiortc_viewer.py")
# A new encoder's first frame is a key frame: a browser decodes it at once.
RESUME_SECONDS = 2.0
# Beyond this a stalled picture is reported as not resumed at all.
STALL_SECONDS = 8.0
# Between two packets of one stream no timestamp step is this large: neither within one encoder's
# stream nor across a switch, where it is the wall-clock time that passed.
MAX_TIMESTAMP_STEP_SECONDS = 10.0
CLOCK_RATES = {"video": 90000, "audio": 48000}


def setUpModule():
    global TMP, CLIPS, STUN
    TMP = tempfile.mkdtemp(prefix="switching-")
    CLIPS = make_switch_clips(TMP)
    STUN = Coturn(guard=True)


def tearDownModule():
    STUN.stop()
    shutil.rmtree(TMP, ignore_errors=True)


class Switching(unittest.TestCase):
    def setUp(self):
        # A small picture keeps the encoder cheap on a 2-core machine.
        self.svc = Service(env={"STUN_SERVERS": STUN.url, "VIDEO_WIDTH": "320", "VIDEO_HEIGHT": "240"}, guard=True)
        self.svc.wait_ready()
        self.api = "http://127.0.0.1:%d" % self.svc.port

    def tearDown(self):
        self.svc.stop()

    def switch(self, name):
        """Switches to a clip; gives the time.monotonic() at which the new encoder's first video packet came."""
        mark = len(self.svc.lines())
        status, _, body = self.svc.request("POST", "/source", json.dumps({"source": CLIPS[name]}))
        self.assertEqual((status, body), (200, b'{"status":"ok"}\n'))
        return self.svc.wait_line_arrival(NEW_VIDEO_ENCODER, timeout=15, start=mark)[1]

    def test_chromium_decodes_again_right_after_every_switch(self):
        order = ["silent", "black", "small", "wide", "black", "silent", "small", "black", "wide", "silent", "wide",
                 "small"]
        self.switch("wide")
        watcher = ChromiumWatcher(self.api, "watcher")
        try:
            self.assertIsNotNone(watcher.wait_for(lambda _, s: s["framesDecoded"] > 0, timeout=30),
                                 "Chromium decoded nothing before the first switch")
            resumed = []
            for name in order:
                first_packet = self.switch(name)
                resumed.append((name, watcher.seconds_to_frames_after(first_packet, STALL_SECONDS)))
                # A few more frames of this clip before the next switch.
                time.sleep(0.3)
        finally:
            watcher.stop()
        late = [(name, seconds) for name, seconds in resumed if seconds is None or seconds > RESUME_SECONDS]
        self.assertEqual(late, [], "switches after which Chromium decoded nothing within %.0f s: %s"
                         % (RESUME_SECONDS, resumed))

    def test_an_rtp_viewer_sees_one_continuous_stream_per_track(self):
        # Audio goes away with the silent clip and the black picture, and comes back after them.
        order = ["small", "silent", "black", "wide", "small"]
        self.switch("wide")
        result = os.path.join(TMP, "continuity.json")
        viewer = subprocess.Popen(guarded(["/usr/bin/python3", VIEWER_PY, self.api, "rtp", "60", result], True),
                                  stdin=subprocess.DEVNULL)
        try:
            self.svc.wait_line(r"^\[Peer rtp\] ICE: connected$", timeout=30)
            switched = []
            for name in order:
                time.sleep(0.8)
                mark = len(self.svc.lines())
                switched.append(self.switch(name))
            audio_back = self.svc.wait_line_arrival(NEW_AUDIO_ENCODER, timeout=15, start=mark)[1]
            time.sleep(1.0)
        finally:
            viewer.terminate()
            self.assertEqual(viewer.wait(timeout=30), 0)
        with open(result) as f:
            seen = json.load(f)

        for kind in ("video", "audio"):
            with self.subTest(kind=kind):
                packets = [(seq, ts, arrival) for (k, _, seq, ts), arrival in zip(seen["headers"], seen["arrivals"])
                           if k == kind]
                self.assertEqual(len({s for k, s, _, _ in seen["headers"] if k == kind}), 1)
                self.assertEqual(self.breaks_in(packets, CLOCK_RATES[kind]), [])
                # The recording spans the switches: packets came before the first and after the last.
                last_switch = switched[-1] if kind == "video" else audio_back
                self.assertLess(packets[0][2], switched[0])
                self.assertGreater(packets[-1][2], last_switch)
        steps = [(b - a) % (1 << bits) for (_, a, bits), (_, b, _) in zip(seen["pictures"], seen["pictures"][1:])]
        self.assertGreater(len(steps), 2 * len(order))
        self.assertEqual({s for s in steps if s != 1}, set(), "VP8 picture IDs do not follow on frame to frame")

    @staticmethod
    def breaks_in(packets, clock_rate):
        """Consecutive packets whose sequence numbers do not follow on, or whose timestamps go back or
        leap ahead."""
        breaks = []
        for (seq_a, ts_a, _), (seq_b, ts_b, _) in zip(packets, packets[1:]):
            step = (ts_b - ts_a) % (1 << 32)
            if (seq_b - seq_a) % (1 << 16) != 1 or step > MAX_TIMESTAMP_STEP_SECONDS * clock_rate:
                breaks.append(((seq_a, ts_a), (seq_b, ts_b)))
        return breaks


if __name__ == "__main__":
    unittest.main()
