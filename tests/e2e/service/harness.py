"""Black-box harness: starts the built sidecar, follows its log, talks HTTP to it."""

import http.client
import os
import re
import resource
import signal
import socket
import subprocess
import threading
import time

SIDECAR_BIN = os.environ.get("SIDECAR_BIN", "build/sidecar")
GUARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guard.py")
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
# ffmpeg shares stderr and ends its progress lines with "\r" only, so a service line can start
# in the middle of a raw line.
SERVICE_LINE = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
# The first line of an AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer or
# ThreadSanitizer report.
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error: |WARNING: ThreadSanitizer")


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def guarded(argv, guard):
    """`argv` run under the guard when `guard` is set: nothing it starts outlives this test."""
    return ["/usr/bin/python3", GUARD] + argv if guard else argv


def unused_stun_url():
    # A loopback port nobody answers on: gathering never leaves the machine.
    return "stun:127.0.0.1:%d" % free_port(socket.SOCK_DGRAM)


class Service:
    """One sidecar process. Log lines (without their date prefix) are collected as they come, with
    the time each arrived. With `guard` it runs under the guard, and `proc` is the guard's."""

    def __init__(self, env=None, port=None, guard=False, nofile=None):
        """`nofile`: the open-files limit the service starts with, one number for soft and hard
        alike or a (soft, hard) pair."""
        self.port = free_port() if port is None else port
        full_env = dict(os.environ)
        full_env["SIDECAR_PORT"] = str(self.port)
        full_env["STUN_SERVERS"] = unused_stun_url()
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        self.raw_lines = []
        self.raw_arrivals = []
        self._cond = threading.Condition()
        limits = nofile if isinstance(nofile, tuple) else (nofile, nofile)
        limit = None if nofile is None else (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limits))
        self.proc = subprocess.Popen(guarded([SIDECAR_BIN], guard), env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=limit)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self.raw_lines.append(line)
                self.raw_arrivals.append(time.monotonic())
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _own_lines(self):
        return [line for line, _ in self._own_entries()]

    def _own_entries(self):
        own = []
        for raw, arrival in zip(self.raw_lines, self.raw_arrivals):
            for segment in raw.split("\r"):
                m = SERVICE_LINE.search(segment)
                if m:
                    own.append((m.group(1), arrival))
        return own

    def lines(self):
        """The service's own lines, date prefix removed (encoder output is left out)."""
        with self._cond:
            return self._own_lines()

    def wait_line(self, pattern, timeout=10.0, start=0):
        """Waits for a service line matching `pattern` (regex, searched) at index >= start."""
        return self.wait_line_arrival(pattern, timeout, start)[0]

    def wait_line_arrival(self, pattern, timeout=10.0, start=0):
        """Like wait_line; gives the match and the time.monotonic() at which the line arrived."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                own = self._own_entries()
                for line, arrival in own[start:]:
                    m = regex.search(line)
                    if m:
                        return m, arrival
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no log line matching %r within %.1fs; log:\n%s"
                                         % (pattern, timeout, "\n".join(self.raw_lines[-40:])))
                self._cond.wait(min(left, 0.2))

    def count_lines(self, pattern):
        regex = re.compile(pattern)
        return sum(1 for l in self.lines() if regex.search(l))

    def wait_ready(self):
        m = self.wait_line(r"^\[RTP\] Video port: (\d+), Audio port: (\d+)$")
        self.video_port, self.audio_port = int(m.group(1)), int(m.group(2))
        self.wait_line(r"^\[Sidecar\] HTTP API listening on :")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("service did not accept connections")

    def request(self, method, path, body=None, headers=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            if isinstance(body, str):
                body = body.encode()
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def wait_exit(self, timeout=10):
        status = self.proc.wait(timeout=timeout)
        # The last lines may still be in the pipe: let the reader reach end of file (a killed
        # encoder that shared stderr closes its end moments later).
        self._reader.join(timeout=5)
        return status

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=5)
        self.proc.stderr.close()
        self._fail_on_sanitizer_report()

    def _fail_on_sanitizer_report(self):
        # In a sanitizer build a report is a test failure even when the behaviour under test held.
        for i, line in enumerate(self.raw_lines):
            if SANITIZER_REPORT.search(line):
                raise AssertionError("sanitizer report from the service:\n%s" % "\n".join(self.raw_lines[i:i + 80]))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def end_process(proc, timeout=10):
    """Ends a child this test started: SIGTERM, then SIGKILL if it has not gone within `timeout`."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# aiortc's answer to an offer given on the command line, printed and nothing else.
ANSWER_ONLY = """
import asyncio, sys
import aioice.ice
aioice.ice.get_host_addresses = lambda *a, **k: ["127.0.0.1"]
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    try:
        await pc.setRemoteDescription(RTCSessionDescription(sdp=sys.argv[1], type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        sys.stdout.write(pc.localDescription.sdp)
    finally:
        await pc.close()
asyncio.run(main())
"""


def aiortc_answer(offer):
    """A real browser-like answer to `offer` (host candidates on 127.0.0.1), from Debian's aiortc."""
    answer = subprocess.run(["/usr/bin/python3", "-c", ANSWER_ONLY, offer], capture_output=True, text=True,
                            timeout=60)
    if answer.returncode != 0:
        raise AssertionError("aiortc could not answer: " + answer.stderr)
    return answer.stdout


def pid_alive(pid):
    """True while `pid` exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        # Reaped before the open, or between the open and the read.
        return False


def wait_until(predicate, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


class Coturn:
    """coturn's STUN server on a loopback port of its own; stopped by pid (the guard's with `guard`)."""

    def __init__(self, guard=False):
        self.port = free_port(socket.SOCK_DGRAM)
        self.proc = subprocess.Popen(guarded(
            ["turnserver", "-n", "--listening-ip=127.0.0.1", "--listening-port=%d" % self.port, "--stun-only",
             "--no-tcp", "--no-tls", "--no-dtls", "--no-cli", "--no-rfc5780", "--log-file=stdout", "--simple-log"], guard),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.url = "stun:127.0.0.1:%d" % self.port
        self._wait_answering()

    def _wait_answering(self):
        # A binding request (RFC 8489) until the server answers.
        request = bytes.fromhex("000100002112a442") + os.urandom(12)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.1)
            for _ in range(50):
                s.sendto(request, ("127.0.0.1", self.port))
                try:
                    s.recv(1500)
                    return
                except socket.timeout:
                    continue
        raise AssertionError("coturn did not answer")

    def stop(self):
        end_process(self.proc)


def make_clip(directory, seconds=20, size="640x360", rate=30, tone=440, name="clip.webm"):
    """A VP8 webm test clip with a moving picture and, unless `tone` is None, an Opus tone."""
    path = os.path.join(directory, name)
    audio_input = [] if tone is None else ["-f", "lavfi", "-i", "sine=f=%d:sample_rate=48000" % tone]
    audio_codec = [] if tone is None else ["-c:a", "libopus"]
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=%s:r=%d" % (size, rate)] + audio_input
                   # One encoder thread: on a busy machine ffmpeg's default threading is ten times slower.
                   + ["-t", str(seconds), "-threads", "1", "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8",
                      "-b:v", "800k"]
                   + audio_codec + [path],
                   check=True, timeout=120, stdin=subprocess.DEVNULL)
    return path
