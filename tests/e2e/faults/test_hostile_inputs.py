"""Hostile input through the built service's control API: candidates that point the service at its
own sockets, creation under descriptor starvation, forged log lines and absurd ids."""
import json
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from faults_common import (FAKE_ENCODER, Coturn, Service, Viewers, aiortc_answer, open_fds,
                           read_json_when_written, wait_stable, wait_until)

MAX_ID = 4096


def setUpModule():
    global TMP, STUN
    TMP = tempfile.mkdtemp(prefix="faults-hostile-")
    STUN = Coturn()


def tearDownModule():
    STUN.stop()
    shutil.rmtree(TMP, ignore_errors=True)


def paced_encoder_env():
    return {"FFMPEG_PATH": FAKE_ENCODER, "FAKE_ENCODER_MODE": "paced", "STUN_SERVERS": STUN.url}


def post(svc, path, body):
    status, _, reply = svc.request("POST", path, json.dumps(body))
    return status, reply.decode()


def stats(svc):
    return json.loads(svc.request("GET", "/stats")[2])


def attribute(sdp, name):
    return re.search(r"^a=%s:(\S+)" % name, sdp, re.M).group(1)


def udp_candidates(sdp):
    """(address, port) of every UDP candidate of a description."""
    return [(m.group(1), int(m.group(2)))
            for m in re.finditer(r"^a=candidate:\S+ \d+ udp \d+ (\S+) (\d+) typ", sdp, re.M | re.I)]


def candidate_line(address, port, priority):
    return "candidate:%d 1 udp %d %s %d typ host" % (priority, priority, address, port)


def answer_naming(offer, ufrag, pwd, candidates):
    """A real answer to `offer` with the given ICE credentials and only the given candidates."""
    answer = aiortc_answer(offer)
    answer = re.sub(r"^a=candidate:.*\r?\n", "", answer, flags=re.M)
    answer = re.sub(r"^a=ice-ufrag:.*$", "a=ice-ufrag:" + ufrag + "\r", answer, flags=re.M)
    answer = re.sub(r"^a=ice-pwd:.*$", "a=ice-pwd:" + pwd + "\r", answer, flags=re.M)
    lines = "".join("a=%s\r\n" % c for c in candidates)
    # The candidates go into the first media section, which BUNDLE makes the only transport.
    second = answer.index("m=", answer.index("m=") + 1)
    return answer[:second] + lines + answer[second:]


def sequence_gaps(rtp, kind):
    seqs = [seq for _, k, seq in rtp if k == kind]
    return [(a, b) for a, b in zip(seqs, seqs[1:]) if (b - a) & 0xFFFF != 1]


