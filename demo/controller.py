#!/usr/bin/env python3
"""Demo controlling application: serves the viewer page and relays its signalling to the sidecar.

Standard library only, so it runs on a fresh machine. The page talks to this process only; this
process talks to the sidecar's control API and hands out the peer ids itself, so one viewer page
cannot close or answer for another viewer's peer.

The page can also watch over WHEP: this process relays /whep and its session URLs to the sidecar's
WHEP endpoint unchanged, so the page speaks the protocol any WHEP player speaks. A session URL is
unguessable, so it needs no bookkeeping here; the sidecar removes sessions whose player left.

Settings (environment): DEMO_PORT (8080), DEMO_HOST (localhost: loopback only), SIDECAR_PORT
(9800; the sidecar is reached on 127.0.0.1), SIDECAR_API_TOKEN (sent as a bearer token if set),
SIDECAR_WHEP_TOKEN (sent as the bearer token of relayed WHEP requests if set).
"""

import errno
import http.client
import http.server
import json
import os
import re
import secrets
import signal
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STATIC_DIR = os.path.join(HERE, "static")
STATIC_FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    "/viewer.js": ("viewer.js", "text/javascript; charset=utf-8"),
}
# Peer ids this controller hands out: a fixed prefix and 128 random bits, unguessable by other pages.
PEER_ID = re.compile(r"^viewer-[0-9a-f]{32}$")
MAX_BODY = 1 << 20  # an SDP answer is a few kB; anything larger is not from the page
# Peer creation waits for the sidecar's ICE gathering (up to 5 s per STUN server and family).
CREATE_TIMEOUT_S = 60
API_TIMEOUT_S = 10
# A page that vanished without its close beacon leaves a peer whose ICE fails; a page that never
# answered leaves one in "new". Both are closed by the sweep after these ages.
SWEEP_INTERVAL_S = 5
UNANSWERED_PEER_MAX_AGE_S = 120
# What the page fetches once a second.
POLLED_PATHS = ("/api/stats", "/api/peers", "/api/ingest")
# The WHEP endpoint and its session URLs, relayed to the sidecar as they are.
WHEP_PATH = re.compile(r"^/whep(/[0-9A-Za-z_-]+)?$")
WHEP_REQUEST_HEADERS = ("Content-Type", "If-Match")
WHEP_REPLY_HEADERS = ("Content-Type", "Location", "ETag", "Accept-Patch", "Link", "Retry-After")


def env_int(name, default):
    try:
        return int(os.environ.get(name, ""))
    except ValueError:
        return default


class SidecarError(Exception):
    """The sidecar answered with an error status, or could not be reached (status 502)."""

    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


class SidecarClient:
    """The sidecar's control API on 127.0.0.1."""

    def __init__(self, port, token, whep_token=""):
        self.port = port
        self.token = token
        self.whep_token = whep_token

    def call(self, method, path, body=None, timeout=API_TIMEOUT_S):
        data = self.call_raw(method, path, body, timeout)
        try:
            return json.loads(data)
        except ValueError as e:
            raise SidecarError(502, "sidecar reply is not JSON: %s" % e) from e

    def call_raw(self, method, path, body=None, timeout=API_TIMEOUT_S):
        headers = {}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        payload = None
        if body is not None:
            payload = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=payload, headers=headers)
            reply = conn.getresponse()
            data = reply.read()
        except OSError as e:
            raise SidecarError(502, "sidecar unreachable on port %d: %s" % (self.port, e)) from e
        finally:
            conn.close()
        if reply.status != 200:
            raise SidecarError(reply.status, data.decode("utf-8", "replace").strip())
        return data

    def whep(self, method, path, body, headers):
        """One WHEP request as the page made it: (status, reply headers, body), whatever the status."""
        headers = dict(headers)
        if self.whep_token:
            headers["Authorization"] = "Bearer " + self.whep_token
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=CREATE_TIMEOUT_S)
        try:
            conn.request(method, path, body=body, headers=headers)
            reply = conn.getresponse()
            return reply.status, reply.getheaders(), reply.read()
        except OSError as e:
            raise SidecarError(502, "sidecar unreachable on port %d: %s" % (self.port, e)) from e
        finally:
            conn.close()


# The ingest counters of the sidecar's scrape, e.g. sidecar_ingest_packets_total{stream="video"} 42.
INGEST_SAMPLE = re.compile(r'^sidecar_ingest_(packets|bytes)_total\{stream="(video|audio)"\} (\d+)$', re.M)


def ingest_counters(sidecar):
    """{"video": {"packets": n, "bytes": n}, "audio": {...}} from the sidecar's /metrics."""
    text = sidecar.call_raw("GET", "/metrics").decode("utf-8", "replace")
    counters = {"video": {}, "audio": {}}
    for unit, stream, value in INGEST_SAMPLE.findall(text):
        counters[stream][unit] = int(value)
    return counters


