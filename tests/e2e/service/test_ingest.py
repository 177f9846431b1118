"""RTP ingest from the encoder: what is counted, how it is logged, what ends a stream, and what
becomes of a stranger's datagrams."""

import json
import os
import socket
import struct
import tempfile
import time
import unittest

from harness import Service, wait_until

# The fake encoder in relay mode passes the test's datagrams on from its own socket, so they
# arrive as the encoder's.
FAKE_ENCODER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults", "fake_encoder.py")


def rtp(seq, ts, marker=False, payload=b"\x00" * 20, pt=96):
    return struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | pt, seq & 0xFFFF, ts, 0x11111111) + payload


class Ingest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ingest-")
        report = os.path.join(self.tmp, "relay.json")
        self.svc = Service(env={"FFMPEG_PATH": FAKE_ENCODER, "FAKE_ENCODER_MODE": "relay",
                                "FAKE_ENCODER_REPORT": report})
        self.svc.wait_ready()
        self.svc.request("POST", "/source", json.dumps({"source": "relay.webm"}))
        self.assertTrue(wait_until(lambda: os.path.exists(report)))
        with open(report) as f:
            self.relay = {int(port): inlet for port, inlet in json.load(f)["relay"].items()}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def tearDown(self):
        self.sock.close()
        self.svc.stop()
        for name in os.listdir(self.tmp):
            os.unlink(os.path.join(self.tmp, name))
        os.rmdir(self.tmp)

    def send(self, port, datagram):
        """Sends through the encoder."""
        self.sock.sendto(datagram, ("127.0.0.1", self.relay[port]))

    def test_log_pacing_numbers_only_parsed_packets(self):
        self.send(self.svc.video_port, b"\x80" * 11)  # too short: not numbered
        self.send(self.svc.video_port, rtp(1, 90000, marker=True))
        self.svc.wait_line(r"^\[VIDEO\] #1 ts=90000 \(1\.000s\) marker=true$")
        for i in range(2, 1201):
            self.send(self.svc.video_port, rtp(i, 90000 + i))
            if i % 100 == 0:
                time.sleep(0.01)  # stay well inside the socket buffer
        for i in range(1, 2001):
            self.send(self.svc.audio_port, rtp(i, 480 * i, pt=111))
            if i % 100 == 0:
                time.sleep(0.01)
        self.svc.wait_line(r"^\[VIDEO\] #1200 ts=91200 \(1\.013s\) marker=false$")
        self.svc.wait_line(r"^\[AUDIO\] #2000 ts=960000 \(20\.000s\)$")
        video = [l.split()[1] for l in self.svc.lines() if l.startswith("[VIDEO]")]
        audio = [l.split()[1] for l in self.svc.lines() if l.startswith("[AUDIO]")]
        self.assertEqual(video, ["#1", "#2", "#3", "#600", "#1200"])
        self.assertEqual(audio, ["#1", "#2", "#3", "#1000", "#2000"])
        self.assertIn("[AUDIO] #1 ts=480 (0.010s)", self.svc.lines())

    def test_an_oversized_datagram_is_dropped_and_the_stream_goes_on(self):
        # 1,216 bytes of RTP and the SRTP tag fill the 1,232 bytes a viewer's path takes.
        self.send(self.svc.video_port, rtp(1, 1, payload=b"\x01" * (1216 - 12)))  # exactly the limit: accepted
        self.svc.wait_line(r"^\[VIDEO\] #1 ts=1 ")
        self.send(self.svc.video_port, rtp(2, 2, payload=b"\x01" * (1217 - 12)))
        self.svc.wait_line(r"^\[RTP\] Video packet of 1217 bytes dropped: over the 1216 a viewer's path takes$")
        self.send(self.svc.video_port, rtp(3, 3, payload=b"\x01" * (1501 - 12)))
        self.svc.wait_line(r"^\[RTP\] Video read error: message too long$")
        self.send(self.svc.video_port, rtp(4, 4))
        self.svc.wait_line(r"^\[VIDEO\] #2 ts=4 ")  # the oversized ones were not counted
        self.send(self.svc.audio_port, rtp(1, 480, pt=111))
        self.svc.wait_line(r"^\[AUDIO\] #1 ts=480 ")

    def test_a_strangers_datagrams_are_dropped_and_the_encoders_go_on(self):
        self.send(self.svc.video_port, rtp(1, 1))
        self.svc.wait_line(r"^\[RTP\] Video sender 127\.0\.0\.1:\d+ is the new encoder$")
        self.svc.wait_line(r"^\[VIDEO\] #1 ts=1 ")
        for i in range(2, 12):  # straight to the ingest port, from this test's own socket
            self.sock.sendto(rtp(i, i), ("127.0.0.1", self.svc.video_port))
        stranger = r"^\[RTP\] Video datagram from 127\.0\.0\.1:%d dropped: not the encoder$" % \
            self.sock.getsockname()[1]
        self.svc.wait_line(stranger)
        self.send(self.svc.video_port, rtp(12, 12))
        self.svc.wait_line(r"^\[VIDEO\] #2 ts=12 ")  # none of the stranger's was counted
        self.assertEqual(self.svc.count_lines(stranger), 3)  # paced: the first three of ten


if __name__ == "__main__":
    unittest.main()
