#!/usr/bin/python3
"""How long a viewer waits for its first picture: over WHEP and through the control API.

Usage: bench/whep/join_times.py [--sidecar PATH] [--joins N]

Runs the built service with the real ffmpeg playing a generated 640x360 30 fps clip (loopback
coturn as the only STUN server) and one headless Chromium that joins N times by each path, one
viewer at a time, the two paths alternating: over WHEP, from the POST of its offer to its first
decoded frame; through the control API, from POST /peer/create to the first decoded frame. Times
are read in the page (its state and stats polled every 5 ms). Prints the median and worst per
path, of the first decoded frame and of the connection's "connected" on the way, and one JSON line.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "service"))

import harness  # noqa: E402
from harness import Coturn, Service, guarded, make_clip  # noqa: E402

NODE_MODULES = os.path.join(ROOT, "tests", "e2e", "node_modules")
PATHS = (("whep", "WHEP: POST offer -> first frame"), ("api", "control API: /peer/create -> first frame"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sidecar", default=os.path.join(ROOT, "build", "sidecar"))
    parser.add_argument("--joins", type=int, default=20)
    args = parser.parse_args()
    harness.SIDECAR_BIN = os.path.abspath(args.sidecar)

    tmp = tempfile.mkdtemp(prefix="join-bench-")
    stun = Coturn(guard=True)
    try:
        clip = make_clip(tmp, seconds=20)
        with Service(env={"STUN_SERVERS": stun.url}, guard=True) as svc:
            svc.wait_ready()
            svc.request("POST", "/source", json.dumps({"source": clip}))
            svc.wait_line(r"^\[VIDEO\] #3 ", timeout=20)
            out = subprocess.run(guarded(["node", os.path.join(HERE, "join_times.js"), "http://127.0.0.1:%d" % svc.port,
                                          str(args.joins)], True),
                                 stdout=subprocess.PIPE, text=True, env=dict(os.environ, NODE_PATH=NODE_MODULES))
            if out.returncode != 0:
                raise SystemExit("the Chromium joins failed")
        times = json.loads(out.stdout.strip().splitlines()[-1])
        result = {}
        for key, what in PATHS:
            decoded = [t["decoded"] for t in times[key]]
            connected = [t["connected"] for t in times[key]]
            result[key] = {"joins": len(decoded), "median_ms": round(statistics.median(decoded)),
                           "worst_ms": round(max(decoded)), "connected_median_ms": round(statistics.median(connected)),
                           "connected_worst_ms": round(max(connected))}
            print("%-42s median %5d ms, worst %5d ms (connected: median %d ms, worst %d ms; %d joins)"
                  % (what, result[key]["median_ms"], result[key]["worst_ms"], result[key]["connected_median_ms"],
                     result[key]["connected_worst_ms"], result[key]["joins"]))
        print(json.dumps(dict(result, sidecar=harness.SIDECAR_BIN)))
    finally:
        stun.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
