"""Standard WHEP players watch the built service: whip-whep's client in Chromium and Firefox pages of
another origin, the counter-offer answered by a browser, and WHEP and control-API viewers side by side."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Coturn, Service, make_clip

HERE = os.path.dirname(os.path.abspath(__file__))
NODE_MODULES = os.path.join(HERE, "..", "node_modules")
PLAYERS_JS = os.path.join(HERE, "whep_players.js")
TOKEN = "player-token"


def setUpModule():
    global TMP, CLIP, STUN
    TMP = tempfile.mkdtemp(prefix="whep-players-")
    CLIP = make_clip(TMP, seconds=10, size="320x180")
    STUN = Coturn()


def tearDownModule():
    STUN.stop()
    shutil.rmtree(TMP, ignore_errors=True)


def start_service(extra_env=None):
    env = {"STUN_SERVERS": STUN.url, "VIDEO_WIDTH": "320", "VIDEO_HEIGHT": "180"}
    env.update(extra_env or {})
    svc = Service(env=env).wait_ready()
    svc.request("POST", "/source", json.dumps({"source": CLIP}))
    svc.wait_line(r"^\[VIDEO\] #3 ", timeout=20)
    return svc


class PlayerService(unittest.TestCase):
    """One service for the class; each test runs one browser against it."""

    env = None

    @classmethod
    def setUpClass(cls):
        cls.svc = start_service(cls.env)
        cls.base = "http://127.0.0.1:%d" % cls.svc.port

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def players(self, mode, token=None):
        args = ["node", PLAYERS_JS, mode, self.base] + ([token] if token else [])
        out = subprocess.run(args, capture_output=True, text=True, timeout=120,
                             env=dict(os.environ, NODE_PATH=NODE_MODULES))
        self.assertEqual(out.returncode, 0, "%s\n--- service:\n%s" % (out.stderr, "\n".join(self.svc.raw_lines[-30:])))
        return json.loads(out.stdout.strip().splitlines()[-1])

    def assert_watched_then_stopped(self, found):
        self.assertTrue(found["resource"].startswith(self.base + "/whep/"), found)
        self.assertTrue(found["listedWhileWatching"], found)
        self.assertTrue(found["goneAfterStop"], found)
        self.assertEqual(found["pageErrors"], [], found)


class OpenEndpoint(PlayerService):
    def test_whip_whep_client_in_chromium_decodes_and_stop_ends_the_session(self):
        self.assert_watched_then_stopped(self.players("watch-chromium"))

    def test_whip_whep_client_in_firefox_decodes_and_stop_ends_the_session(self):
        self.assert_watched_then_stopped(self.players("watch-firefox"))

    def test_counter_offer_answered_by_chromium_decodes(self):
        found = self.players("counter-offer")
        self.assertEqual(found["status"], 406, found)
        self.assertTrue(found["contentType"].startswith("application/sdp"), found)
        self.assertRegex(found["location"], r"^/whep/[^/]+$")
        self.assertEqual(found["patchStatus"], 204, found)
        self.assertTrue(found["listedWhileWatching"], found)
        self.assertEqual(found["deleteStatus"], 200, found)
        self.assertTrue(found["goneAfterDelete"], found)
        self.assertEqual(found["pageErrors"], [], found)

    def test_whep_and_control_api_viewers_receive_identical_frames(self):
        found = self.players("mixed")
        self.assertEqual(found["pageErrors"], [], found)
        # Frames all four hold, by RTP timestamp: the same bytes everywhere.
        for kind, enough in (("video", 30), ("audio", 50)):
            self.assertGreaterEqual(found[kind]["common"], enough, found[kind])
            self.assertEqual(found[kind]["differing"], [], found[kind])


class WithToken(PlayerService):
    env = {"SIDECAR_WHEP_TOKEN": TOKEN}

    def test_whip_whep_client_with_the_token_watches_and_without_it_is_refused(self):
        found = self.players("watch-chromium", TOKEN)
        self.assertEqual(found["withoutToken"], "Request rejected with status 401", found)
        self.assert_watched_then_stopped(found)


if __name__ == "__main__":
    unittest.main()
