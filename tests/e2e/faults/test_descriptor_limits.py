"""The service under a small open-files limit: start-up that runs out of descriptors fails with one
log line and exit status 1, and the control API's connections leave descriptors for peers."""
import json
import os
import re
import resource
import socket
import tempfile
import unittest

from faults_common import FAKE_ENCODER, Coturn, Service, open_fds, wait_stable, wait_until

# The share of the open-files limit that the control API's connections may take.
CONNECTION_SHARE = 4
START_UP_ERROR = re.compile(r"^(Failed to start RTP: |HTTP server error: |\[Sidecar\] start-up error: )")
NORMAL_START = re.compile(r"^(\[RTP\] Video port: \d+, Audio port: \d+|\[Sidecar\] HTTP API listening on :\d+)$")
O_CLOEXEC = 0o2000000


def setUpModule():
    global STUN
    STUN = Coturn()


def tearDownModule():
    STUN.stop()


def serving_or_exited(svc):
    """True once the service accepts connections, False once it has exited."""
    def settled():
        if svc.proc.poll() is not None:
            return True
        try:
            with socket.create_connection(("127.0.0.1", svc.port), timeout=1):
                return True
        except OSError:
            return False
    assert wait_until(settled, timeout=20), "the service neither served nor exited"
    return svc.proc.poll() is None


def read_reply(sock):
    """(status, body) of one reply with a Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before a reply: %r" % data)
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1))
    while len(body) < length:
        body += sock.recv(65536)
    return int(head.split()[1]), body


def tcp_socket_inodes(pid):
    inodes = set()
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            next(f)
            inodes.update(line.split()[9] for line in f)
    return inodes


def tcp_fd_flags(pid):
    """{fd: open flags} of the process's TCP sockets."""
    inodes = tcp_socket_inodes(pid)
    flags = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            if not target.startswith("socket:[") or target[8:-1] not in inodes:
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                flags[int(fd)] = int(re.search(r"^flags:\s*(\d+)", f.read(), re.M).group(1), 8)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return flags


class StartUpStarvation(unittest.TestCase):
    # The sanitizers' runtime needs descriptors of its own (UBSan probes memory through a pipe and
    # reports every virtual call as invalid without one), so only the plain build can be starved.
    @unittest.skipIf(os.environ.get("SIDECAR_SANITIZE"), "the sanitizer runtime cannot run without descriptors")
    def test_every_limit_too_small_to_start_is_one_line_and_exit_1(self):
        # Below five descriptors the dynamic loader itself fails, before the service runs.
        failed = []
        for limit in range(5, 64):
            with self.subTest(limit=limit):
                svc = Service(env={"STUN_SERVERS": STUN.url}, nofile=limit)
                try:
                    if serving_or_exited(svc):
                        # Started. With every descriptor taken it cannot accept yet, but lives on.
                        if open_fds(svc.proc.pid) < limit:
                            self.assertEqual(svc.request("GET", "/health")[0], 200)
                            break
                        continue
                    self.assertEqual(svc.wait_exit(), 1, svc.raw_lines)
                    lines = svc.lines()
                    self.assertEqual(len(lines), len(svc.raw_lines), svc.raw_lines)  # nothing undated
                    errors = [l for l in lines if not NORMAL_START.match(l)]
                    self.assertEqual(len(errors), 1, lines)
                    self.assertRegex(errors[0], START_UP_ERROR)
                    self.assertEqual(errors[0], lines[-1])
                    failed.append(limit)
                finally:
                    svc.stop()
                    self.assertIsNotNone(svc.proc.returncode)
                    self.assertIn(svc.proc.returncode, (0, 1), svc.raw_lines)
        print("\nlimits that could not start: %s; first that serves: %d" % (failed, limit))
        self.assertGreaterEqual(len(failed), 3, failed)
        self.assertLess(limit, 63, "the service did not serve even with %d descriptors" % limit)


