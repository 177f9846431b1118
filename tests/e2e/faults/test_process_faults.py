"""Encoder and process faults against the built service: a killed encoder, misbehaving encoder
executables, an interrupt while many viewers are being fed, and a killed service."""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from faults_common import (FAKE_ENCODER, Coturn, Service, Viewers, children, open_fds, pid_alive,
                           proc_status, read_json_when_written, wait_until)

PACING_LINE = r"^\[(VIDEO|AUDIO)\] #\d+ ts="


def setUpModule():
    global TMP, STUN
    TMP = tempfile.mkdtemp(prefix="faults-process-")
    STUN = Coturn()


def tearDownModule():
    STUN.stop()
    shutil.rmtree(TMP, ignore_errors=True)


def fake_encoder_env(mode, report, **extra):
    env = {"FFMPEG_PATH": FAKE_ENCODER, "FAKE_ENCODER_MODE": mode, "FAKE_ENCODER_REPORT": report,
           "STUN_SERVERS": STUN.url}
    env.update(extra)
    return env


def unexpected_lines(svc):
    """Service lines other than start-up, the paced packet and drop lines, encoder and API lines.
    A datagram from a stranger is dropped with a line of its own: on a shared loopback (an encoder
    of another suite's service, or of this one being replaced, still sending) that is the sender
    check at work, which its own tests judge."""
    expected = (r"^\[RTP\] Video port", r"^\[RTP\] (Video|Audio) sender 127\.0\.0\.1:\d+ is the new encoder$",
                r"^\[RTP\] (Video|Audio) datagram from 127\.0\.0\.1:\d+ dropped: not the encoder$",
                r"^\[RTP\] (Video|Audio) packet of \d+ bytes dropped: over the 1216 a viewer's path takes$",
                r"^\[Sidecar\] HTTP API", PACING_LINE, r"^\[FFmpeg\] ", r"^\[API\] ",
                r"^\[Peer ", r"^\[SR\] ", r"^Shutting down\.\.\.$")
    return [l for l in svc.lines() if not any(re.search(p, l) for p in expected)]


def max_paced_lines(sent, every):
    # Lines for packets 1, 2, 3, then each multiple of `every`, of at most `sent` packets.
    return min(sent, 3) + sent // every


class MisbehavingEncoders(unittest.TestCase):
    def report_path(self, name):
        return os.path.join(TMP, "%s-%d.json" % (name, time.monotonic_ns()))

    def test_an_encoder_that_exits_at_once_is_logged_and_not_restarted(self):
        with Service(env=fake_encoder_env("quit", "")) as svc:
            svc.wait_ready()
            for n, source in enumerate(("", "clip.webm"), start=1):
                self.assertEqual(svc.request("POST", "/source", json.dumps({"source": source}))[0], 200)
                self.assertTrue(wait_until(lambda: svc.count_lines(r"^\[FFmpeg\] Exited: exit status 7$") == n))
            time.sleep(0.5)
            self.assertEqual(svc.count_lines(r"^\[FFmpeg\] Starting: "), 2)  # no restart of its own
            self.assertEqual(svc.request("GET", "/health")[0], 200)
            self.assertEqual(json.loads(svc.request("GET", "/stats")[2])["source"], "clip.webm")
            self.assertEqual(unexpected_lines(svc), [])

    def test_garbage_rtp_is_skipped_or_forwarded_without_ending_ingest(self):
        # With a source the vector names both ports, so both loops get garbage.
        report = self.report_path("garbage")
        with Service(env=fake_encoder_env("garbage", report, FAKE_ENCODER_COUNT="6000")) as svc:
            svc.wait_ready()
            svc.request("POST", "/source", json.dumps({"source": "x.webm"}))
            sent = read_json_when_written(report, 30)["sent"]
            self.assertEqual(set(sent), {str(svc.video_port), str(svc.audio_port)})
            # Random datagrams parse as RTP often enough that both loops pass their first
            # paced line after the first three: the loops survived the rest.
            svc.wait_line(r"^\[VIDEO\] #600 ts=", timeout=10)
            svc.wait_line(r"^\[AUDIO\] #1000 ts=", timeout=10)
            self.assertEqual(svc.count_lines(r"read error"), 0)
            self.assertLessEqual(svc.count_lines(r"^\[VIDEO\] "), max_paced_lines(sent[str(svc.video_port)], 600))
            self.assertLessEqual(svc.count_lines(r"^\[AUDIO\] "), max_paced_lines(sent[str(svc.audio_port)], 1000))
            self.assertEqual(svc.request("GET", "/health")[0], 200)
            self.assertEqual(unexpected_lines(svc), [])

    def test_a_flooding_encoder_leaves_the_api_answering_and_logs_paced(self):
        report = self.report_path("flood")
        with Service(env=fake_encoder_env("flood", report, FAKE_ENCODER_SECONDS="4")) as svc:
            svc.wait_ready()
            svc.request("POST", "/source", json.dumps({"source": "x.webm"}))
            svc.wait_line(r"^\[VIDEO\] #600 ts=", timeout=10)
            answered, slowest = 0, 0.0
            while not os.path.exists(report):
                for path in ("/health", "/stats"):
                    started = time.monotonic()
                    status, _, body = svc.request("GET", path, timeout=10)
                    slowest = max(slowest, time.monotonic() - started)
                    self.assertEqual(status, 200, body)
                    answered += 1
            sent = read_json_when_written(report, 10)["sent"]
            video, audio = sent[str(svc.video_port)], sent[str(svc.audio_port)]
            usage = proc_status(svc.proc.pid)
            print("\nflood: %d video + %d audio datagrams in 4 s; %d API replies during it, slowest %.3f s; "
                  "service threads %d, VmRSS %d kB" % (video, audio, answered, slowest, usage["threads"],
                                                      usage["rss_kb"]))
            self.assertGreater(answered, 0)
            self.assertLessEqual(svc.count_lines(r"^\[VIDEO\] "), max_paced_lines(video, 600))
            self.assertLessEqual(svc.count_lines(r"^\[AUDIO\] "), max_paced_lines(audio, 1000))
            self.assertEqual(svc.count_lines(r"read error"), 0)
            self.assertEqual(unexpected_lines(svc), [])


