"""Helpers shared by the fault tests: the service harness, fake encoders and /proc readings."""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "service"))

from harness import (Coturn, Service, aiortc_answer, end_process, free_port, make_clip, pid_alive,  # noqa: E402,F401
                     unused_stun_url, wait_until)

FAKE_ENCODER = os.path.join(HERE, "fake_encoder.py")
COUNTING_VIEWER = os.path.join(HERE, "counting_viewer.py")
VIEWER_PYTHON = "/usr/bin/python3"  # Debian's own: it sees python3-aiortc


def proc_status(pid):
    """Threads and VmRSS (kB) of a process, from /proc/<pid>/status."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return {"threads": int(fields["Threads"]), "rss_kb": int(fields["VmRSS"].split()[0])}


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def fd_soft_limit(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no open-files line in /proc/%d/limits" % pid)


def children(pid):
    """Pids of the direct children of `pid` (all its threads')."""
    found = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found.extend(int(c) for c in f.read().split())
        except FileNotFoundError:
            pass
    return found


def read_json_when_written(path, timeout):
    assert wait_until(lambda: os.path.exists(path), timeout=timeout), "%s was not written" % path
    with open(path) as f:
        return json.load(f)


def wait_stable(read, timeout=10.0, settle=0.5):
    """Polls `read()` until two readings `settle` seconds apart agree; gives the last one."""
    deadline = time.monotonic() + timeout
    last = read()
    while time.monotonic() < deadline:
        time.sleep(settle)
        now = read()
        if now == last:
            return now
        last = now
    return last


class Viewers:
    """The counting aiortc viewer process, watching `peer_ids`; its result file lands in `folder`.
    Stopped by its pid."""

    def __init__(self, svc, seconds, peer_ids, folder):
        self.result = os.path.join(folder, "viewers-%d.json" % time.monotonic_ns())
        self.proc = subprocess.Popen([VIEWER_PYTHON, COUNTING_VIEWER, "http://127.0.0.1:%d" % svc.port,
                                      str(seconds), self.result] + list(peer_ids),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

    def stop(self):
        end_process(self.proc)
