#!/usr/bin/python3
"""The network bed's short case, run inside the bed by test_shaped_link.py.

One service, the bed's 1 Mbit/s link (its S3 scenario) toward viewer 1 and a clean link to
viewer 2 beside it, one clip that does not loop while they watch. Over the last WINDOW_S seconds of the watch, after the warm-up:
(a) the service sends viewer 1 at most 1.25 times the link's rate; (b) viewer 2 plays on at full
rate without a freeze; (c) viewer 1 still sees pictures, at least one a second on average. The
longest wait for a new picture at viewer 1 is reported, not checked: a probe back to full video
stalls its picture for a few seconds.
Prints the bed's table and the window's figures, leaves them with the viewers' series in
shaped_link.json beside the service's log; exits 1 when a check fails.
"""
import argparse
import json
import os
import shutil
import signal
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "bench", "net"))
import net_bench  # noqa: E402

WATCH_S = 32.0
WINDOW_S = 20.0
# The answer comes a few seconds after the service starts reading the clip.
CLIP_S = WATCH_S + 8
MAX_SEND_SHARE_OF_LINK = 1.25
# The stream's 30 fps less what a 2-core machine running two Chromiums beside the pinned service
# and encoder may drop.
MIN_CLEAN_FPS = 27.0
MIN_SHAPED_FPS = 1.0


def samples_of(lines):
    """(answer instant, [getStats sample]) from a viewer's (arrival, line) pairs."""
    answered, samples = None, []
    for arrival, line in lines:
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if record.get("event") == "answered":
            answered = arrival
        elif record.get("event") == "error":
            raise SystemExit("viewer failed: " + record["message"].splitlines()[0])
        elif "t" in record:
            samples.append(record)
    if answered is None or not samples:
        raise SystemExit("a viewer reported nothing")
    return answered, samples


def in_window(samples):
    start = samples[-1]["t"] - WINDOW_S
    return [s for s in samples if s["t"] >= start]


def frames(sample):
    return sample["video"].get("framesDecoded") or 0


def window_figures(lines, viewer, polls):
    answered, samples = samples_of(lines)
    window = in_window(samples)
    first, last = window[0], window[-1]
    span = last["t"] - first["t"]
    rises = [s["t"] for a, s in zip(window, window[1:]) if frames(s) > frames(a)]
    # From the window's start to its first new picture, between new pictures, and from the last
    # one to the window's end.
    edges = [first["t"]] + rises + [last["t"]]
    rate = net_bench.send_rate(viewer, polls, answered + first["t"], answered + last["t"])
    return {
        "window_s": round(span, 1),
        "fps": round((frames(last) - frames(first)) / span, 2) if span > 0 else 0.0,
        "freezes_in_window": (last["video"].get("freezeCount") or 0) - (first["video"].get("freezeCount") or 0),
        "freezes_total": last["video"].get("freezeCount") or 0,
        "longest_picture_gap_s": round(max(b - a for a, b in zip(edges, edges[1:])), 2),
        "send_mbps": rate["send_mbps"],
    }


def checks(shaped, clean, link_mbps):
    """(what, passed) for each of the case's three claims."""
    send_bound = MAX_SEND_SHARE_OF_LINK * link_mbps
    return [
        ("(a) service -> viewer 1 at %s Mbit/s, at most %.2f" % (shaped["send_mbps"], send_bound),
         shaped["send_mbps"] is not None and shaped["send_mbps"] <= send_bound),
        ("(b) viewer 2 at %.2f fps (at least %.0f), %d freezes (none allowed)"
         % (clean["fps"], MIN_CLEAN_FPS, clean["freezes_total"]),
         clean["fps"] >= MIN_CLEAN_FPS and clean["freezes_total"] == 0),
        ("(c) viewer 1 at %.2f fps (at least %.0f); its longest wait for a new picture %.2f s"
         % (shaped["fps"], MIN_SHAPED_FPS, shaped["longest_picture_gap_s"]),
         shaped["fps"] >= MIN_SHAPED_FPS),
    ]


def cores_for(service_and_encoder):
    """The bed's pinning on a machine with four cores or more: two for the service, two for its
    encoder; with fewer, one each (or a shared one)."""
    allowed = sorted(service_and_encoder)
    if len(allowed) >= 4:
        return "%d,%d" % tuple(allowed[:2]), "%d,%d" % tuple(allowed[2:4])
    return str(allowed[0]), str(allowed[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sidecar", required=True)
    parser.add_argument("--out", required=True, help="where the service's log goes")
    options = parser.parse_args()
    service_cores, encoder_cores = cores_for(os.sched_getaffinity(0))
    args = argparse.Namespace(prefix=os.environ["NET_BED_PREFIX"], sidecar=os.path.abspath(options.sidecar),
                              out=options.out, seconds=WATCH_S, service_cores=service_cores,
                              encoder_cores=encoder_cores)
    os.makedirs(args.out, exist_ok=True)
    scenario = next(s for s in net_bench.SCENARIOS if s.name == "S3")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = tempfile.mkdtemp(prefix="net-case-")
    bed = net_bench.Bed(args, work)
    try:
        bed.make_clip(CLIP_S, quick=True)
        bed.start_servers()
        watched, polls = bed.watch(scenario)
    finally:
        bed.procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    results = [net_bench.viewer_result(v, lines, ping_lines, polls) for v, (lines, ping_lines) in watched.items()]
    print(net_bench.table(scenario, results))
    figures = {v: window_figures(lines, v, polls) for v, (lines, _) in watched.items()}
    print("last %.0f s of %.0f: %s" % (WINDOW_S, WATCH_S, json.dumps(figures)))
    with open(os.path.join(args.out, "shaped_link.json"), "w") as f:
        json.dump({"window": figures, "viewers": results}, f)
    verdicts = checks(figures[net_bench.SHAPED_VIEWER], figures[net_bench.CLEAN_VIEWER], scenario.rate_bps / 1e6)
    for what, passed in verdicts:
        print("%s %s" % ("ok  " if passed else "FAIL", what))
    return 0 if all(passed for _, passed in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
