"""The WHEP endpoint of the built binary: its protocol table, access, and real players watching."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import Coturn, Service, aiortc_answer, make_clip, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
PLAYER_PY = os.path.join(HERE, "whep_player.py")
SDP = "application/sdp"
FRAGMENT = "application/trickle-ice-sdpfrag"
SESSION_URL = re.compile(r"^/whep/[0-9a-f]{32}$")


def setUpModule():
    global TMP, CLIP, STUN
    TMP = tempfile.mkdtemp(prefix="whep-")
    CLIP = make_clip(TMP, size="320x180")
    STUN = Coturn()


def tearDownModule():
    STUN.stop()
    shutil.rmtree(TMP, ignore_errors=True)


def player_offer():
    """A real recvonly offer from aiortc, all its candidates in it."""
    out = subprocess.run(["/usr/bin/python3", PLAYER_PY, "-", "0", "-", "offer-only"], capture_output=True,
                         text=True, timeout=60, stdin=subprocess.DEVNULL)
    if out.returncode != 0:
        raise AssertionError("aiortc could not offer: " + out.stderr)
    return json.loads(out.stdout)["offer"]


def replace_codecs(offer, renames):
    for old, new in renames:
        offer = offer.replace(old, new)
    return offer


class WhepService(unittest.TestCase):
    env = {}
    with_source = False

    @classmethod
    def setUpClass(cls):
        env = {"STUN_SERVERS": STUN.url, "VIDEO_WIDTH": "320", "VIDEO_HEIGHT": "180"}
        env.update(cls.env)
        cls.svc = Service(env=env)
        cls.svc.wait_ready()
        cls.endpoint = "http://127.0.0.1:%d/whep" % cls.svc.port
        if cls.with_source:
            cls.svc.request("POST", "/source", json.dumps({"source": CLIP}))
            cls.svc.wait_line(r"^\[VIDEO\] #3 ", timeout=20)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def req(self, method, path, body=None, headers=None):
        return self.svc.request(method, path, body, headers)

    def stats(self, headers=None):
        return json.loads(self.req("GET", "/stats", headers=headers)[2])

    def session_ids(self):
        return set(self.stats()["peers"])

    def assert_cors(self, headers, origin="*"):
        self.assertEqual(headers.get("access-control-allow-origin"), origin)
        exposed = [h.strip() for h in headers.get("access-control-expose-headers", "").split(",")]
        for name in ("Location", "ETag", "Link", "Accept-Patch"):
            self.assertIn(name, exposed)


class Protocol(WhepService):
    def post_offer(self):
        offer = player_offer()
        status, headers, body = self.req("POST", "/whep", offer, {"Content-Type": SDP})
        self.assertEqual(status, 201, body)
        return headers, body.decode(), offer

    def test_an_offer_is_answered_then_trickled_to_and_deleted(self):
        headers, answer, offer = self.post_offer()
        self.assertEqual(headers["content-type"], SDP)
        location, etag = headers["location"], headers["etag"]
        self.assertRegex(location, SESSION_URL)
        self.assertRegex(etag, r'^"[0-9a-f]{32}"$')
        self.assertEqual(headers["accept-patch"], FRAGMENT)
        self.assertEqual(headers["link"], '<%s>; rel="ice-server"' % STUN.url)
        self.assert_cors(headers)
        self.assertIn("a=sendonly", answer)
        self.assertIn("a=end-of-candidates", answer)
        self.assertRegex(answer, r"a=rtpmap:\d+ VP8/90000")
        self.assertRegex(answer, r"a=rtpmap:\d+ opus/48000/2")
        session = location.rsplit("/", 1)[1]
        self.assertIn(session, self.session_ids())

        fragment = ("a=ice-ufrag:%s\r\na=ice-pwd:x\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\n"
                    "a=candidate:1 1 udp 2122260223 127.0.0.1 9 typ host\r\na=end-of-candidates\r\n")
        ufrag = re.search(r"a=ice-ufrag:(\S+)", offer).group(1)
        other = re.search(r"a=ice-ufrag:(\S+)", player_offer()).group(1)  # new credentials: a restart
        cases = [
            ({"Content-Type": FRAGMENT, "If-Match": etag}, fragment % ufrag, 204),
            ({"Content-Type": FRAGMENT}, "a=end-of-candidates\r\n", 204),
            ({"Content-Type": FRAGMENT, "If-Match": '"0000"'}, fragment % ufrag, 412),
            ({"Content-Type": FRAGMENT, "If-Match": "*"}, fragment % ufrag, 422),
            ({"Content-Type": FRAGMENT, "If-Match": etag}, fragment % other, 422),
            ({"Content-Type": FRAGMENT, "If-Match": etag}, "not a fragment", 400),
            ({"Content-Type": "application/json", "If-Match": etag}, "{}", 415),
            ({"Content-Type": SDP}, "v=0\r\n", 409),  # answered already
        ]
        for patch_headers, body, status in cases:
            with self.subTest(headers=patch_headers, body=body):
                got, reply_headers, text = self.req("PATCH", location, body, patch_headers)
                self.assertEqual(got, status, text)
                self.assert_cors(reply_headers)

        status, headers, _ = self.req("DELETE", location)
        self.assertEqual(status, 200)
        self.assert_cors(headers)
        self.assertNotIn(session, self.session_ids())
        for method in ("DELETE", "PATCH"):
            status, headers, body = self.req(method, location, "a=end-of-candidates\r\n", {"Content-Type": FRAGMENT})
            self.assertEqual((status, body), (404, b"no such WHEP session\n"))
            self.assert_cors(headers)

    def test_bad_offers_are_refused_and_nothing_is_registered(self):
        offer = player_offer()
        neither = replace_codecs(offer, [("VP8/90000", "XP8/90000"), ("opus/48000", "xpus/48000")])
        before = self.stats()["peerCount"]
        cases = [
            (offer, "text/plain", 415),
            (offer, None, 415),
            ("hello", SDP, 400),
            ("v=0\r\n", SDP, 400),
            (neither, SDP, 400),
            # A session would keep it: an offer padded past 64 KiB is refused before it is read.
            (offer + "a=x\r\n" * 13200, SDP, 413),
            # Past the reader's bounds: 40 wildcard feedback values copied to every audio codec.
            (offer + "a=rtcp-fb:* x\r\n" * 40, SDP, 400),
        ]
        for body, content_type, status in cases:
            with self.subTest(content_type=content_type, body=body[:20]):
                headers = {"Content-Type": content_type} if content_type else {}
                got, reply_headers, text = self.req("POST", "/whep", body, headers)
                self.assertEqual(got, status, text)
                self.assertNotIn("location", reply_headers)
                self.assert_cors(reply_headers)
                if status == 415:
                    self.assertEqual(reply_headers["accept-post"], SDP)
        self.assertEqual(self.stats()["peerCount"], before)

    def test_an_offer_with_one_codec_is_served_that_one(self):
        audio_only = replace_codecs(player_offer(), [("VP8/90000", "XP8/90000")])
        status, _, answer = self.req("POST", "/whep", audio_only, {"Content-Type": SDP})
        self.assertEqual(status, 201, answer)
        self.assertRegex(answer.decode(), r"a=rtpmap:\d+ opus/48000/2")
        self.assertNotIn("VP8", answer.decode())

    def test_a_counter_offer_is_answered_by_a_patch(self):
        status, headers, offer = self.req("POST", "/whep", b"")
        self.assertEqual(status, 406)
        self.assertEqual(headers["content-type"], SDP)
        self.assertRegex(headers["location"], SESSION_URL)
        self.assertIn("etag", headers)
        self.assert_cors(headers)
        self.assertIn("a=end-of-candidates", offer.decode())
        location = headers["location"]
        self.assertEqual(self.req("PATCH", location, "garbage", {"Content-Type": SDP})[0], 400)
        status, headers, _ = self.req("PATCH", location, aiortc_answer(offer.decode()), {"Content-Type": SDP})
        self.assertEqual(status, 204)
        self.assertEqual(self.req("DELETE", location)[0], 200)

    def test_preflight_and_the_methods_a_resource_does_not_take(self):
        for path, accept in (("/whep", ("accept-post", SDP)), ("/whep/" + "0" * 32, ("accept-patch", FRAGMENT))):
            with self.subTest(path=path):
                status, headers, _ = self.req("OPTIONS", path, None, {
                    "Origin": "https://player.example", "Access-Control-Request-Method": "POST",
                    "Access-Control-Request-Headers": "content-type, authorization, if-match"})
                self.assertEqual(status, 204)
                self.assertEqual(headers[accept[0]], accept[1])
                self.assert_cors(headers)
                methods = [m.strip() for m in headers["access-control-allow-methods"].split(",")]
                self.assertTrue({"POST", "PATCH", "DELETE"} <= set(methods))
                allowed = [h.strip().lower() for h in headers["access-control-allow-headers"].split(",")]
                self.assertTrue({"content-type", "authorization", "if-match"} <= set(allowed))
        for method in ("GET", "HEAD", "PUT"):
            with self.subTest(method=method):
                status, headers, _ = self.req(method, "/whep")
                self.assertEqual(status, 405)
                self.assert_cors(headers)
        status, headers, _ = self.req("GET", "/whep/" + "0" * 32)
        self.assertEqual(status, 405)

    def test_peer_close_ends_a_session_too(self):
        headers, _, _ = self.post_offer()
        session = headers["location"].rsplit("/", 1)[1]
        self.assertEqual(self.req("POST", "/peer/close", json.dumps({"id": session}))[0], 200)
        self.assertNotIn(session, self.session_ids())
        self.assertEqual(self.req("DELETE", headers["location"])[0], 404)

    def test_a_control_api_peer_is_no_whep_session(self):
        self.assertEqual(self.req("POST", "/peer/create", json.dumps({"id": "app-peer"}))[0], 200)
        self.assertEqual(self.req("DELETE", "/whep/app-peer")[0], 404)
        self.assertIn("app-peer", self.session_ids())
        self.req("POST", "/peer/close", json.dumps({"id": "app-peer"}))


class Access(WhepService):
    env = {"SIDECAR_API_TOKEN": "api", "SIDECAR_WHEP_TOKEN": "player", "SIDECAR_WHEP_MAX_SESSIONS": "1",
           "SIDECAR_WHEP_ALLOW_ORIGIN": "https://watch.example"}

    def refused_on_its_header(self, authorization):
        """The status line a POST gets that asks leave to send its body."""
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=10) as s:
            auth = "Authorization: %s\r\n" % authorization if authorization else ""
            s.sendall(("POST /whep HTTP/1.1\r\nHost: x\r\n%sContent-Type: application/sdp\r\n"
                       "Expect: 100-continue\r\nContent-Length: 100000\r\n\r\n" % auth).encode())
            return s.recv(4096).decode().split("\r\n", 1)[0]

    def test_each_token_opens_only_its_own_routes(self):
        for authorization in (None, "Bearer wrong", "Bearer api"):
            with self.subTest(authorization=authorization):
                self.assertEqual(self.refused_on_its_header(authorization), "HTTP/1.1 401 Unauthorized")
                status, headers, _ = self.req("POST", "/whep", b"", {"Authorization": authorization} if authorization else {})
                self.assertEqual(status, 401)
                self.assertEqual(headers["www-authenticate"], "Bearer")
                self.assert_cors(headers, "https://watch.example")
        self.assertEqual(self.refused_on_its_header("Bearer player"), "HTTP/1.1 100 Continue")
        player = {"Authorization": "Bearer player"}
        for path in ("/stats", "/peers", "/metrics"):
            self.assertEqual(self.req("GET", path, headers=player)[0], 401, path)
            self.assertEqual(self.req("GET", path, headers={"Authorization": "Bearer api"})[0], 200, path)
        # A preflight carries no credentials.
        status, headers, _ = self.req("OPTIONS", "/whep")
        self.assertEqual(status, 204)
        self.assert_cors(headers, "https://watch.example")

    def test_the_cap_answers_503_until_a_session_ends(self):
        player = {"Authorization": "Bearer player"}
        status, headers, _ = self.req("POST", "/whep", b"", player)
        self.assertEqual(status, 406)
        status, full, _ = self.req("POST", "/whep", b"", player)
        self.assertEqual(status, 503)
        self.assertRegex(full["retry-after"], r"^\d+$")
        self.assert_cors(full, "https://watch.example")
        self.assertEqual(self.req("DELETE", headers["location"], headers=player)[0], 200)
        # The slot comes back once the closed connection lets go of the record.
        self.assertTrue(wait_until(lambda: self.req("POST", "/whep", b"", player)[0] == 406, timeout=10))


class TurnedOff(WhepService):
    env = {"SIDECAR_WHEP": "0"}

    def test_the_endpoint_is_not_there(self):
        for method, path in (("POST", "/whep"), ("OPTIONS", "/whep"), ("DELETE", "/whep/" + "0" * 32)):
            with self.subTest(method=method):
                status, headers, _ = self.req(method, path, b"")
                self.assertEqual(status, 404)
                self.assertNotIn("access-control-allow-origin", headers)


class Players(WhepService):
    with_source = True

    def player(self, name, seconds, mode=""):
        result = os.path.join(TMP, "player-%s.json" % name)
        proc = subprocess.Popen(["/usr/bin/python3", PLAYER_PY, self.endpoint, str(seconds), result, mode],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        posted = json.loads(proc.stdout.readline())
        proc.stdout.close()  # nothing more is printed
        return proc, posted, result

    def test_a_player_receives_media_and_its_delete_ends_the_session(self):
        proc, posted, result = self.player("watch", 6)
        self.assertEqual(posted["status"], 201)
        session = posted["session"].rsplit("/", 1)[1]
        self.assertTrue(wait_until(lambda: self.stats()["peers"].get(session, {}).get("active"), timeout=15))
        self.assertEqual(proc.wait(timeout=60), 0)
        with open(result) as f:
            got = json.load(f)
        self.assertGreater(got["frames"]["video"], 30)
        self.assertGreater(got["frames"]["audio"], 30)
        self.assertEqual(got["deleted"], 200)
        self.assertNotIn(session, self.stats()["peers"])

    def test_vanished_and_unanswered_sessions_leave_on_their_own(self):
        status, headers, _ = self.req("POST", "/whep", b"")
        self.assertEqual(status, 406)
        unanswered = headers["location"].rsplit("/", 1)[1]
        proc, posted, _ = self.player("vanish", 30, "vanish")
        self.assertEqual(posted["status"], 201)
        vanished = posted["session"].rsplit("/", 1)[1]
        self.assertEqual(proc.wait(timeout=60), 0)
        gone_at = time.monotonic()
        self.assertIn(vanished, self.session_ids())
        self.assertTrue(wait_until(lambda: unanswered not in self.session_ids(), timeout=40))
        self.svc.wait_line(r"^\[WHEP\] Session %s expired" % unanswered)
        self.assertTrue(wait_until(lambda: vanished not in self.session_ids(), timeout=60 - (time.monotonic() - gone_at)))
        self.svc.wait_line(r"^\[Peer %s\] ICE: failed$" % vanished)


if __name__ == "__main__":
    unittest.main()