class Reflection(unittest.TestCase):
    """Two viewers whose candidates name the service's own sockets (the ingest ports, the API
    port, each other's and their own ICE sockets, under loopback, wildcard and interface names),
    each answering with the other peer's ICE credentials: any check that reached a service socket
    would be answered, and the two peers would connect to each other."""

    def answer_as(self, svc, peer, offer, mirrored, own, control):
        """Answers `peer` with the credentials of the `mirrored` offer, half of `own` in the SDP
        and half through /peer/ice, and `control` as the one honest candidate, lowest in priority."""
        in_answer = [candidate_line(a, p, 2000000000 - i) for i, (a, p) in enumerate(own[::2])]
        in_answer.append(candidate_line("127.0.0.1", control.getsockname()[1], 1))
        answer = answer_naming(offer, attribute(mirrored, "ice-ufrag"), attribute(mirrored, "ice-pwd"), in_answer)
        self.assertEqual(post(svc, "/peer/answer", {"id": peer, "sdp": answer})[0], 200)
        for address, port in own[1::2]:
            self.assertEqual(post(svc, "/peer/ice", {"id": peer, "candidate": candidate_line(address, port, 1500)}),
                             (200, '{"status":"ok"}\n'))

    def test_the_service_never_checks_its_own_sockets_and_the_honest_viewer_loses_nothing(self):
        with Service(env=paced_encoder_env()) as svc:
            svc.wait_ready()
            svc.request("POST", "/source", json.dumps({"source": "seq=100"}))
            viewer = Viewers(svc, 10, ["honest"], TMP)
            controls = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
            try:
                for control in controls:
                    control.bind(("127.0.0.1", 0))
                svc.wait_line(r"^\[Peer honest\] ICE: connected$", timeout=30)
                offers = [json.loads(post(svc, "/peer/create", {"id": peer})[1])["sdp"] for peer in ("a", "b")]
                own = [("127.0.0.1", svc.video_port), ("127.0.0.1", svc.audio_port), ("0.0.0.0", svc.port),
                       ("127.0.0.1", svc.video_port + 1), ("127.0.0.1", svc.audio_port + 1)]
                # ffmpeg's RTCP ports and the API's number are held for UDP: no viewer here gets them.
                for port in (svc.video_port + 1, svc.audio_port + 1, svc.port):
                    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
                        with self.assertRaises(OSError, msg=port):
                            probe.bind(("127.0.0.1", port))
                for address, port in udp_candidates(offers[0]) + udp_candidates(offers[1]):
                    own += [(address, port), ("127.0.0.1", port), ("0.0.0.0", port)]
                own = [(a, p) for a, p in own if ":" not in a]  # IPv6 ones pair with no local candidate here
                self.answer_as(svc, "a", offers[0], offers[1], own, controls[0])
                self.answer_as(svc, "b", offers[1], offers[0], own, controls[1])
                checks = [0, 0]
                deadline = time.monotonic() + 10
                while min(checks) < 3 and time.monotonic() < deadline:
                    for ready in select.select(controls, [], [], 0.2)[0]:
                        ready.recv(1500)
                        checks[controls.index(ready)] += 1
                self.assertEqual(stats(svc)["peers"], {"honest": {"active": True, "state": "connected"},
                                                       "a": {"active": False, "state": "checking"},
                                                       "b": {"active": False, "state": "checking"}})
                self.assertEqual(svc.count_lines(r"^\[Peer (a|b)\] ICE: connected"), 0)
                # Their agents did run through their pairs: the honest candidates got checks.
                self.assertGreaterEqual(min(checks), 3, checks)
                result = read_json_when_written(viewer.result, 40)
            finally:
                for control in controls:
                    control.close()
                viewer.stop()
        honest = result["honest"]
        for kind in ("video", "audio"):
            self.assertGreater(len([1 for _, k, _ in honest["rtp"] if k == kind]), 100, kind)
            self.assertEqual(sequence_gaps(honest["rtp"], kind), [], kind)


def video_ingest(svc):
    """(video packets ingested, video datagrams dropped as not the encoder's), from /metrics."""
    text = svc.request("GET", "/metrics")[2].decode()

    def sample(series):
        return int(re.search(r"^%s (\d+)$" % re.escape(series), text, re.M).group(1))
    return (sample('sidecar_ingest_packets_total{stream="video"}'),
            sample('sidecar_ingest_dropped_datagrams_total{stream="video",cause="foreign_sender"}'))


