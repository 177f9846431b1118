#!/usr/bin/python3
"""ctest's entry to the network bed's short case (shaped_link_case.py).

Exits SKIP (77) when the bed cannot be built here: not root, or network namespaces refused.
The bed has a fixed prefix, so a run that was killed outright (a ctest timeout) leaves nothing
that the next run does not remove first. The bed runs under the e2e guard: if this script dies,
the guard ends bed.sh, whose trap takes the bed down.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
BED = os.path.join(ROOT, "bench", "net", "bed.sh")
GUARD = os.path.join(ROOT, "tests", "e2e", "service", "guard.py")
CASE = os.path.join(HERE, "shaped_link_case.py")
PREFIX = "sidecar-e2e-net"
SKIP = 77


def root_is_mount_point():
    """False where / is no mount point (a chroot): `ip netns exec` remounts / and fails there."""
    try:
        with open("/proc/self/mountinfo") as mounts:
            return any(line.split()[4] == "/" for line in mounts)
    except OSError:
        return True


def namespaces_refused():
    """Why a network namespace cannot be made and entered here, or None."""
    if not root_is_mount_point():
        return "/ is not a mount point here (a chroot?), and ip netns exec remounts it"
    probe = PREFIX + "-probe"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return made.stderr.strip() or "ip netns add failed"
    entered = subprocess.run(["ip", "netns", "exec", probe, "true"], capture_output=True, text=True)
    subprocess.run(["ip", "netns", "del", probe], check=True)
    if entered.returncode != 0:
        return entered.stderr.strip() or "ip netns exec failed"
    return None


def main():
    if os.geteuid() != 0:
        print("SKIP: the network bed needs root (network namespaces, taps, nftables)")
        return SKIP
    refused = namespaces_refused()
    if refused:
        print("SKIP: network namespaces are not permitted here: %s" % refused)
        return SKIP
    subprocess.run([BED, "down", PREFIX], check=True)
    sidecar = os.environ["SIDECAR_BIN"]
    out = os.environ.get("NET_CASE_OUT", os.path.join(os.path.dirname(sidecar), "e2e-net"))
    return subprocess.run([sys.executable, GUARD, BED, "run", PREFIX, sys.executable, CASE, "--sidecar", sidecar,
                           "--out", out]).returncode


if __name__ == "__main__":
    sys.exit(main())