class KilledEncoder(unittest.TestCase):
    """A paced fake encoder (its start sequence number named by the source) killed from outside."""

    def kill_and_restart(self, first_seq, second_seq):
        env = {"FFMPEG_PATH": FAKE_ENCODER, "FAKE_ENCODER_MODE": "paced", "STUN_SERVERS": STUN.url}
        with Service(env=env) as svc:
            svc.wait_ready()
            svc.request("POST", "/source", json.dumps({"source": "seq=%d" % first_seq}))
            viewers = Viewers(svc, 10, ["v1", "v2"], TMP)
            try:
                for peer in ("v1", "v2"):
                    svc.wait_line(r"^\[Peer %s\] ICE: connected$" % peer, timeout=20)
                time.sleep(2)
                encoders = children(svc.proc.pid)
                self.assertEqual(len(encoders), 1, encoders)
                killed_at = time.time()
                os.kill(encoders[0], signal.SIGKILL)
                svc.wait_line(r"^\[FFmpeg\] Exited: signal: killed$")
                time.sleep(2)
                self.assertEqual(svc.request("GET", "/health")[0], 200)
                stats = json.loads(svc.request("GET", "/stats")[2])
                self.assertEqual(stats["source"], "seq=%d" % first_seq)
                for peer in ("v1", "v2"):
                    self.assertEqual(stats["peers"][peer], {"active": True, "state": "connected"})
                resumed_at = time.time()
                svc.request("POST", "/source", json.dumps({"source": "seq=%d" % second_seq}))
                time.sleep(3)
                # While the viewers still listen, the service has seen no connection trouble.
                self.assertEqual(svc.count_lines(r"ICE: (disconnected|failed|closed)"), 0)
                self.assertEqual(json.loads(svc.request("GET", "/stats")[2])["peers"], stats["peers"])
                result = read_json_when_written(viewers.result, 40)
            finally:
                viewers.stop()
        for peer in ("v1", "v2"):
            r = result[peer]
            self.assertIn(r["ice"], ("connected", "completed"), r["states"])
            self.assertNotIn("disconnected", r["states"])
            for kind in ("video", "audio"):
                times = [t for t, k, _ in r["rtp"] if k == kind]
                self.assertGreater(len([t for t in times if t < killed_at]), 50, (peer, kind, "before the kill"))
                self.assertEqual([t for t in times if killed_at + 0.5 < t < resumed_at], [], (peer, kind))
                self.assertGreater(len([t for t in times if t > resumed_at]), 50, (peer, kind, "after the restart"))

    def test_viewers_stay_connected_and_resume_when_a_source_is_set_again(self):
        # The new encoder's sequence numbers go on ahead of where the killed one stopped (it
        # sends 100 a second for well under 30 s), by less than 2^15.
        self.kill_and_restart(1000, 4000)

    # A real encoder starts from a random sequence number. Passed on as it is, a jump back, or
    # forward by 2^15 or more, would make the viewer's SRTP index estimate (RFC 3711 section
    # 3.3.1) place the packets before its replay window and drop them until the numbers passed
    # the old ones; the service keeps each stream's numbering continuous instead.
    def test_viewers_resume_after_the_sequence_numbers_jump_back(self):
        self.kill_and_restart(30000, 100)

    def test_viewers_resume_after_the_sequence_numbers_jump_far_ahead(self):
        self.kill_and_restart(1000, 1000 + 40000)


