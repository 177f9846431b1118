#!/usr/bin/python3
"""How long a real Chromium's picture stays frozen after a source switch.

Usage: bench/switch/switch_resume.py [--sidecar PATH] [--switches N] [--seed S]

Runs the built service with the real ffmpeg and one headless Chromium viewer (loopback coturn as
the only STUN server), then switches the source N times among three clips of other sizes, frame
rates and audio and the black picture, in a seeded random order without repeats. Per switch it
reads, from Chromium's own counts, when the new encoder's first packet arrived (packetsReceived
grows again after the switch request) and when the picture resumed (framesDecoded grows). It
prints each switch and a summary: median and worst resume time, and how many took over 2 s. It
works against any build of the service, since it reads nothing from the service's log.
"""
import argparse
import json
import os
import random
import statistics
import sys
import shutil
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "service"))

import harness  # noqa: E402
from harness import Coturn, Service  # noqa: E402
from watching import ChromiumWatcher, make_switch_clips  # noqa: E402

SLOW_SECONDS = 2.0
# A switch that has not resumed by then is counted at this bound.
GIVE_UP_SECONDS = 40.0
# Packets of the replaced encoder still on their way when the request returns.
IN_FLIGHT_SECONDS = 0.05
DWELL_SECONDS = 1.0


def switch_order(names, count, seed):
    rng = random.Random(seed)
    order = []
    while len(order) < count:
        order.append(rng.choice([n for n in names if not order or n != order[-1]]))
    return order


def one_switch(svc, watcher, source):
    requested = time.monotonic()
    status, _, body = svc.request("POST", "/source", json.dumps({"source": source}))
    if status != 200:
        raise SystemExit("POST /source: %d %s" % (status, body))
    settled = time.monotonic() + IN_FLIGHT_SECONDS
    after = watcher.wait_for(lambda t, _: t > settled, GIVE_UP_SECONDS)
    if after is None:
        raise SystemExit("Chromium stopped reporting")
    base_arrival, base = after
    first = watcher.wait_for(lambda t, s: t > base_arrival and s["packetsReceived"] > base["packetsReceived"],
                             GIVE_UP_SECONDS)
    if first is None:
        return None, None
    first_packet = first[0]
    decoded = watcher.wait_for(lambda t, s: t >= first_packet and s["framesDecoded"] > base["framesDecoded"],
                               GIVE_UP_SECONDS)
    if decoded is None:
        return first_packet - requested, GIVE_UP_SECONDS
    return first_packet - requested, decoded[0] - first_packet


def summary(resumes, watcher):
    # Times are read from Chromium's samples: none is finer than the spacing between two of them.
    arrivals = [t for t, _ in watcher.samples]
    spacing = statistics.median(b - a for a, b in zip(arrivals, arrivals[1:]))
    return {"switches": len(resumes), "median_s": round(statistics.median(resumes), 3),
            "worst_s": round(max(resumes), 3), "over_2s": sum(1 for r in resumes if r > SLOW_SECONDS),
            "sample_spacing_s": round(spacing, 3)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sidecar", default=os.path.join(HERE, "..", "..", "build", "sidecar"))
    parser.add_argument("--switches", type=int, default=40)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    harness.SIDECAR_BIN = os.path.abspath(args.sidecar)

    tmp = tempfile.mkdtemp(prefix="switch-bench-")
    stun = Coturn(guard=True)
    try:
        clips = make_switch_clips(tmp)
        with Service(env={"STUN_SERVERS": stun.url, "VIDEO_WIDTH": "320", "VIDEO_HEIGHT": "240"}, guard=True) as svc:
            svc.wait_ready()
            svc.request("POST", "/source", json.dumps({"source": clips["wide"]}))
            watcher = ChromiumWatcher("http://127.0.0.1:%d" % svc.port, "bench")
            try:
                if watcher.wait_for(lambda _, s: s["framesDecoded"] > 0, 30) is None:
                    raise SystemExit("Chromium decoded nothing before the first switch")
                resumes = []
                print("%3s %-7s %10s %10s" % ("#", "to", "start s", "resume s"))
                for i, name in enumerate(switch_order(sorted(clips), args.switches, args.seed), 1):
                    started, resumed = one_switch(svc, watcher, clips[name])
                    if resumed is None:
                        raise SystemExit("switch %d to %s: no packet within %.0f s" % (i, name, GIVE_UP_SECONDS))
                    resumes.append(resumed)
                    print("%3d %-7s %10.3f %10.3f" % (i, name, started, resumed), flush=True)
                    time.sleep(DWELL_SECONDS)
            finally:
                watcher.stop()
        result = summary(resumes, watcher)
        print("resume after the new encoder's first packet: median %.3f s, worst %.3f s, %d of %d over %.0f s"
              " (Chromium sampled every %.3f s)" % (result["median_s"], result["worst_s"], result["over_2s"],
                                                   result["switches"], SLOW_SECONDS, result["sample_spacing_s"]))
        print(json.dumps(dict(result, sidecar=harness.SIDECAR_BIN, seed=args.seed)))
    finally:
        stun.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