class ForgedEncoder(unittest.TestCase):
    """A local process that binds the port an encoder sent from, once that encoder has ended (its
    input ran out, or the source was stopped), is a stranger: none of its packets is forwarded."""

    FORGED = 30

    def forge_after(self, mode, end):
        report = os.path.join(TMP, "forged-%s.json" % mode)
        env = {"FFMPEG_PATH": FAKE_ENCODER, "FAKE_ENCODER_MODE": mode, "FAKE_ENCODER_REPORT": report,
               "FAKE_ENCODER_SECONDS": "2", "STUN_SERVERS": STUN.url}
        with Service(env=env) as svc:
            svc.wait_ready()
            self.assertEqual(post(svc, "/source", {"source": "seq=100"})[0], 200)
            port = read_json_when_written(report, 10)["port"]
            self.assertTrue(wait_until(lambda: video_ingest(svc)[0] > 0, timeout=10))
            end(svc)
            svc.wait_line(r"^\[FFmpeg\] Exited", timeout=10)
            forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                forger.bind(("127.0.0.1", port))
                packets, foreign = wait_stable(lambda: video_ingest(svc))
                for seq in range(self.FORGED):
                    forger.sendto(bytes([0x80, 96, 0, seq]) + bytes(8) + bytes(100), ("127.0.0.1", svc.video_port))
                self.assertTrue(wait_until(lambda: sum(video_ingest(svc)) >= packets + foreign + self.FORGED,
                                           timeout=10))
                self.assertEqual(video_ingest(svc), (packets, foreign + self.FORGED))
            finally:
                forger.close()

    def test_after_the_encoder_exits(self):
        self.forge_after("ending", lambda svc: None)

    def test_after_the_source_is_stopped(self):
        self.forge_after("paced", lambda svc: self.assertEqual(post(svc, "/source/stop", {})[0], 200))


class DescriptorStarvation(unittest.TestCase):
    # UndefinedBehaviorSanitizer checks a dynamic type by probing memory through a pipe; without a
    # free descriptor the probe fails, it reports an invalid vptr and the build aborts on it.
    @unittest.skipIf(os.environ.get("SIDECAR_SANITIZE"), "the sanitizers need descriptors of their own")
    def test_creation_without_any_socket_fails_loudly_registers_nothing_and_recovers(self):
        with Service(env={"STUN_SERVERS": STUN.url}) as svc:
            svc.wait_ready()
            pid = svc.proc.pid
            api = http_connection(svc)
            try:
                self.assertEqual(request(api, "GET", "/health")[0], 200)
                wait_stable(lambda: open_fds(pid))
                soft_limit_now = lowest_free_descriptor(pid)
                limit = subprocess.run(["prlimit", "--pid", str(pid), "--nofile", "--output", "SOFT,HARD",
                                        "--noheadings"], capture_output=True, text=True, check=True).stdout.split()
                # At the lowest free descriptor number: the persistent API connection keeps
                # working, but no new descriptor can be had.
                subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:%s" % (soft_limit_now, limit[1])],
                               check=True)
                # The descriptor reserve refuses before any socket is tried.
                status, body = request(api, "POST", "/peer/create", json.dumps({"id": "starved"}))
                self.assertEqual((status, body), (500, "create PeerConnection: too few descriptors left: "
                                                       "not even one to count them with\n"))
                svc.wait_line(r"^\[API\] CreatePeer error: create PeerConnection: too few descriptors left: "
                              r"not even one to count them with$")
                snapshot = json.loads(request(api, "GET", "/stats")[1])
                self.assertEqual((snapshot["peerCount"], snapshot["peers"]), (0, {}))

                subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%s:%s" % (limit[0], limit[1])], check=True)
                status, body = request(api, "POST", "/peer/create", json.dumps({"id": "starved"}))
                self.assertEqual(status, 200, body)
                self.assertNotEqual(udp_candidates(json.loads(body)["sdp"]), [])
                self.assertEqual(json.loads(request(api, "GET", "/stats")[1])["peers"],
                                 {"starved": {"active": False, "state": "new"}})
            finally:
                api.close()


def lowest_free_descriptor(pid):
    taken = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
    return next(fd for fd in range(len(taken) + 1) if fd not in taken)


def http_connection(svc):
    import http.client
    return http.client.HTTPConnection("127.0.0.1", svc.port, timeout=30)


def request(conn, method, path, body=None):
    conn.request(method, path, body=body)
    reply = conn.getresponse()
    return reply.status, reply.read().decode()