def environment_of(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return dict(entry.split(b"=", 1) for entry in f.read().split(b"\0") if b"=" in entry)


class AllocatorRestart(unittest.TestCase):
    # The service restarts itself once with glibc's thread caches off; the encoder is handed the
    # environment the service was given.
    @unittest.skipIf(os.environ.get("SIDECAR_SANITIZE"), "the sanitizers bring their own allocator")
    def test_the_service_runs_without_thread_caches_and_its_encoder_gets_the_given_environment(self):
        for given in (None, "glibc.malloc.check=0"):
            with self.subTest(given=given):
                report = os.path.join(TMP, "env-%d.json" % time.monotonic_ns())
                with Service(env=dict(fake_encoder_env("fds", report), GLIBC_TUNABLES=given)) as svc:
                    svc.wait_ready()
                    if given is None:
                        # With more than one tunable glibc cuts its own copy short: only this case
                        # reads back whole.
                        self.assertEqual(environment_of(svc.proc.pid).get(b"GLIBC_TUNABLES"),
                                         b"glibc.malloc.tcache_count=0")
                    self.assertEqual(svc.request("POST", "/source", json.dumps({"source": "x.webm"}))[0], 200)
                    pid = read_json_when_written(report, 30)["pid"]
                    encoder_env = environment_of(pid)
                    self.assertEqual(encoder_env.get(b"GLIBC_TUNABLES"), None if given is None else given.encode())
                    self.assertNotIn(b"SIDECAR_TUNABLES_BEFORE_RESTART", encoder_env)
                    self.assertEqual(unexpected_lines(svc), [])


class InterruptUnderLoad(unittest.TestCase):
    def test_sigint_during_heavy_fan_out_exits_0(self):
        peers = ["f%d" % i for i in range(6)]
        report = os.path.join(TMP, "sigint-flood.json")
        with Service(env=fake_encoder_env("flood", report, FAKE_ENCODER_SECONDS="30")) as svc:
            svc.wait_ready()
            viewers = Viewers(svc, 40, peers, TMP)
            try:
                for peer in peers:
                    svc.wait_line(r"^\[Peer %s\] ICE: connected$" % peer, timeout=30)
                # The handler logs the state before it marks the peer active.
                def all_active():
                    stats = json.loads(svc.request("GET", "/stats")[2])
                    return all(stats["peers"][p]["active"] for p in peers)
                self.assertTrue(wait_until(all_active, timeout=5), svc.request("GET", "/stats")[2])
                svc.request("POST", "/source", json.dumps({"source": "x.webm"}))
                svc.wait_line(r"^\[VIDEO\] #1200 ts=", timeout=15)
                time.sleep(1.5)
                encoder = children(svc.proc.pid)
                usage = proc_status(svc.proc.pid)
                print("\nfan-out to %d viewers under flood: service threads %d, VmRSS %d kB"
                      % (len(peers), usage["threads"], usage["rss_kb"]))
                svc.signal(signal.SIGINT)
                self.assertEqual(svc.wait_exit(timeout=15), 0)
            finally:
                viewers.stop()
            self.assertIn("Shutting down...", svc.lines())
            self.assertTrue(wait_until(lambda: not any(pid_alive(p) for p in encoder)))
            self.assertFalse([l for l in svc.raw_lines if "terminate called" in l or "Sanitizer" in l])
            self.assertEqual(svc.count_lines(r"read error"), 0)
            self.assertEqual(unexpected_lines(svc), [])


class KilledService(unittest.TestCase):
    PEERS = 8

    def test_the_encoder_holds_only_stdio_and_ends_with_a_killed_service(self):
        report = os.path.join(TMP, "fds-%d.json" % time.monotonic_ns())
        env = fake_encoder_env("fds", report)
        encoder = None
        try:
            with Service(env=env) as svc:
                svc.wait_ready()
                # Peer sockets (host and server-reflexive candidates) and a client connection
                # held open are all there when the encoder starts.
                for i in range(self.PEERS):
                    status, _, body = svc.request("POST", "/peer/create", json.dumps({"id": "p%d" % i}))
                    self.assertEqual(status, 200, body)
                client = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=10)
                try:
                    client.request("GET", "/health")
                    client.getresponse().read()
                    service_fds = open_fds(svc.proc.pid)
                    svc.request("POST", "/source", json.dumps({"source": "x.webm"}))
                    started = read_json_when_written(report, 10)
                finally:
                    client.close()
                encoder = started["pid"]
                print("\nwith %d peers the service held %d descriptors, the encoder %d: %s"
                      % (self.PEERS, service_fds, len(started["fds"]), sorted(started["fds"].values())))
                self.assertEqual(sorted(started["fds"], key=int), ["0", "1", "2"], started["fds"])
                self.assertEqual((started["fds"]["0"], started["fds"]["1"]), ("/dev/null", "/dev/null"))
                svc.proc.kill()
                svc.wait_exit()
                self.assertTrue(wait_until(lambda: not pid_alive(encoder)), "the encoder outlived the service")
            with Service(env=env, port=svc.port) as again:
                again.wait_ready()
                self.assertEqual(again.request("GET", "/health")[0], 200)
        finally:
            if encoder is not None and pid_alive(encoder):
                os.kill(encoder, signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
