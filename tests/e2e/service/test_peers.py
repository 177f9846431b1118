"""Peers through the control API of the built binary, with real viewers and a real ffmpeg source."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import Coturn, Service, aiortc_answer, make_clip, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
NODE_MODULES = os.path.join(HERE, "..", "node_modules")
VIEWER_PY = os.path.join(HERE, "aiortc_viewer.py")
VIEWER_JS = os.path.join(HERE, "chromium_viewer.js")


def setUpModule():
    global TMP, CLIP, STUN
    TMP = tempfile.mkdtemp(prefix="peers-")
    CLIP = make_clip(TMP, size="320x180")
    STUN = Coturn()


def tearDownModule():
    STUN.stop()
    shutil.rmtree(TMP, ignore_errors=True)


class PeerService(unittest.TestCase):
    """One service per test class, fed from the clip."""

    with_source = True

    @classmethod
    def setUpClass(cls):
        # A small picture keeps the encoder and the Python viewers' decoders light on a 2-core machine.
        cls.svc = Service(env={"STUN_SERVERS": STUN.url, "VIDEO_WIDTH": "320", "VIDEO_HEIGHT": "180"})
        cls.svc.wait_ready()
        cls.api = "http://127.0.0.1:%d" % cls.svc.port
        if cls.with_source:
            cls.svc.request("POST", "/source", json.dumps({"source": CLIP}))
            cls.svc.wait_line(r"^\[VIDEO\] #3 ", timeout=20)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def post(self, path, body):
        status, _, reply = self.svc.request("POST", path, json.dumps(body) if not isinstance(body, str) else body)
        return status, reply.decode()

    def stats(self):
        return json.loads(self.svc.request("GET", "/stats")[2])

    def aiortc(self, peer_id, seconds=6, vanish=False):
        result = os.path.join(TMP, "viewer-%s.json" % peer_id)
        args = ["/usr/bin/python3", VIEWER_PY, self.api, peer_id, str(seconds), result] + (["vanish"] if vanish else [])
        return subprocess.Popen(args, stdin=subprocess.DEVNULL), result


class RealViewers(PeerService):
    def test_chromium_decodes_video_receives_audio_and_sender_reports(self):
        out = subprocess.run(["node", VIEWER_JS, self.api, "chrome", "25"], capture_output=True, text=True,
                             timeout=90, env=dict(os.environ, NODE_PATH=NODE_MODULES))
        self.assertEqual(out.returncode, 0, out.stderr)
        stats = json.loads(out.stdout.strip().splitlines()[-1])
        self.assertIn(stats["state"], ("connected", "completed"), stats)
        self.assertGreater(stats["video"]["framesDecoded"], 10, stats)
        self.assertGreater(stats["totalVideoFrames"], 0, stats)
        self.assertGreater(stats["audio"]["packetsReceived"], 10, stats)
        self.assertEqual({r["kind"] for r in stats["remoteOutbound"]}, {"video", "audio"}, stats)
        # The SSRCs the browser sees are the ones the service resolved and reports on.
        video_ssrc = int(self.svc.wait_line(r"^\[Peer chrome\] Video SSRC resolved: (\d+)$").group(1))
        audio_ssrc = int(self.svc.wait_line(r"^\[Peer chrome\] Audio SSRC resolved: (\d+)$").group(1))
        self.assertEqual((stats["video"]["ssrc"], stats["audio"]["ssrc"]), (video_ssrc, audio_ssrc))
        self.svc.wait_line(r"^\[SR\] Peer chrome video SR #\d+ ssrc=%d rtpTs=\d+ err=<nil>$" % video_ssrc)
        lines = self.svc.lines()
        self.assertLess(lines.index("[Peer chrome] ICE: checking"), lines.index("[Peer chrome] ICE: connected"))
        self.assertIn("[API] Creating peer: chrome", lines)
        self.assertTrue(any(re.match(r"^\[API\] Setting answer for peer: chrome \(\d+ bytes\)$", l) for l in lines))

    def test_two_aiortc_viewers_get_the_same_packets_under_their_own_ssrcs(self):
        (a, result_a), (b, result_b) = self.aiortc("alice", 8), self.aiortc("bob", 8)
        self.assertEqual(a.wait(timeout=60), 0)
        self.assertEqual(b.wait(timeout=60), 0)
        with open(result_a) as fa, open(result_b) as fb:
            ra, rb = json.load(fa), json.load(fb)
        for r in (ra, rb):
            self.assertGreater(r["frames"]["video"], 10, r["frames"])
            self.assertGreater(r["frames"]["audio"], 10, r["frames"])
        for kind in ("video", "audio"):
            ha = [(seq, ts) for k, _, seq, ts in ra["headers"] if k == kind]
            hb = [(seq, ts) for k, _, seq, ts in rb["headers"] if k == kind]
            common = set(ha) & set(hb)
            self.assertGreater(len(common), 50, kind)
            ssrcs_a = {s for k, s, _, _ in ra["headers"] if k == kind}
            ssrcs_b = {s for k, s, _, _ in rb["headers"] if k == kind}
            self.assertEqual(len(ssrcs_a), 1)
            self.assertNotEqual(ssrcs_a, ssrcs_b)
        # Closed viewers are logged "closed" once the service closes them.
        for peer in ("alice", "bob"):
            self.assertEqual(self.post("/peer/close", {"id": peer}), (200, '{"status":"ok"}\n'))
            self.svc.wait_line(r"^\[Peer %s\] ICE: closed$" % peer)
        self.assertNotIn("alice", self.stats()["peers"])


class Signalling(PeerService):
    with_source = False

    def test_offer_shape(self):
        status, reply = self.post("/peer/create", {"id": "shape"})
        self.assertEqual(status, 200)
        sdp = json.loads(reply)["sdp"]
        self.assertEqual(list(json.loads(reply)), ["sdp"])
        sections = sdp.split("\r\nm=")
        self.assertEqual(len(sections), 3)
        self.assertTrue(sections[1].startswith("video 9 UDP/TLS/RTP/SAVPF 96"))
        self.assertTrue(sections[2].startswith("audio 9 UDP/TLS/RTP/SAVPF 111"))
        candidates = re.findall(r"a=candidate:(\S+) (\d) udp (\d+) (\S+) (\d+) typ (\w+)", sections[1])
        self.assertTrue(candidates)
        by_component = {c: [x for x in candidates if x[1] == c] for c in ("1", "2")}
        self.assertEqual([(f, a, p) for f, _, _, a, p, _ in by_component["1"]],
                         [(f, a, p) for f, _, _, a, p, _ in by_component["2"]])
        self.assertTrue(sections[1].rstrip("\r\n").endswith("a=end-of-candidates"))
        self.assertNotIn("a=candidate", sections[2])
        self.assertEqual(self.stats()["peers"]["shape"], {"active": False, "state": "new"})

    def test_signalling_errors(self):
        self.assertEqual(self.post("/peer/create", "")[0:2], (400, "EOF\n"))
        self.assertEqual(self.post("/peer/answer", {"id": "ghost", "sdp": "v=0"}), (500, "peer ghost not found\n"))
        self.assertEqual(self.post("/peer/ice", {"id": "ghost", "candidate": ""}), (500, "peer ghost not found\n"))
        for index in (65536, -1, 1.5):
            self.assertEqual(self.post("/peer/ice", {"id": "x", "sdpMLineIndex": index})[0], 400)
        self.assertEqual(self.post("/peer/close", {"id": "ghost"}), (200, '{"status":"ok"}\n'))

        self.assertEqual(self.post("/peer/create", {"id": "early"})[0], 200)
        self.assertEqual(self.post("/peer/ice", {"id": "early", "candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host"}),
                         (500, "InvalidStateError: remote description is not set\n"))
        self.svc.wait_line(r"^\[API\] AddICE error: InvalidStateError: remote description is not set$")
        status, text = self.post("/peer/answer", {"id": "early", "sdp": "garbage"})
        self.assertEqual(status, 500)
        self.svc.wait_line(r"^\[API\] Setting answer for peer: early \(7 bytes\)$")
        self.svc.wait_line(r"^\[API\] SetAnswer error: ")

    def test_empty_id_is_a_valid_peer(self):
        self.assertEqual(self.post("/peer/create", "{}")[0], 200)
        self.assertIn("", self.stats()["peers"])
        self.svc.wait_line(r"^\[API\] Creating peer: $")
        self.post("/peer/close", {"id": ""})
        self.assertNotIn("", self.stats()["peers"])


class StunSettings(unittest.TestCase):
    def test_bad_stun_entries_fail_creation_with_the_stack_reason(self):
        cases = [("%s," % STUN.url, "create PeerConnection: InvalidAccessError: unknown scheme type"),
                 ("turn:127.0.0.1:3478", "create PeerConnection: InvalidAccessError: turn server credentials required"),
                 ("stun:127.0.0.1:3478?x=1",
                  "create PeerConnection: InvalidAccessError: queries not supported in stun address")]
        for value, text in cases:
            with self.subTest(value=value):
                with Service(env={"STUN_SERVERS": value}) as svc:
                    svc.wait_ready()
                    status, _, body = svc.request("POST", "/peer/create", '{"id":"p"}')
                    self.assertEqual((status, body.decode()), (500, text + "\n"))
                    svc.wait_line(r"^\[API\] CreatePeer error: %s$" % re.escape(text))
                    self.assertEqual(json.loads(svc.request("GET", "/stats")[2])["peerCount"], 0)


class Lifecycle(PeerService):
    def test_answer_twice_replace_under_same_id_and_close(self):
        viewer, result = self.aiortc("dup", 4)
        self.assertEqual(viewer.wait(timeout=60), 0)
        self.svc.wait_line(r"^\[Peer dup\] ICE: connected$")
        # The viewer closed its side; the service's peer stays registered until replaced.
        self.assertEqual(self.post("/peer/create", {"id": "dup"})[0], 200)
        self.svc.wait_line(r"^\[Peer dup\] ICE: closed$")
        time.sleep(0.5)
        self.assertEqual(self.svc.count_lines(r"^\[Peer dup\] ICE: closed$"), 1)
        self.assertEqual(self.stats()["peers"]["dup"], {"active": False, "state": "new"})

    def test_a_vanished_viewer_is_disconnected_then_failed_and_stays_listed(self):
        viewer, _ = self.aiortc("gone", 20, vanish=True)
        self.assertEqual(viewer.wait(timeout=60), 0)
        self.svc.wait_line(r"^\[Peer gone\] ICE: connected$")
        self.svc.wait_line(r"^\[Peer gone\] ICE: disconnected$", timeout=15)
        self.svc.wait_line(r"^\[Peer gone\] ICE: failed$", timeout=40)
        self.assertEqual(self.stats()["peers"]["gone"], {"active": False, "state": "failed"})

    def test_answering_the_same_offer_twice_is_refused(self):
        status, reply = self.post("/peer/create", {"id": "twice"})
        offer = json.loads(reply)["sdp"]
        answer = aiortc_answer(offer)
        self.assertEqual(self.post("/peer/answer", {"id": "twice", "sdp": answer}), (200, '{"status":"ok"}\n'))
        self.assertEqual(self.post("/peer/answer", {"id": "twice", "sdp": answer}),
                         (500, "InvalidModificationError: invalid proposed signaling state transition: "
                               "stable->SetRemote(answer)->stable\n"))
        self.assertEqual(self.post("/peer/ice", {"id": "twice", "candidate": ""}), (200, '{"status":"ok"}\n'))
        self.assertEqual(self.post("/peer/ice", {"id": "twice", "candidate": "candidate:"}), (200, '{"status":"ok"}\n'))


if __name__ == "__main__":
    unittest.main()
