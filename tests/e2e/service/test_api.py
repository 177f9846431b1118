"""The control API over real HTTP: routing rules, body decoding, reply form, source and read routes."""

import json
import socket
import unittest

from harness import Service, free_port

OK = b'{"status":"ok"}\n'
TEXT = "text/plain; charset=utf-8"


class ControlApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A fake encoder that exits at once keeps source requests cheap.
        cls.svc = Service(env={"FFMPEG_PATH": "true"})
        cls.svc.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def req(self, method, path, body=None):
        return self.svc.request(method, path, body)

    def test_health_get_and_head(self):
        status, headers, body = self.req("GET", "/health")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], TEXT)
        self.assertEqual(body, b'{"audioPort":%d,"status":"ok","videoPort":%d}\n'
                         % (self.svc.audio_port, self.svc.video_port))
        status, head_headers, body = self.req("HEAD", "/health")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(head_headers["content-type"], TEXT)

    def test_routing_errors(self):
        cases = [
            ("POST", "/health", 405, "GET, HEAD", b"Method Not Allowed\n"),
            ("POST", "/stats", 405, "GET, HEAD", b"Method Not Allowed\n"),
            ("GET", "/source", 405, "POST", b"Method Not Allowed\n"),
            ("GET", "/source/stop", 405, "POST", b"Method Not Allowed\n"),
            ("GET", "/nothing", 404, None, b"404 page not found\n"),
            ("POST", "/source/", 404, None, b"404 page not found\n"),
        ]
        for method, path, status, allow, body in cases:
            with self.subTest(method=method, path=path):
                got_status, headers, got_body = self.req(method, path)
                self.assertEqual((got_status, got_body), (status, body))
                self.assertEqual(headers.get("allow"), allow)
                self.assertEqual(headers["content-type"], TEXT)
                self.assertEqual(headers["x-content-type-options"], "nosniff")

    def test_unclean_paths_redirect_with_the_query_kept(self):
        for path, location in (("//health", "/health"), ("/source/../health?x=1&y", "/health?x=1&y"),
                               ("/./stats", "/stats")):
            with self.subTest(path=path):
                status, headers, _ = self.req("GET", path)
                self.assertEqual(status, 307)
                self.assertEqual(headers["location"], location)

    def test_source_bodies_that_cannot_be_decoded(self):
        logged_before = self.svc.count_lines(r"^\[API\] Setting source")
        cases = [("", b"EOF\n"), ("   ", b"EOF\n"), ('{"source": "x', b"unexpected EOF\n"), ("{", b"unexpected EOF\n")]
        for body, reply in cases:
            with self.subTest(body=body):
                self.assertEqual(self.req("POST", "/source", body)[::2], (400, reply))
        for body in ('{"source": 5}', "[]", '"x"', "nul"):
            with self.subTest(body=body):
                status, headers, _ = self.req("POST", "/source", body)
                self.assertEqual(status, 400)
                self.assertEqual(headers["content-type"], TEXT)
        # A body that cannot be decoded is answered before anything is logged or started.
        self.assertEqual(self.svc.count_lines(r"^\[API\] Setting source"), logged_before)

    def test_source_is_logged_stored_and_escaped_in_stats(self):
        source = "/media/<a&b>\u2028.webm"
        body = json.dumps({"SOURCE": "ignored-case-match", "source": source}) + ' {"source":"second value"}'
        status, headers, reply = self.req("POST", "/source", body)
        self.assertEqual((status, reply), (200, OK))
        self.assertEqual(headers["content-type"], TEXT)
        self.svc.wait_line(r"^\[API\] Setting source: /media/<a&b>")
        status, _, stats = self.req("GET", "/stats")
        self.assertEqual(status, 200)
        self.assertIn(b'"source":"/media/\\u003ca\\u0026b\\u003e\\u2028.webm"', stats)
        self.assertEqual(json.loads(stats)["source"], source)
        self.assertEqual(list(json.loads(stats)), ["audioPort", "peerCount", "peers", "source", "videoPort"])
        self.assertEqual(json.loads(stats)["peers"], {})
        self.assertEqual(json.loads(stats)["peerCount"], 0)

    def test_source_stop_ignores_its_body(self):
        for body in (None, "", "not json"):
            with self.subTest(body=body):
                self.assertEqual(self.req("POST", "/source/stop", body)[::2], (200, OK))

    def test_persistent_connection_serves_requests_in_turn(self):
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=10) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /stats HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            while data.count(b"HTTP/1.1 200") < 2 or not data.rstrip().endswith(b"}"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            self.assertEqual(data.count(b"HTTP/1.1 200 OK"), 2)


class ApiToken(unittest.TestCase):
    def test_a_token_guards_every_route_and_is_never_logged(self):
        token = "tok-%d" % free_port()
        with Service(env={"SIDECAR_API_TOKEN": token, "FFMPEG_PATH": "true"}) as svc:
            svc.wait_ready()
            for headers in ({}, {"Authorization": "Bearer nope"}, {"Authorization": token}):
                status, reply_headers, body = svc.request("GET", "/health", headers=headers)
                self.assertEqual((status, body), (401, b"Unauthorized\n"))
                self.assertEqual(reply_headers["content-type"], TEXT)
            status, _, body = svc.request("POST", "/source", '{"source":"x"}', {"Authorization": "Bearer " + token})
            self.assertEqual((status, body), (200, OK))
            self.assertEqual(svc.lines()[:3], [svc.lines()[0],
                                               "[Sidecar] Control API requires a bearer token (SIDECAR_API_TOKEN)",
                                               "[Sidecar] HTTP API listening on :%d" % svc.port])
            self.assertFalse([l for l in svc.raw_lines if token in l])

    def test_an_empty_token_changes_nothing(self):
        with Service(env={"SIDECAR_API_TOKEN": ""}) as svc:
            svc.wait_ready()
            self.assertEqual(len(svc.lines()), 2)
            self.assertEqual(svc.request("GET", "/health")[0], 200)


if __name__ == "__main__":
    unittest.main()