class PeerBook:
    """Ids this controller created and when, so the sweep can close the ones left behind."""

    def __init__(self):
        self._lock = threading.Lock()
        self._created = {}

    def issue(self):
        peer_id = "viewer-" + secrets.token_hex(16)
        with self._lock:
            self._created[peer_id] = time.monotonic()
        return peer_id

    def knows(self, peer_id):
        with self._lock:
            return peer_id in self._created

    def forget(self, peer_id):
        with self._lock:
            self._created.pop(peer_id, None)

    def ages(self):
        now = time.monotonic()
        with self._lock:
            return {peer_id: now - created for peer_id, created in self._created.items()}


def sweep_once(sidecar, book):
    """Closes our peers whose viewer is gone: ICE failed or closed, or never answered."""
    try:
        peers = sidecar.call("GET", "/stats").get("peers", {})
    except SidecarError:
        return
    for peer_id, age in book.ages().items():
        entry = peers.get(peer_id)
        if entry is None:
            # Closed elsewhere (or replaced); nothing left to do but forget it once it is old.
            if age > UNANSWERED_PEER_MAX_AGE_S:
                book.forget(peer_id)
            continue
        gone = entry.get("state") in ("failed", "closed")
        never_answered = entry.get("state") == "new" and age > UNANSWERED_PEER_MAX_AGE_S
        if gone or never_answered:
            close_peer(sidecar, book, peer_id)


def close_peer(sidecar, book, peer_id):
    book.forget(peer_id)
    sidecar.call("POST", "/peer/close", {"id": peer_id})


def text_field(body, key):
    value = body.get(key, "")
    if value is None:
        return ""
    if not isinstance(value, str):
        raise ValueError("%s must be a string" % key)
    return value


