"""The demo as a user meets it: scripts/run-demo, the viewer page in headless Chromium, Ctrl+C."""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "service"))
sys.path.insert(0, os.path.join(ROOT, "demo"))

import controller  # noqa: E402
from harness import Coturn, free_port, pid_alive, wait_until  # noqa: E402

RUN_DEMO = os.path.join(ROOT, "scripts", "run-demo")
BROWSER_JS = os.path.join(HERE, "demo_browser.js")
NODE_MODULES = os.path.join(ROOT, "tests", "e2e", "node_modules")
SCREENSHOT = os.environ.get("DEMO_SCREENSHOT") or os.path.join(tempfile.gettempdir(), "demo.png")


def setUpModule():
    global TMP, STUN
    TMP = tempfile.mkdtemp(prefix="demo-")
    STUN = Coturn()


def tearDownModule():
    STUN.stop()
    shutil.rmtree(TMP, ignore_errors=True)


def request(port, method, path, body=None, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=30)
    try:
        conn.request(method, path, body=body)
        reply = conn.getresponse()
        return reply.status, reply.getheader("Content-Type", ""), reply.read().decode()
    finally:
        conn.close()


def descendants(pid):
    """`pid` and every process below it, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (FileNotFoundError, ProcessLookupError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except FileNotFoundError:
        return []


class RunDemo:
    """scripts/run-demo in a session of its own, as a terminal would run it."""

    def __init__(self, sample):
        self.sidecar_port, self.demo_port = free_port(), free_port()
        env = dict(os.environ, SIDECAR_BIN=os.environ["SIDECAR_BIN"], SIDECAR_PORT=str(self.sidecar_port),
                   DEMO_PORT=str(self.demo_port), DEMO_SAMPLE=sample, STUN_SERVERS=STUN.url,
                   VIDEO_WIDTH="640", VIDEO_HEIGHT="360")
        self.out_path = os.path.join(TMP, "run-demo-%d.out" % self.demo_port)
        self.out = open(self.out_path, "w+")
        self.proc = subprocess.Popen([RUN_DEMO], env=env, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=self.out, start_new_session=True)
        self.url = "http://localhost:%d/" % self.demo_port
        self.sidecar_api = "http://127.0.0.1:%d" % self.sidecar_port

    def output(self):
        self.out.seek(0)
        return self.out.read()

    def wait_ready(self, timeout=120):
        if not wait_until(lambda: "Open %s" % self.url.rstrip("/") in self.output() or self.proc.poll() is not None,
                          timeout=timeout, interval=0.1) or self.proc.poll() is not None:
            raise AssertionError("run-demo did not come up:\n" + self.output()[-3000:])

    def sidecar_stats(self):
        return json.loads(request(self.sidecar_port, "GET", "/stats")[2])

    def sidecar_pid(self):
        return next(p for p in descendants(self.proc.pid) if command_line(p)[:1] == [os.environ["SIDECAR_BIN"].encode()])

    def encoder_inputs(self):
        """The -i argument of each encoder the sidecar runs."""
        inputs = []
        for pid in descendants(self.sidecar_pid()):
            argv = command_line(pid)
            if b"-i" in argv and pid_alive(pid):
                inputs.append(argv[argv.index(b"-i") + 1].decode())
        return inputs

    def interrupt(self):
        """Ctrl+C in a terminal: SIGINT to the whole foreground process group."""
        os.killpg(self.proc.pid, signal.SIGINT)
        return self.proc.wait(timeout=30)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.out.close()


def browser(demo, mode, argument=None):
    args = ["node", BROWSER_JS, demo.url, demo.sidecar_api, mode] + ([argument] if argument else [])
    out = subprocess.run(args, capture_output=True, text=True, timeout=120, env=dict(os.environ, NODE_PATH=NODE_MODULES))
    if out.returncode != 0:
        raise AssertionError("%s failed: %s\n--- run-demo:\n%s" % (mode, out.stderr, demo.output()[-2000:]))
    return json.loads(out.stdout.strip().splitlines()[-1])


class DemoInBrowser(unittest.TestCase):
    """One run-demo for the class: it generates its sample clip and sets it as the source."""

    @classmethod
    def setUpClass(cls):
        cls.sample = os.path.join(TMP, "sample", "clip.webm")
        cls.demo = RunDemo(cls.sample)
        cls.demo.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.demo.stop()

    def test_sample_clip_is_generated_as_vp8_and_opus_and_set_as_source(self):
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                                "json", self.sample], capture_output=True, text=True, check=True)
        streams = json.loads(probe.stdout)["streams"]
        self.assertEqual(sorted(s["codec_name"] for s in streams), ["opus", "vp8"])
        self.assertIn({"codec_name": "vp8", "width": 640, "height": 360}, streams)
        self.assertEqual(self.demo.sidecar_stats()["source"], self.sample)
        self.assertEqual(self.demo.encoder_inputs(), [self.sample])

    def test_page_is_served_over_http_with_its_script(self):
        status, content_type, page = request(self.demo.demo_port, "GET", "/", host="localhost")
        self.assertEqual((status, content_type), (200, "text/html; charset=utf-8"))
        self.assertIn('id="watch"', page)
        self.assertIn('<script src="viewer.js">', page)
        status, content_type, _ = request(self.demo.demo_port, "GET", "/viewer.js", host="localhost")
        self.assertEqual((status, content_type), (200, "text/javascript; charset=utf-8"))

    def test_relay_refuses_what_the_page_never_sends_and_passes_sidecar_errors_on(self):
        port = self.demo.demo_port
        foreign = {"id": "viewer-" + "0" * 32}
        cases = [
            ("GET", "/missing", None, 404),
            ("POST", "/api/missing", "{}", 404),
            ("POST", "/api/watch", "[1]", 400),
            ("POST", "/api/watch", "{", 400),
            ("POST", "/api/answer", json.dumps(foreign), 404),  # an id this controller did not issue
            ("POST", "/api/ice", json.dumps({"id": "../peer"}), 404),
            ("POST", "/api/stop", json.dumps(foreign), 404),
            ("POST", "/api/source", json.dumps({"source": 5}), 400),
            ("PATCH", "/api/ice", "{}", 404),
            ("DELETE", "/whep/../api/stop", None, 404),
            # Relayed to the sidecar's WHEP endpoint, whose refusals come back as they are.
            ("POST", "/whep", "{}", 415),
            ("DELETE", "/whep/" + "0" * 32, None, 404),
        ]
        for method, path, body, want in cases:
            with self.subTest(path=path, body=body):
                self.assertEqual(request(port, method, path, body)[0], want)

        status, _, reply = request(port, "POST", "/api/watch", "")
        self.assertEqual(status, 200, reply)
        peer = json.loads(reply)
        self.assertIn("a=candidate:", peer["sdp"])
        self.assertIn(peer["id"], self.demo.sidecar_stats()["peers"])
        # The sidecar's own refusal reaches the page with its status and text.
        status, _, text = request(port, "POST", "/api/ice", json.dumps({"id": peer["id"], "candidate": "x"}))
        self.assertEqual((status, text), (500, "InvalidStateError: remote description is not set\n"))
        bad_index = {"id": peer["id"], "candidate": "", "sdpMLineIndex": "0"}
        self.assertEqual(request(port, "POST", "/api/ice", json.dumps(bad_index))[0], 400)
        self.assertEqual(request(port, "POST", "/api/stop", json.dumps({"id": peer["id"]}))[0], 200)
        self.assertNotIn(peer["id"], self.demo.sidecar_stats()["peers"])
        self.assertEqual(request(port, "POST", "/api/answer", json.dumps({"id": peer["id"], "sdp": ""}))[0], 404)

    def test_watch_plays_decoded_frames_with_sound_on_click_and_stop_closes_the_peer(self):
        found = browser(self.demo, "watch", SCREENSHOT)
        self.assertEqual(found["pageErrors"], [], found)
        probe = found["probe"]
        self.assertGreater(found["framesGrew"], 0, found)
        self.assertFalse(probe["paused"], found)
        self.assertEqual(probe["width"], 640, found)
        # The test pattern is bright and colourful; a black or blank frame has neither.
        self.assertGreater(probe["meanLuma"], 40, found)
        self.assertGreater(probe["lumaSpread"], 100, found)
        self.assertTrue(probe["muted"] and found["unmuteShown"], found)
        self.assertFalse(found["mutedAfterClick"], found)
        self.assertEqual(found["panelRow"], [found["peerId"], "yes", "connected"])
        self.assertEqual(found["whilePlaying"], {"active": True, "state": "connected"})
        # The viewer's chart plots what /peers reports: a bitrate, an RTT and the loss.
        chart = found["chart"]
        self.assertEqual(chart["legend"][0], found["peerId"])
        self.assertRegex(chart["legend"][2], r"^RTT \d+\.\d ms$")
        self.assertRegex(chart["legend"][3], r"^loss \d+\.\d %$")
        self.assertGreater(chart["painted"], 100, chart)
        self.assertRegex(found["ingestRate"], r"^video \d+ pkt/s, .* · audio \d+ pkt/s, ")
        self.assertTrue(found["closedAfterStop"], found)
        self.assertTrue(found["watchEnabledAfterStop"], found)
        self.assertEqual(found["errorText"], "")

    def test_watch_over_whep_plays_and_stop_ends_the_session(self):
        found = browser(self.demo, "watch-whep")
        self.assertEqual(found["pageErrors"], [], found)
        self.assertEqual(found["probe"]["width"], 640, found)
        self.assertGreater(found["probe"]["lumaSpread"], 100, found)
        self.assertEqual(found["panelRow"], [found["peerId"], "yes", "connected"])
        self.assertTrue(found["closedAfterStop"], found)
        self.assertEqual(found["errorText"], "")

    def test_closing_the_tab_closes_the_peer(self):
        found = browser(self.demo, "close-tab")
        self.assertTrue(found["listed"], found)
        self.assertTrue(found["closed"], found)

    def test_source_panel_stops_and_sets_the_encoder_source(self):
        found = browser(self.demo, "stop-source")
        self.assertEqual(found["status"], 200, found)
        self.assertTrue(wait_until(lambda: self.demo.encoder_inputs() == []), self.demo.encoder_inputs())
        self.assertEqual(self.demo.sidecar_stats()["source"], self.sample)  # the last source set stays listed

        found = browser(self.demo, "set-source", self.sample)
        self.assertEqual((found["status"], found["source"]), (200, self.sample), found)
        self.assertTrue(wait_until(lambda: self.demo.encoder_inputs() == [self.sample]))


class CtrlC(unittest.TestCase):
    def test_interrupt_stops_the_sidecar_its_encoder_and_the_controller(self):
        sample = os.path.join(TMP, "sample", "clip.webm")
        demo = RunDemo(sample)
        try:
            demo.wait_ready()
            self.assertTrue(wait_until(lambda: demo.encoder_inputs() == [sample], timeout=10))
            started = descendants(demo.proc.pid)
            self.assertGreaterEqual(len(started), 4)  # the script, the sidecar, its encoder, the controller
            self.assertEqual(demo.interrupt(), 130, demo.output()[-2000:])
            self.assertTrue(wait_until(lambda: not any(pid_alive(p) for p in started), timeout=10),
                            [(p, command_line(p)) for p in started if pid_alive(p)])
            for port in (demo.sidecar_port, demo.demo_port):
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", port), timeout=2).close()
        finally:
            demo.stop()

    def test_busy_demo_port_stops_the_sidecar_and_fails(self):
        sample = os.path.join(TMP, "sample", "clip.webm")
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            env = dict(os.environ, SIDECAR_PORT=str(free_port()), DEMO_PORT=str(busy.getsockname()[1]),
                       DEMO_SAMPLE=sample, STUN_SERVERS=STUN.url)
            out = subprocess.run([RUN_DEMO], env=env, capture_output=True, text=True, timeout=120,
                                 stdin=subprocess.DEVNULL)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("the demo controller exited during start-up", out.stderr)
        self.assertIn("Shutting down...", out.stderr)  # the sidecar it had started was stopped


class WithoutSidecar(unittest.TestCase):
    def test_page_loads_and_api_calls_fail_with_502_while_the_sidecar_is_down(self):
        port = free_port()
        env = dict(os.environ, DEMO_PORT=str(port), SIDECAR_PORT=str(free_port()))
        proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "demo", "controller.py")], env=env,
                                stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_until(lambda: _accepts(port)))
            self.assertEqual(request(port, "GET", "/")[0], 200)
            status, _, text = request(port, "GET", "/api/stats")
            self.assertEqual(status, 502)
            self.assertIn("sidecar unreachable", text)
            self.assertEqual(request(port, "POST", "/api/watch", "{}")[0], 502)
        finally:
            proc.terminate()
            self.assertEqual(proc.wait(timeout=10), 0)


def _accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Sweep(unittest.TestCase):
    """The controller closes peers whose viewer left without a close: ICE failed, or never answered."""

    class FakeSidecar:
        def __init__(self, peers):
            self.peers = peers
            self.closed = []

        def call(self, method, path, body=None, timeout=None):
            if path == "/stats":
                return {"peers": self.peers}
            self.closed.append(body["id"])
            return {"status": "ok"}

    def test_sweep_closes_only_abandoned_peers(self):
        book = controller.PeerBook()
        ids = {name: book.issue() for name in ("connected", "failed", "fresh_new", "old_new", "disconnected")}
        old = time.monotonic() - controller.UNANSWERED_PEER_MAX_AGE_S - 1
        book._created[ids["old_new"]] = old
        states = {"connected": "connected", "failed": "failed", "fresh_new": "new", "old_new": "new",
                  "disconnected": "disconnected"}
        sidecar = self.FakeSidecar({ids[name]: {"active": False, "state": state} for name, state in states.items()})
        sidecar.peers["someone-else"] = {"active": False, "state": "failed"}
        controller.sweep_once(sidecar, book)
        self.assertEqual(sorted(sidecar.closed), sorted([ids["failed"], ids["old_new"]]))
        self.assertFalse(book.knows(ids["failed"]))
        self.assertTrue(book.knows(ids["disconnected"]))


if __name__ == "__main__":
    unittest.main()