FORGED = "x\n2026/01/01 00:00:00 Shutting down...\r\x1b[2J\x1b]0;owned\x07"
FORGED_ESCAPED = r"x\n2026/01/01 00:00:00 Shutting down...\r\x1b[2J\x1b]0;owned\x07"


class ForgedLogLines(unittest.TestCase):
    """Each request logs exactly the lines it means to, with outside text escaped."""

    def test_outside_text_never_starts_a_line_or_reaches_the_terminal_raw(self):
        env = {"FFMPEG_PATH": FAKE_ENCODER, "FAKE_ENCODER_MODE": "quit", "STUN_SERVERS": STUN.url}
        cases = [
            ("/peer/create", {"id": FORGED}, 200, [r"[API] Creating peer: " + FORGED_ESCAPED]),
            ("/peer/answer", {"id": "nobody" + FORGED, "sdp": "v=0" + FORGED}, 500,
             [r"[API] Setting answer for peer: nobody%s (%d bytes)" % (FORGED_ESCAPED, len(("v=0" + FORGED).encode())),
              r"[API] SetAnswer error: peer nobody%s not found" % FORGED_ESCAPED]),
            ("/peer/ice", {"id": "nobody" + FORGED, "candidate": FORGED}, 500,
             [r"[API] AddICE error: peer nobody%s not found" % FORGED_ESCAPED]),
            ("/source", {"source": FORGED}, 200,
             [r"[API] Setting source: " + FORGED_ESCAPED, r"[FFmpeg] Starting: source=" + FORGED_ESCAPED]),
        ]
        with Service(env=env) as svc:
            svc.wait_ready()
            for path, body, status, expected in cases:
                before = len(svc.raw_lines)
                self.assertEqual(post(svc, path, body)[0], status, path)
                wait_until(lambda: len(svc.raw_lines) >= before + len(expected), timeout=10)
                time.sleep(0.3)  # anything a forged text would add arrives with its request's lines
                new = [l for l in svc.raw_lines[before:] if "[FFmpeg] Exited" not in l]
                own = [re.sub(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ", "", l) for l in new]
                self.assertEqual(len(own), len(expected), (path, own))
                for line, start in zip(own, expected):
                    self.assertTrue(line.startswith(start), (path, line, start))
                for line in new:
                    self.assertRegex(line, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[", path)
                    self.assertNotRegex(line, r"[\x00-\x1f\x7f]", path)


class AbsurdIds(unittest.TestCase):
    def test_every_route_with_an_id_refuses_one_over_4_kib(self):
        with Service(env={"STUN_SERVERS": STUN.url}) as svc:
            svc.wait_ready()
            long_id = "i" * (MAX_ID + 1)
            refusal = (400, "id too long: %d bytes (at most %d)\n" % (MAX_ID + 1, MAX_ID))
            for path, body in [("/peer/create", {"id": long_id}), ("/peer/answer", {"id": long_id, "sdp": "v=0"}),
                               ("/peer/ice", {"id": long_id, "candidate": ""}), ("/peer/close", {"id": long_id})]:
                self.assertEqual(post(svc, path, body), refusal, path)
            # Bytes count, not characters: 1366 three-byte characters are 4098 bytes.
            self.assertEqual(post(svc, "/peer/create", {"id": "\u20ac" * 1366}),
                             (400, "id too long: 4098 bytes (at most 4096)\n"))
            self.assertEqual(svc.count_lines(r"^\[API\] "), 0)
            self.assertEqual(stats(svc)["peerCount"], 0)
            self.assertEqual(post(svc, "/peer/create", {"id": "m" * MAX_ID})[0], 200)
            self.assertEqual(list(stats(svc)["peers"]), ["m" * MAX_ID])
            self.assertEqual(post(svc, "/peer/close", {"id": "m" * MAX_ID}), (200, '{"status":"ok"}\n'))


if __name__ == "__main__":
    unittest.main()
