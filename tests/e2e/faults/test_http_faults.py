"""HTTP faults against the built service: bodies at and over the size limit, truncated and
non-UTF-8 bodies, a thousand idle keep-alive connections and hundreds of unfinished headers,
strangers without the token and idle holders beyond the connection cap, a client that leaves while
its peer is still gathering, and hundreds of creations stuck in gathering beside the other
routes."""
import json
import re
import os
import resource
import select
import shutil
import socket
import tempfile
import time
import unittest

from faults_common import (FAKE_ENCODER, Coturn, Service, fd_soft_limit, open_fds, proc_status,
                           read_json_when_written, unused_stun_url, wait_stable, wait_until)

BODY_LIMIT = 1024 * 1024
# Bodies that fill the limit once their JSON around the padding is added.
PAD = BODY_LIMIT - 64
IDLE_CONNECTIONS = 1000
UNFINISHED_HEADERS = 300
# The share of the open-files limit that the control API's connections may take.
CONNECTION_SHARE = 4
TOO_LARGE = (b"HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"Connection: close\r\n\r\n413 Payload Too Large")
STATUS_OK = b'{"status":"ok"}\n'
BODY_ROUTES = ("/peer/create", "/peer/answer", "/peer/ice", "/peer/close", "/source")
# Peer creations run on a pool of their own: this many at once, and this many more wait.
CREATION_THREADS = 256
CREATIONS_WAITING = 256


def setUpModule():
    global TMP, STUN
    # The service inherits this process's limit; 1300 connections within its connection cap need
    # more than 5200 fds.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 8192 if hard == resource.RLIM_INFINITY else min(hard, 8192)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    TMP = tempfile.mkdtemp(prefix="faults-http-")
    STUN = Coturn()


def tearDownModule():
    STUN.stop()
    shutil.rmtree(TMP, ignore_errors=True)


def idle_encoder_env(report):
    # The fake encoder in garbage mode with nothing to send: it reports its argv and idles.
    return {"FFMPEG_PATH": FAKE_ENCODER, "FAKE_ENCODER_MODE": "garbage", "FAKE_ENCODER_COUNT": "0",
            "FAKE_ENCODER_REPORT": report, "STUN_SERVERS": STUN.url}


def read_reply(sock):
    """(status, body) of one HTTP/1.1 reply with a Content-Length, read from a raw socket."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before a reply: %r" % data)
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return int(lines[0].split()[1]), body


def read_to_end(sock):
    """Everything the server sends until it closes the connection."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=30)


def post_bytes(path, body):
    head = "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % (path, len(body))
    return head.encode() + body


def usage(pid):
    reading = proc_status(pid)
    reading["fds"] = open_fds(pid)
    return reading


def held_resources(pid):
    """Threads and open fds: what a leaked connection or peer would keep."""
    reading = usage(pid)
    return reading["threads"], reading["fds"]


class Bodies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.report = os.path.join(TMP, "bodies-encoder.json")
        cls.svc = Service(env=idle_encoder_env(cls.report))
        cls.svc.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def post(self, path, body):
        status, _, reply = self.svc.request("POST", path, body, timeout=60)
        return status, reply

    def wait_exact_line(self, since, line):
        # The harness reads the log on its own thread: wait for the line rather than index into
        # what has arrived so far (a previous request's line may still be on its way).
        self.svc.wait_line("^%s$" % re.escape(line), start=since)

    def new_lines(self, since):
        # An earlier test's encoder may still report its end.
        return [l for l in self.svc.lines()[since:] if not l.startswith("[FFmpeg] Exited: ")]

    def test_bodies_at_the_size_limit_on_every_post_route(self):
        rounds = 20
        pad = "x" * PAD
        nested = PAD // 2
        ok_cases = [
            ("/peer/create", '{"pad":"%s","id":"big"}' % pad, 200, None),
            ("/peer/answer", '{"id":"ghost","sdp":"%s"}' % pad, 500, b"peer ghost not found\n"),
            ("/peer/ice", '{"id":"ghost","candidate":"%s"}' % pad, 500, b"peer ghost not found\n"),
            ("/peer/close", '{"id":"ghost","pad":"%s"}' % pad, 200, STATUS_OK),
            ("/peer/close", '{"pad":%s%s,"id":"ghost"}' % ("[" * nested, "]" * nested), 200, STATUS_OK),
            ("/source", '{"source":"","pad":"%s"}' % pad, 200, STATUS_OK),
            ("/source/stop", os.urandom(BODY_LIMIT), 200, STATUS_OK),
        ]
        rss = []
        for _ in range(rounds):
            for path, body, status, reply in ok_cases:
                with self.subTest(path=path, body=body[:16]):
                    got_status, got_reply = self.post(path, body)
                    self.assertEqual(got_status, status, got_reply[:200])
                    if reply is None:
                        self.assertEqual(list(json.loads(got_reply)), ["sdp"])
                    else:
                        self.assertEqual(got_reply, reply)
            rss.append(wait_stable(lambda: proc_status(self.svc.proc.pid)["rss_kb"]))
        self.svc.wait_line(r"^\[API\] Setting answer for peer: ghost \(%d bytes\)$" % PAD)
        self.assertEqual(self.svc.count_lines(r"^\[FFmpeg\] Starting: source= video="), rounds)
        self.assertIn("big", json.loads(self.svc.request("GET", "/stats")[2])["peers"])
        self.post("/peer/close", '{"id":"big"}')
        print("\nVmRSS after each round of %d one-megabyte bodies: %s kB" % (len(ok_cases), rss))
        # A body kept per request would add 7 MB a round, 70 MB over the second half. The first
        # half fills what the allocator keeps (and a sanitizer build's quarantine of freed memory).
        self.assertLess(rss[-1] - rss[rounds // 2], 40 * 1024, rss)

    def test_bodies_over_the_size_limit_are_refused_without_an_operation(self):
        declared = [BODY_LIMIT + 1, 100 * 1000 ** 3]
        before = len(self.svc.lines())
        rss_before = proc_status(self.svc.proc.pid)["rss_kb"]
        for path in BODY_ROUTES + ("/source/stop",):
            for length in declared:
                with self.subTest(path=path, length=length):
                    with connect(self.svc.port) as s:
                        s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n{}"
                                  % (path.encode(), length))
                        self.assertEqual(read_to_end(s), TOO_LARGE)
            with self.subTest(path=path, chunked=True), connect(self.svc.port) as s:
                chunk = b'{"id":"%s"}' % (b"c" * (BODY_LIMIT // 2))
                s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" % path.encode()
                          + (b"%x\r\n%s\r\n" % (len(chunk), chunk)) * 2 + b"0\r\n\r\n")
                self.assertEqual(read_to_end(s), TOO_LARGE)
        rss_after = proc_status(self.svc.proc.pid)["rss_kb"]
        print("\nVmRSS before and after the oversized bodies: %d, %d kB" % (rss_before, rss_after))
        self.assertLess(rss_after - rss_before, 50 * 1024)
        self.assertEqual(self.svc.request("GET", "/health")[0], 200)
        self.assertEqual(self.new_lines(before), [])

    def test_bodies_at_the_size_limit_that_do_not_decode_are_refused_without_an_operation(self):
        cases = [(" " * BODY_LIMIT, b"EOF\n"),
                 ('{"id":"' + "x" * PAD, b"unexpected EOF\n"),
                 ('{"id":' + "[" * PAD, b"unexpected EOF\n")]
        before = len(self.svc.lines())
        for path in BODY_ROUTES:
            for body, reply in cases:
                with self.subTest(path=path, body=body[:8]):
                    self.assertEqual(self.post(path, body), (400, reply))
            status, reply = self.post(path, "y" * BODY_LIMIT)
            self.assertEqual(status, 400)
            self.assertTrue(reply.startswith(b"json: "), reply)
        self.assertEqual(self.new_lines(before), [])

    def test_bodies_that_end_mid_value(self):
        cut = ['{', '{"id"', '{"id":', '{"id":"ab', '{"id":"a\\', '{"id":"\\u00', '{"id":"x",', '{"id":nul',
               '{"sdpMLineIndex":12', '{"pad":[1,{"a":[', 'nul']
        before = len(self.svc.lines())
        for path in BODY_ROUTES:
            for body in cut:
                with self.subTest(path=path, body=body):
                    self.assertEqual(self.post(path, body), (400, b"unexpected EOF\n"))
        self.assertEqual(self.new_lines(before), [])

    def test_request_bodies_cut_off_by_the_client(self):
        # Content-Length promises more than arrives; the client half-closes, or resets.
        before = len(self.svc.lines())
        for path in BODY_ROUTES + ("/source/stop",):
            for reset in (False, True):
                with self.subTest(path=path, reset=reset):
                    with connect(self.svc.port) as s:
                        s.sendall(post_bytes(path, b'{"id":"cut","source":"cut","sdp":"v=0"}')[:-10])
                        if reset:
                            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                        else:
                            s.shutdown(socket.SHUT_WR)
                            self.assertEqual(s.recv(100), b"")  # no reply, the connection ends
        for chunked in (b"5\r\n{\"id\"", b"ff\r\n{\"id\":\"cut\"}"):
            with connect(self.svc.port) as s:
                s.sendall(b"POST /peer/close HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked)
                s.shutdown(socket.SHUT_WR)
                self.assertEqual(s.recv(100), b"")
        self.assertEqual(self.svc.request("GET", "/health")[0], 200)
        self.assertEqual(self.new_lines(before), [])
        self.assertNotIn("cut", json.loads(self.svc.request("GET", "/stats")[2])["peers"])

    def test_invalid_utf8_in_text_values_becomes_replacement_characters(self):
        # Each byte that is not part of valid UTF-8 turns into one U+FFFD; a lone surrogate
        # escape into one as well.
        cases = [(b"a\xffb", "a\ufffdb"),
                 (b"\xc0\xaf", "\ufffd\ufffd"),                # overlong "/"
                 (b"\xed\xa0\x80", "\ufffd\ufffd\ufffd"),      # UTF-16 surrogate written as UTF-8
                 (b"\xf4\x90\x80\x80", "\ufffd" * 4),          # above U+10FFFF
                 (b"x\xe2\x82", "x\ufffd\ufffd"),              # sequence cut by the closing quote
                 (b"\\ud800z", "\ufffdz"),                     # lone surrogate escape
                 ("é€😀".encode(), "é€😀")]                    # valid text stays as it is
        for raw, text in cases:
            with self.subTest(raw=raw):
                if os.path.exists(self.report):
                    os.remove(self.report)
                before = len(self.svc.lines())
                self.assertEqual(self.post("/source", b'{"source":"' + raw + b'"}'), (200, STATUS_OK))
                self.wait_exact_line(before, "[API] Setting source: " + text)
                argv = [bytes.fromhex(a) for a in read_json_when_written(self.report, 10)["argv"]]
                self.assertEqual(argv[argv.index(b"-i") + 1], text.encode())
                stats = self.svc.request("GET", "/stats")[2]
                self.assertEqual(json.loads(stats)["source"], text)
        self.svc.request("POST", "/source/stop")

    def test_invalid_utf8_in_ids_keys_and_outside_values(self):
        self.assertEqual(self.post("/peer/create", b'{"id":"p\xff"}')[0], 200)
        self.assertIn("p\ufffd", json.loads(self.svc.request("GET", "/stats")[2])["peers"])
        self.assertEqual(self.post("/peer/close", b'{"id":"p\xff"}'), (200, STATUS_OK))
        self.assertNotIn("p\ufffd", json.loads(self.svc.request("GET", "/stats")[2])["peers"])
        before = len(self.svc.lines())
        self.assertEqual(self.post("/source", b'{"\xff":"v","source":"k"}'), (200, STATUS_OK))  # key ignored
        self.wait_exact_line(before, "[API] Setting source: k")
        self.assertEqual(self.post("/peer/close", b'{"id":"x"}\xff\xfe'), (200, STATUS_OK))  # after the value
        for body in (b"\xff{}", b'{\xff:"v"}', b'{"id":\xff}'):
            with self.subTest(body=body):
                status, reply = self.post("/peer/close", body)
                self.assertEqual(status, 400)
                self.assertTrue(reply.startswith(b"json: "), reply)
        self.svc.request("POST", "/source/stop")


def closed_by_server(sock):
    """Whether the server ends the connection (it may reset one that still holds unread bytes)."""
    sock.settimeout(60)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


class IdleConnections(unittest.TestCase):
    def test_a_thousand_idle_connections_and_hundreds_of_unfinished_headers_while_others_are_served(self):
        report = os.path.join(TMP, "idle-encoder.json")
        with Service(env=idle_encoder_env(report)) as svc:
            svc.wait_ready()
            pid = svc.proc.pid
            held_count = IDLE_CONNECTIONS + UNFINISHED_HEADERS
            limit = fd_soft_limit(pid)
            print("\nservice open-files limit: %d" % limit)
            self.assertGreater(limit // CONNECTION_SHARE, held_count + 64,
                               "the service's fd limit of %d leaves no room for %d connections"
                               % (limit, held_count))
            idle = wait_stable(lambda: usage(pid))
            held = []
            try:
                for i in range(held_count):
                    s = connect(svc.port)
                    held.append(s)
                    if i >= IDLE_CONNECTIONS:  # a header that never ends, each within the limits
                        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"X-Pad: %s\r\n" % (b"p" * 4000) * 6)
                    elif i % 2 == 0:  # half the idle ones have been served once, half never sent a byte
                        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                        self.assertEqual(read_reply(s)[0], 200)
                    if i % 100 == 0:
                        self.assertEqual(svc.request("GET", "/health")[0], 200)
                holding = wait_stable(lambda: usage(pid))
                print("idle service: %s\nholding %d idle connections and %d unfinished headers: %s"
                      % (idle, IDLE_CONNECTIONS, UNFINISHED_HEADERS, holding))
                self.assertGreaterEqual(holding["fds"], idle["fds"] + held_count)
                # No thread per connection, and kilobytes each.
                self.assertLessEqual(holding["threads"], idle["threads"] + 8, (idle, holding))
                self.assertLess(holding["rss_kb"], 200 * 1024, holding)

                self.assertEqual(svc.request("GET", "/health")[0], 200)
                self.assertEqual(svc.request("GET", "/stats")[0], 200)
                status, _, body = svc.request("POST", "/peer/create", '{"id":"busy"}')
                self.assertEqual(status, 200, body)
                self.assertEqual(svc.request("POST", "/source", '{"source":"busy.webm"}')[0], 200)
                read_json_when_written(report, 10)
                self.assertEqual(svc.request("POST", "/peer/close", '{"id":"busy"}')[0], 200)
                # Idle past their deadline or with their header unfinished past its own, every
                # held connection is ended by the server.
                self.assertEqual([i for i, s in enumerate(held) if not closed_by_server(s)], [])
            finally:
                for s in held:
                    s.close()
            self.assertTrue(wait_until(lambda: usage(pid)["threads"] <= idle["threads"] + 8, timeout=20))
            released = wait_stable(lambda: usage(pid))
            print("after the server closed them: %s" % released)
            self.assertEqual(svc.request("GET", "/health")[0], 200)
            self.assertLessEqual(released["fds"], idle["fds"] + 8, (idle, released))
            self.assertEqual([l for l in svc.lines() if l.startswith("http:")], [])


def peak_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM in /proc/%d/status" % pid)


def send_ignoring_refusal(sock, data):
    """Sends what it can: a server that refuses on the header may close before the body is in."""
    try:
        sock.sendall(data)
    except OSError:
        pass


class StrangersWithoutTheToken(unittest.TestCase):
    TOKEN = "s3cret"
    AUTHORIZED = b"Authorization: Bearer s3cret\r\n"

    def service(self, **kwargs):
        return Service(env={"SIDECAR_API_TOKEN": self.TOKEN, "STUN_SERVERS": STUN.url}, **kwargs)

    def health(self, svc):
        return svc.request("GET", "/health", headers={"Authorization": "Bearer " + self.TOKEN})[0]

    def test_bodies_without_the_token_are_refused_unread(self):
        clients = 300
        with self.service() as svc:
            svc.wait_ready()
            pid = svc.proc.pid
            self.assertEqual(self.health(svc), 200)
            before = wait_stable(lambda: peak_rss_kb(pid))
            held = [connect(svc.port) for _ in range(clients)]
            try:
                body = b"x" * BODY_LIMIT
                for s in held:
                    s.setblocking(False)  # what the server will not take stays with the client
                    send_ignoring_refusal(s, post_bytes("/source/stop", body))
                for s in held:
                    s.setblocking(True)
                statuses = [read_reply(s)[0] for s in held]
                self.assertEqual(statuses, [401] * clients)
                after = peak_rss_kb(pid)
            finally:
                for s in held:
                    s.close()
            print("\npeak RSS before and after %d unauthenticated one-megabyte bodies: %d, %d kB"
                  % (clients, before, after))
            # Read before the refusal, each body would add a megabyte.
            self.assertLess(after - before, 64 * 1024)
            self.assertEqual(self.health(svc), 200)
            self.assertEqual(svc.count_lines(r"^\[FFmpeg\]"), 0)

    def test_health_is_answered_beside_more_idle_connections_than_the_cap(self):
        limit = 1024
        holders = 1100
        with self.service(nofile=limit) as svc:
            svc.wait_ready()
            pid = svc.proc.pid
            baseline = wait_stable(lambda: open_fds(pid))
            held = []
            try:
                for i in range(holders):
                    s = connect(svc.port)
                    if i % 2 == 0:  # half send a request and leave its reply unread, half send nothing
                        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n" + self.AUTHORIZED + b"\r\n")
                    held.append(s)
                waits = []
                for _ in range(5):
                    start = time.monotonic()
                    self.assertEqual(self.health(svc), 200)
                    waits.append(round(time.monotonic() - start, 3))
                print("\n/health beside %d idle connections, open-files limit %d: %s s"
                      % (holders, limit, waits))
                # The newcomers took the idle holders' places: the descriptors stay within the cap.
                self.assertLessEqual(open_fds(pid), baseline + limit // CONNECTION_SHARE)
            finally:
                for s in held:
                    s.close()
            self.assertEqual([l for l in svc.lines() if l.startswith("http:")], [])


# The service gives up on a STUN server's answer after 5 s; with a second for a loaded machine.
STUN_ANSWER_GIVEN_UP_AFTER = 6.0


class VanishingClient(unittest.TestCase):
    @staticmethod
    def peers(svc):
        return json.loads(svc.request("GET", "/stats")[2])["peers"]

    def test_a_client_gone_during_gathering_leaves_the_peer_registered_and_nothing_else(self):
        # A STUN server that never answers keeps gathering busy for its full 5 s.
        with Service(env={"STUN_SERVERS": unused_stun_url()}) as svc:
            svc.wait_ready()
            pid = svc.proc.pid
            self.assertEqual(svc.request("POST", "/peer/create", '{"id":"warm"}')[0], 200)
            with_peer = wait_stable(lambda: held_resources(pid))
            svc.request("POST", "/peer/close", '{"id":"warm"}')
            without_peer = wait_stable(lambda: held_resources(pid))

            for reset in (False, True):
                with self.subTest(reset=reset):
                    start = len(svc.lines())
                    s = connect(svc.port)
                    s.sendall(post_bytes("/peer/create", b'{"id":"vanish"}'))
                    svc.wait_line(r"^\[API\] Creating peer: vanish$", start=start)
                    created_at = time.monotonic()
                    # Registered before gathering, while the request still waits for it.
                    self.assertTrue(wait_until(lambda: "vanish" in self.peers(svc)))
                    self.assertEqual(self.peers(svc)["vanish"], {"active": False, "state": "new"})
                    if reset:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    s.close()
                    # Once gathering ends the reply goes nowhere and the connection's thread ends.
                    # The client's descriptor may be gone before that, so the count alone can match
                    # while the creation still waits; closing the peer then would end its wait with
                    # an error. Gathering ends when the silent server's answer is given up on.
                    time.sleep(max(0.0, STUN_ANSWER_GIVEN_UP_AFTER - (time.monotonic() - created_at)))
                    self.assertTrue(wait_until(lambda: held_resources(pid) == with_peer, timeout=15),
                                    (held_resources(pid), with_peer))
                    self.assertEqual(self.peers(svc), {"vanish": {"active": False, "state": "new"}})
                    svc.request("POST", "/peer/close", '{"id":"vanish"}')
                    self.assertTrue(wait_until(lambda: held_resources(pid) == without_peer, timeout=10),
                                    (held_resources(pid), without_peer))
            print("\n(threads, fds) of the idle service with one peer: %s, without: %s" % (with_peer, without_peer))
            self.assertEqual([l for l in svc.lines() if "error" in l.lower()], [])



class CreationFlood(unittest.TestCase):
    def test_other_routes_answer_at_once_beside_creations_stuck_in_gathering(self):
        # A STUN server that never answers: each creation waits its full 5 s for gathering.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        refused = 8
        creations = []
        try:
            with Service(env={"STUN_SERVERS": "stun:127.0.0.1:%d" % silent.getsockname()[1]}) as svc:
                svc.wait_ready()
                for i in range(CREATION_THREADS + CREATIONS_WAITING + refused):
                    s = connect(svc.port)
                    s.sendall(post_bytes("/peer/create", b'{"id":"c%d"}' % i))
                    creations.append(s)
                # As many creations wait in gathering as the handlers had threads before they got
                # their own.
                self.assertTrue(wait_until(
                    lambda: svc.count_lines(r"^\[API\] Creating peer: ") >= CREATION_THREADS, timeout=20))
                started = time.monotonic()
                self.assertEqual(svc.request("GET", "/health")[0], 200)
                print("\n/health beside %d stuck creations: %.0f ms"
                      % (len(creations) - refused, 1000 * (time.monotonic() - started)))
                self.assertEqual(svc.request("GET", "/stats")[0], 200)
                status, _, body = svc.request("POST", "/peer/answer", '{"id":"nobody","sdp":"v=0"}')
                self.assertEqual((status, body), (500, b"peer nobody not found\n"))
                self.assertEqual(svc.request("POST", "/peer/close", '{"id":"nobody"}')[0], 200)
                # Those beyond the pool and its waiting room were refused at once; every other one
                # is still waiting, well within its first 5 s.
                self.assertTrue(wait_until(lambda: len(select.select(creations, [], [], 0)[0]) >= refused))
                replies = [read_reply(s) for s in select.select(creations, [], [], 0)[0]]
                self.assertEqual([status for status, _ in replies], [503] * refused)
                self.assertEqual({body for _, body in replies},
                                 {b"too many requests of this kind in progress; retry later\n"})
        finally:
            for s in creations:
                s.close()
            silent.close()


if __name__ == "__main__":
    unittest.main()
