"""Runs one command so that nothing it starts outlives the test that started it.

Usage: guard.py COMMAND [ARGS...]

The guard is the command's parent and the subreaper of everything below it, so grandchildren that
lose their parent (an encoder, a browser's helper processes) are still in its reach. SIGINT and
SIGTERM go on to the command; when the command ends, whatever it left behind is ended by pid and
the guard exits as the command did. When the test that started the guard dies, even by SIGKILL,
the kernel tells the guard (a parent-death signal) and it ends the command and all below it.
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
# Only the kernel sends this one: the test that started the guard is gone.
PARENT_GONE = signal.SIGUSR2
GRACE_SECONDS = 3.0

libc = ctypes.CDLL(None, use_errno=True)


def live_descendants(pid):
    """Pids below `pid`, zombies left out, read from /proc."""
    found = []
    pending = [pid]
    while pending:
        parent = pending.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % parent)
        except FileNotFoundError:
            continue
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (parent, task)) as f:
                    kids = [int(c) for c in f.read().split()]
            except FileNotFoundError:
                continue
            for kid in kids:
                if is_live(kid):
                    found.append(kid)
                pending.append(kid)
    return found


def is_live(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def reap_orphans():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_everything_below():
    """SIGTERM to every process below the guard, SIGKILL to those still there after the grace."""
    deadline = time.monotonic() + GRACE_SECONDS
    asked = set()
    while True:
        reap_orphans()
        pids = live_descendants(os.getpid())
        if not pids:
            return
        late = time.monotonic() > deadline
        for pid in pids:
            if late or pid not in asked:
                try:
                    os.kill(pid, signal.SIGKILL if late else signal.SIGTERM)
                except ProcessLookupError:
                    pass
                asked.add(pid)
        time.sleep(0.05)


def exit_like(status):
    if status < 0:
        signal.signal(-status, signal.SIG_DFL)
        os.kill(os.getpid(), -status)
    sys.exit(status)


def main(argv):
    starter = os.getppid()
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    libc.prctl(PR_SET_PDEATHSIG, PARENT_GONE, 0, 0, 0)

    def parent_gone(*_):
        end_everything_below()
        os._exit(1)

    signal.signal(PARENT_GONE, parent_gone)
    if os.getppid() != starter:
        parent_gone()
    # A guard killed outright still takes the command with it.
    command = subprocess.Popen(argv, preexec_fn=lambda: libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0))
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda s, _: command.send_signal(s))
    status = command.wait()
    end_everything_below()
    exit_like(status)


if __name__ == "__main__":
    main(sys.argv[1:])