def candidate_body(peer_id, body):
    out = {"id": peer_id, "candidate": text_field(body, "candidate"), "sdpMid": text_field(body, "sdpMid")}
    index = body.get("sdpMLineIndex")
    if index is not None:
        if not isinstance(index, int) or isinstance(index, bool) or not 0 <= index <= 65535:
            raise ValueError("sdpMLineIndex must be an integer from 0 to 65535")
        out["sdpMLineIndex"] = index
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "sidecar-demo"
    protocol_version = "HTTP/1.1"

    # Filled in by make_server.
    sidecar = None
    book = None

    def log_message(self, fmt, *args):
        # One line per signalling step is useful; the page's once-a-second polls are not.
        if self.path not in POLLED_PATHS:
            sys.stderr.write("[demo] %s %s\n" % (self.address_string(), fmt % args))

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/api/stats":
            self.relay(lambda: self.sidecar.call("GET", "/stats"))
        elif path == "/api/peers":
            self.relay(lambda: self.sidecar.call("GET", "/peers"))
        elif path == "/api/ingest":
            self.relay(lambda: ingest_counters(self.sidecar))
        elif path in STATIC_FILES:
            self.send_static(*STATIC_FILES[path])
        else:
            self.send_text(404, "not found")

    def do_POST(self):
        if WHEP_PATH.match(self.path):
            self.relay_whep()
            return
        routes = {
            "/api/watch": self.watch,
            "/api/answer": self.answer,
            "/api/ice": self.ice,
            "/api/stop": self.stop,
            "/api/source": self.set_source,
            "/api/source/stop": self.stop_source,
        }
        route = routes.get(self.path.split("?", 1)[0])
        if route is None:
            self.send_text(404, "not found")
            return
        try:
            body = self.read_json()
        except ValueError as e:
            self.send_text(400, str(e))
            return
        self.relay(lambda: route(body))

    def do_PATCH(self):
        if WHEP_PATH.match(self.path):
            self.relay_whep()
        else:
            self.send_text(404, "not found")

    do_DELETE = do_PATCH

    def relay_whep(self):
        try:
            body = self.read_body()
        except ValueError as e:
            self.send_text(400, str(e))
            return
        headers = {name: self.headers[name] for name in WHEP_REQUEST_HEADERS if self.headers.get(name)}
        try:
            status, reply_headers, data = self.sidecar.whep(self.command, self.path, body, headers)
        except SidecarError as e:
            self.send_text(e.status, e.text)
            return
        self.send_response(status)
        for name, value in reply_headers:
            if name.title() in WHEP_REPLY_HEADERS:
                self.send_header(name, value)
        if status != 204:  # a 204 has no body, not even an empty one
            self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    # Routes: each returns the JSON reply for the page or raises SidecarError / ValueError.

    def watch(self, _body):
        peer_id = self.book.issue()
        try:
            offer = self.sidecar.call("POST", "/peer/create", {"id": peer_id}, timeout=CREATE_TIMEOUT_S)
        except SidecarError:
            # The sidecar may have registered the peer before failing; do not leave it behind.
            try:
                close_peer(self.sidecar, self.book, peer_id)
            except SidecarError:
                pass
            raise
        return {"id": peer_id, "sdp": offer.get("sdp", "")}

    def answer(self, body):
        peer_id = self.own_peer(body)
        return self.sidecar.call("POST", "/peer/answer", {"id": peer_id, "sdp": text_field(body, "sdp")})

    def ice(self, body):
        peer_id = self.own_peer(body)
        return self.sidecar.call("POST", "/peer/ice", candidate_body(peer_id, body))

    def stop(self, body):
        peer_id = self.own_peer(body)
        close_peer(self.sidecar, self.book, peer_id)
        return {"status": "ok"}

    def set_source(self, body):
        return self.sidecar.call("POST", "/source", {"source": text_field(body, "source").strip()})

    def stop_source(self, _body):
        return self.sidecar.call("POST", "/source/stop")

    # Helpers.

    def own_peer(self, body):
        peer_id = text_field(body, "id")
        if not PEER_ID.match(peer_id) or not self.book.knows(peer_id):
            raise SidecarError(404, "unknown peer id")
        return peer_id

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            if self.headers.get("Transfer-Encoding"):
                raise ValueError("chunked bodies are not accepted")
            return b""
        try:
            size = int(length)
        except ValueError:
            raise ValueError("bad Content-Length") from None
        if size < 0 or size > MAX_BODY:
            self.close_connection = True
            raise ValueError("body too large")
        return self.rfile.read(size)

    def read_json(self):
        raw = self.read_body()
        if not raw.strip():
            return {}
        try:
            body = json.loads(raw)
        except ValueError as e:
            raise ValueError("body is not JSON: %s" % e) from None
        if not isinstance(body, dict):
            raise ValueError("body must be a JSON object")
        return body

    def relay(self, produce):
        try:
            reply = produce()
        except SidecarError as e:
            self.send_text(e.status, e.text)
            return
        except ValueError as e:
            self.send_text(400, str(e))
            return
        self.send_bytes(200, json.dumps(reply).encode(), "application/json")

    def send_static(self, name, content_type):
        try:
            with open(os.path.join(STATIC_DIR, name), "rb") as f:
                data = f.read()
        except OSError as e:
            self.send_text(500, "cannot read %s: %s" % (name, e))
            return
        self.send_bytes(200, data, content_type)

    def send_text(self, status, text):
        self.send_bytes(status, (text + "\n").encode(), "text/plain; charset=utf-8")

    def send_bytes(self, status, data, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_HEAD = do_GET


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def make_servers(host, port, sidecar, book):
    """One server per address that `host` names (localhost: 127.0.0.1 and ::1, when present)."""
    handler = type("BoundHandler", (Handler,), {"sidecar": sidecar, "book": book})
    servers = []
    seen = set()
    if host == "localhost":
        # Browsers try both loopback addresses for "localhost", whatever the hosts file says.
        addresses = [(socket.AF_INET, ("127.0.0.1", port)), (socket.AF_INET6, ("::1", port))]
    else:
        addresses = [(info[0], info[4]) for info in socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)]
    for family, addr in addresses:
        if (family, addr[0]) in seen:
            continue
        seen.add((family, addr[0]))
        server_class = type("Server%d" % family, (Server,), {"address_family": family})
        try:
            servers.append(server_class(addr[:2], handler))
        except OSError as e:
            # A host without IPv6 (or IPv4) loopback still serves on the other; a busy port is fatal.
            if e.errno not in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
                for server in servers:
                    server.server_close()
                raise
            sys.stderr.write("[demo] not listening on %s: %s\n" % (addr[0], e))
    if not servers:
        raise OSError("no address to listen on for %s" % host)
    return servers


def main():
    port = env_int("DEMO_PORT", 8080)
    host = os.environ.get("DEMO_HOST") or "localhost"
    sidecar = SidecarClient(env_int("SIDECAR_PORT", 9800), os.environ.get("SIDECAR_API_TOKEN", ""),
                            os.environ.get("SIDECAR_WHEP_TOKEN", ""))
    book = PeerBook()
    try:
        servers = make_servers(host, port, sidecar, book)
    except OSError as e:
        sys.stderr.write("[demo] cannot listen on %s:%d: %s\n" % (host, port, e))
        return 1

    stopping = threading.Event()

    def on_signal(_signum, _frame):
        stopping.set()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    addresses = ", ".join("%s:%d" % s.server_address[:2] for s in servers)
    sys.stderr.write("[demo] serving the viewer page on %s, relaying to the sidecar on 127.0.0.1:%d\n"
                     % (addresses, sidecar.port))

    while not stopping.wait(SWEEP_INTERVAL_S):
        sweep_once(sidecar, book)

    for server in servers:
        server.shutdown()
        server.server_close()
    # Peers of viewers still watching belong to the sidecar's shutdown when both stop together;
    # when only the controller stops, close what it opened.
    for peer_id in book.ages():
        try:
            close_peer(sidecar, book, peer_id)
        except SidecarError:
            break
    return 0


if __name__ == "__main__":
    sys.exit(main())