class ConnectionCap(unittest.TestCase):
    LIMIT = 128

    def test_held_connections_leave_descriptors_for_a_peer(self):
        with Service(env={"STUN_SERVERS": STUN.url}, nofile=self.LIMIT) as svc:
            svc.wait_ready()
            pid = svc.proc.pid
            # The first peer opens the event loops' own descriptors for good.
            self.assertEqual(svc.request("POST", "/peer/create", '{"id":"warm"}')[0], 200)
            self.assertEqual(svc.request("POST", "/peer/close", '{"id":"warm"}')[0], 200)
            baseline = wait_stable(lambda: open_fds(pid))
            # More connections than the limit holds: no more than the cap are open at once, each
            # newcomer taking the place of the idle holder that came first.
            attackers = [socket.create_connection(("127.0.0.1", svc.port), timeout=30)
                         for _ in range(self.LIMIT + 10)]
            honest = None
            try:
                held = wait_stable(lambda: open_fds(pid))
                print("\nservice fds: %d idle, %d with %d clients connecting"
                      % (baseline, held, len(attackers)))
                self.assertEqual(held - baseline, self.LIMIT // CONNECTION_SHARE)

                flags = tcp_fd_flags(pid)
                self.assertEqual(len(flags), held - baseline + 1, flags)  # the listener too
                self.assertEqual([fd for fd, f in flags.items() if not f & O_CLOEXEC], [])

                honest = socket.create_connection(("127.0.0.1", svc.port), timeout=30)
                honest.sendall(b'POST /peer/create HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n{"id":"ok"}')
                status, body = read_reply(honest)
                self.assertEqual(status, 200, body)
                self.assertIn(b"a=candidate:", body)
            finally:
                for s in attackers:
                    s.close()
                if honest is not None:
                    honest.close()
            self.assertEqual(svc.request("POST", "/peer/close", '{"id":"ok"}')[0], 200)
            self.assertTrue(wait_until(lambda: open_fds(pid) <= baseline, timeout=20),
                            (open_fds(pid), baseline))
            self.assertEqual(svc.request("GET", "/health")[0], 200)
            self.assertEqual([l for l in svc.lines() if l.startswith("http:")], [])


def soft_and_hard_open_files(pid):
    with open("/proc/%d/limits" % pid) as f:
        found = re.search(r"^Max open files\s+(\d+)\s+(\d+)", f.read(), re.M)
    return int(found.group(1)), int(found.group(2))


class PeerReserve(unittest.TestCase):
    def test_the_soft_limit_is_raised_to_the_hard_one(self):
        with Service(env={"STUN_SERVERS": STUN.url}, nofile=(256, 4096)) as svc:
            svc.wait_ready()
            self.assertEqual(soft_and_hard_open_files(svc.proc.pid), (4096, 4096))
            self.assertEqual([l for l in svc.lines() if not NORMAL_START.match(l)], [])

    @unittest.skipIf(os.environ.get("SIDECAR_SANITIZE"), "the sanitizer runtime needs descriptors of its own")
    def test_peers_stop_short_of_the_limit_so_a_source_switch_finds_descriptors(self):
        limit = 256
        with tempfile.TemporaryDirectory() as folder:
            report = os.path.join(folder, "encoder.json")
            env = {"STUN_SERVERS": STUN.url, "FFMPEG_PATH": FAKE_ENCODER, "FAKE_ENCODER_MODE": "fds",
                   "FAKE_ENCODER_REPORT": report}
            with Service(env=env, nofile=limit) as svc:
                svc.wait_ready()
                refused = None
                for i in range(limit):
                    status, _, body = svc.request("POST", "/peer/create", json.dumps({"id": "p%d" % i}))
                    if status != 200:
                        refused = (status, body)
                        break
                self.assertIsNotNone(refused, "every peer was created under a limit of %d" % limit)
                self.assertEqual(refused[0], 500, refused)
                self.assertRegex(refused[1].decode(), r"^create PeerConnection: too few descriptors left: \d+ "
                                 r"of 256 open, 64 kept for the encoder and the control API\n$")
                # Every switch kills the running encoder first; each next one must still start.
                started = set()
                for source in ("first.webm", "second.webm"):
                    self.assertEqual(svc.request("POST", "/source", json.dumps({"source": source}))[0], 200)
                    self.assertTrue(wait_until(lambda: encoder_started(report, started, source), timeout=20),
                                    svc.raw_lines[-5:])
                self.assertEqual([l for l in svc.lines() if "Start error" in l], [])
                self.assertEqual(svc.request("GET", "/health")[0], 200)


def encoder_started(report, started, source):
    """True once the report names an encoder not seen before, started for `source`."""
    try:
        with open(report) as f:
            fields = json.load(f)
    except (FileNotFoundError, ValueError):
        return False
    if fields["pid"] in started or source.encode().hex() not in fields["argv"]:
        return False
    started.add(fields["pid"])
    return True

if __name__ == "__main__":
    unittest.main()
