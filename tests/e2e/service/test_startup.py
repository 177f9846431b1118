"""Start-up, port setting, fatal errors and shutdown of the built binary."""

import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Coturn, Service, end_process, free_port, guarded

VIEWER_PY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "aiortc_viewer.py")
# A viewer that hears no close freezes until its ICE gives up, 5 to 30 s later.
CLOSE_HEARD_WITHIN = 2.0


class StartupLines(unittest.TestCase):
    def test_a_normal_start_writes_exactly_the_two_lines_in_order(self):
        with Service() as svc:
            svc.wait_ready()
            # Where the kernel caps the ingest sockets' receive buffer below what was asked (not
            # for root), a line per socket says so.
            lines = [l for l in svc.lines() if not re.match(r"^\[RTP\] (Video|Audio) receive buffer is ", l)]
            self.assertEqual(len(lines), 2, lines)
            self.assertRegex(lines[0], r"^\[RTP\] Video port: \d+, Audio port: \d+$")
            self.assertEqual(lines[1], "[Sidecar] HTTP API listening on :%d" % svc.port)
            # Every line carries the local date and time prefix.
            self.assertRegex(svc.raw_lines[0], r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[RTP\]")

    def test_rtp_ports_are_loopback_and_not_adjacent(self):
        with Service() as svc:
            svc.wait_ready()
            self.assertNotEqual(svc.video_port, svc.audio_port)
            self.assertGreater(abs(svc.video_port - svc.audio_port), 1)
            for port in (svc.video_port, svc.audio_port):
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    with self.assertRaises(OSError):
                        s.bind(("127.0.0.1", port))  # taken by the service


class PortSetting(unittest.TestCase):
    def test_values_that_break_the_integer_rule_fall_back_to_9800(self):
        # Needs port 9800 to itself (ctest RESOURCE_LOCK).
        for value in (None, "", " 9800", "98x", "99999999999999999999"):
            with self.subTest(value=value):
                with Service(env={"SIDECAR_PORT": value}, port=9800) as svc:
                    svc.wait_ready()
                    self.assertIn("[Sidecar] HTTP API listening on :9800", svc.lines())

    def test_a_plus_sign_gives_the_port_of_its_digits(self):
        port = free_port()
        with Service(env={"SIDECAR_PORT": "+%d" % port}, port=port) as svc:
            svc.wait_ready()
            self.assertIn("[Sidecar] HTTP API listening on :%d" % port, svc.lines())

    def test_ports_outside_the_range_fail_after_the_listening_line(self):
        for value in ("-1", "70000"):
            with self.subTest(value=value):
                with Service(env={"SIDECAR_PORT": value}) as svc:
                    self.assertEqual(svc.wait_exit(), 1)
                    lines = svc.lines()
                    self.assertEqual(lines[1], "[Sidecar] HTTP API listening on :%s" % value)
                    self.assertRegex(lines[2], r"^HTTP server error: .+")

    def test_port_zero_serves_on_a_system_chosen_port(self):
        with Service(env={"SIDECAR_PORT": "0"}) as svc:
            svc.wait_line(r"^\[Sidecar\] HTTP API listening on :0$")
            self.assertIsNone(svc.proc.poll())

    def test_an_occupied_port_is_fatal_once_ingest_runs(self):
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as taken:
            taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            taken.bind(("::", 0))
            taken.listen()
            port = taken.getsockname()[1]
            with Service(port=port) as svc:
                self.assertEqual(svc.wait_exit(), 1)
                lines = svc.lines()
                self.assertRegex(lines[0], r"^\[RTP\] Video port: ")
                self.assertEqual(lines[1], "[Sidecar] HTTP API listening on :%d" % port)
                self.assertRegex(lines[2], r"^HTTP server error: .*address already in use")


class DtlsStates:
    """An aiortc viewer of one peer, and each state of its DTLS transport with the time.monotonic() it came."""

    def __init__(self, svc, peer_id, directory):
        api = "http://127.0.0.1:%d" % svc.port
        result = os.path.join(directory, "viewer-%s.json" % peer_id)
        self.states = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(guarded(["/usr/bin/python3", VIEWER_PY, api, peer_id, "60", result], True),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = json.loads(raw)
            with self._cond:
                self.states.append((line["dtls"], line["at"]))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, state, timeout):
        """The time `state` came, or None if it has not come within `timeout`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                came = [at for seen, at in self.states if seen == state]
                left = deadline - time.monotonic()
                if came or left <= 0 or not self._reader.is_alive():
                    return came[0] if came else None
                self._cond.wait(min(left, 0.2))

    def stop(self):
        end_process(self.proc)
        self._reader.join(timeout=5)
        self.proc.stdout.close()


class Shutdown(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stun = Coturn()

    @classmethod
    def tearDownClass(cls):
        cls.stun.stop()

    def test_interrupt_and_terminate_close_the_viewers_and_exit_cleanly(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig), tempfile.TemporaryDirectory() as tmp:
                with Service(env={"STUN_SERVERS": self.stun.url}) as svc:
                    svc.wait_ready()
                    viewer = DtlsStates(svc, "watching", tmp)
                    try:
                        self.assertIsNotNone(viewer.wait_for("connected", timeout=30), viewer.states)
                        signalled = time.monotonic()
                        svc.signal(sig)
                        # Read a little past the bound: the line travels after the state came.
                        closed = viewer.wait_for("closed", timeout=CLOSE_HEARD_WITHIN + 1)
                        self.assertEqual(svc.wait_exit(), 0)
                    finally:
                        viewer.stop()
                    self.assertIsNotNone(closed, viewer.states)
                    self.assertLessEqual(closed - signalled, CLOSE_HEARD_WITHIN, viewer.states)
                    lines = svc.lines()
                    self.assertEqual(lines[-1], "Shutting down...")
                    self.assertFalse([l for l in lines if "read error" in l], lines)


if __name__ == "__main__":
    unittest.main()
