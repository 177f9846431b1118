"""Retransmission through the built binary: an aiortc viewer loses a video packet and asks for it again."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Coturn, Service, make_clip

HERE = os.path.dirname(os.path.abspath(__file__))
LOSSY_VIEWER = os.path.join(HERE, "lossy_viewer.py")
# Far enough into the stream that both viewers are receiving, early enough to keep the test short.
DROP_INDEX = 40


def setUpModule():
    global TMP, CLIP, STUN
    TMP = tempfile.mkdtemp(prefix="retransmission-")
    # The encoder loops a file source: a short clip is enough.
    CLIP = make_clip(TMP, seconds=4, size="320x180")
    STUN = Coturn()


def tearDownModule():
    STUN.stop()
    shutil.rmtree(TMP, ignore_errors=True)


class Retransmission(unittest.TestCase):
    def test_a_video_packet_lost_on_the_way_is_sent_again_unchanged_on_the_viewers_nack(self):
        with Service(env={"STUN_SERVERS": STUN.url, "VIDEO_WIDTH": "320", "VIDEO_HEIGHT": "180"}) as svc:
            svc.wait_ready()
            svc.request("POST", "/source", json.dumps({"source": CLIP}))
            svc.wait_line(r"^\[VIDEO\] #3 ", timeout=20)
            result_path = os.path.join(TMP, "viewers.json")
            viewer = subprocess.run(["/usr/bin/python3", LOSSY_VIEWER, "http://127.0.0.1:%d" % svc.port,
                                     str(DROP_INDEX), "15", result_path],
                                    stdin=subprocess.DEVNULL, timeout=60)
            self.assertEqual(viewer.returncode, 0)
            with open(result_path) as f:
                result = json.load(f)

        lossy, clean = result["lossy"], result["clean"]
        for answer in (lossy, clean):
            self.assertIn("a=rtcp-fb:96 nack", answer["feedback"])
        self.assertEqual(len(result["dropped"]), 1, "the lossy viewer never saw its %dth video packet" % DROP_INDEX)
        lost = result["dropped"][0]
        clean_payloads = {seq: payload for seq, payload in clean["video"]}
        self.assertIn(lost, clean_payloads)
        arrivals = [seq for seq, _ in lossy["video"]]
        self.assertIn(lost, arrivals, "the lost packet was not sent again")
        # It came back after later packets: a retransmission, not a late original.
        self.assertGreater(arrivals.index(lost), arrivals.index((lost + 1) & 0xFFFF))
        for seq, payload in lossy["video"]:
            if seq == lost:
                self.assertEqual(payload, clean_payloads[lost])


if __name__ == "__main__":
    unittest.main()
