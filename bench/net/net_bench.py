#!/usr/bin/python3
"""The service behind shaped links, watched by real Chromium viewers.

Usage (as root): bench/net/bed.sh run PREFIX bench/net/net_bench.py [options]
(`make bench-net` does this). It runs inside the bed's service namespace: the sidecar, its ffmpeg
and a STUN coturn there; a TURN coturn in the relay namespace; one or two Chromium viewers in their
namespaces, the first behind a vde hub + wirefilter link (delay, jitter, bandwidth, queue) and
nftables (random UDP loss, or no direct UDP to the service for the TURN-only case).

Per scenario and viewer it reports, from Chromium's getStats: the time from the answer to the first
decoded frame, frames per second, freezes, video packets lost, NACKs and PLIs sent, the share of
audio samples concealed; from GET /peers: the service's send rate to that viewer and its resends;
and ping's round trip under load. A table per scenario, a PNG of frames per second and send rate
over time, and one JSON line.
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
GUARD = os.path.join(ROOT, "tests", "e2e", "service", "guard.py")
PYTHON = "/usr/bin/python3"

# Fixed by bed.sh.
SERVICE_ADDRESS = "198.18.0.1"
RELAY_ADDRESS = "198.18.0.2"
SHAPED_VIEWER, CLEAN_VIEWER = "v1", "v2"
API_PORT = 9800
STUN_PORT = 3478
TURN_USER, TURN_PASSWORD, TURN_REALM = "bench", "bench", "bench.test"
PING_INTERVAL_S = 0.2
PEERS_POLL_S = 0.5


@dataclass
class Scenario:
    name: str
    what: str
    # wirefilter options; LR is toward the viewer (left is the service's side of the link).
    link: list = field(default_factory=list)
    # Random UDP loss at the shaped viewer in each direction, per mille.
    loss_per_mille: int = 0
    clean_viewer_beside: bool = False
    turn_only: bool = False
    # The link's own rate in bit/s toward the viewer, for the plot; None when unlimited.
    rate_bps: int = None


SCENARIOS = [
    Scenario("S0", "clean"),
    Scenario("S1", "50 ms +-10 ms one way, 1 % loss", ["-d", "50+10"], loss_per_mille=10),
    Scenario("S2", "100 ms one way, 3 % loss", ["-d", "100"], loss_per_mille=30),
    # A 100 ms queue at 1 Mbit/s.
    Scenario("S3", "1 Mbit/s toward the viewer (100 ms queue), clean viewer beside",
             ["-b", "LR125000", "-c", "12500"], clean_viewer_beside=True, rate_bps=1_000_000),
    # 8,000 bytes are 21 ms at 3 Mbit/s.
    Scenario("S4", "3 Mbit/s, 21 ms queue", ["-b", "375000", "-c", "8000"], rate_bps=3_000_000),
    Scenario("S5", "TURN relay only", turn_only=True),
]


class Processes:
    """Every long-lived process of the bench, each under the guard: ending the guard by its pid
    ends everything the process started, in whichever namespace it runs."""

    def __init__(self):
        self.running = []

    def start(self, argv, namespace=None, **popen):
        if namespace:
            argv = ["ip", "netns", "exec", namespace] + argv
        proc = subprocess.Popen([PYTHON, GUARD] + argv, **popen)
        self.running.append(proc)
        return proc

    def stop(self, proc, timeout=10):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc in self.running:
            self.running.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self.running)):
            self.stop(proc)


class LineReader:
    """Collects a child's stdout lines with the monotonic time each arrived."""

    def __init__(self, stream):
        self.lines = []
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in stream:
            self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

    def join(self, timeout=5):
        self._thread.join(timeout)


def api(method, path, body=None, timeout=10):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (API_PORT, path), data=data, method=method)
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return reply.read().decode()


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit("net_bench: %s within %.0f s" % (what, timeout))


def ingested_video_packets():
    m = re.search(r'^sidecar_ingest_packets_total\{stream="video"\} (\d+)', api("GET", "/metrics"), re.M)
    return int(m.group(1)) if m else 0


class PeersPoller:
    """GET /peers every PEERS_POLL_S: (monotonic time, {id: peer}) per poll."""

    def __init__(self):
        self.polls = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                peers = json.loads(api("GET", "/peers", timeout=2))
                self.polls.append((time.monotonic(), {p["id"]: p for p in peers}))
            except (OSError, ValueError):
                pass
            self._stop.wait(PEERS_POLL_S)

    def stop(self):
        self._stop.set()
        self._thread.join(5)


class Bed:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.procs = Processes()
        self.ns = {name: "%s-%s" % (args.prefix, name) for name in ("sw", "svc", "turn", SHAPED_VIEWER, CLEAN_VIEWER)}
        self.hub_dir = os.path.join(work, "hub")
        self.clip = os.path.join(work, "clip.webm")
        self.encoder = self._encoder_wrapper()

    def _encoder_wrapper(self):
        # ffmpeg pinned away from the service; the service looks for ffprobe beside its encoder.
        folder = os.path.join(self.work, "encoder")
        os.mkdir(folder)
        wrapper = os.path.join(folder, "ffmpeg")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec taskset -c %s %s "$@"\n' % (self.args.encoder_cores, shutil.which("ffmpeg")))
        os.chmod(wrapper, 0o755)
        os.symlink(shutil.which("ffprobe"), os.path.join(folder, "ffprobe"))
        return wrapper

    # The programme's sound: a voiced buzz (a gliding 140 Hz fundamental with harmonics) in
    # syllable-like bursts. libopus codes in-band FEC only for frames its voice detector finds
    # active, and it takes a steady tone for background within half a second: with a tone no
    # packet would carry FEC and every loss would be concealed.
    VOICE = "sin({p})+0.6*sin(2*{p})+0.5*sin(3*{p})+0.3*sin(4*{p})+0.2*sin(6*{p})+0.1*sin(9*{p})".format(
        p="2*PI*(140*t-9.55*cos(PI*t))")
    SOUND = "aevalsrc='0.2*(%s)*(0.15+0.85*pow(sin(2*PI*2.3*t)\\,2))':s=48000" % VOICE

    def make_clip(self, seconds=40, quick=False):
        """The programme: long enough that the service's loop of it does not restart while viewers
        watch. quick: libvpx's realtime mode on the encoder's cores, a few times faster (the service
        encodes what it reads again anyway)."""
        speed = ["-deadline", "realtime", "-cpu-used", "8"] if quick else []
        pin = ["taskset", "-c", self.args.encoder_cores] if quick else []
        subprocess.run(pin + ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=30", "-f",
                              "lavfi", "-i", self.SOUND, "-t", str(seconds), "-c:v", "libvpx"]
                       + speed + ["-b:v", "1500k", "-g", "15", "-c:a", "libopus", self.clip],
                       check=True, stdin=subprocess.DEVNULL)

    def start_servers(self):
        coturn = ["turnserver", "-n", "--listening-port=%d" % STUN_PORT, "--no-tcp", "--no-tls", "--no-dtls",
                  "--no-cli", "--log-file=stdout", "--simple-log"]
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.start(coturn + ["--listening-ip=" + SERVICE_ADDRESS, "--stun-only", "--no-rfc5780"], **quiet)
        self.procs.start(coturn + ["--listening-ip=" + RELAY_ADDRESS, "--relay-ip=" + RELAY_ADDRESS, "--lt-cred-mech",
                                   "--user=%s:%s" % (TURN_USER, TURN_PASSWORD), "--realm=" + TURN_REALM,
                                   "--no-tcp-relay"], namespace=self.ns["turn"], **quiet)
        # The service's end of the shaped link: a hub on the tap "tcore". Its console reads stdin,
        # which stays open as long as this pipe does.
        self.procs.start(["vde_switch", "--hub", "--tap", "tcore", "--sock", self.hub_dir], namespace=self.ns["sw"],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(os.path.join(self.hub_dir, "ctl")), 10, "the vde hub did not start")

    def start_link(self, scenario):
        return self.procs.start(["wirefilter", "-v", "%s:tap://tv1" % self.hub_dir] + scenario.link,
                                namespace=self.ns["sw"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def set_filters(self, scenario):
        rules = []
        if scenario.loss_per_mille:
            drop = "meta l4proto udp numgen random mod 1000 < %d drop" % scenario.loss_per_mille
            rules = [("input", drop), ("output", drop)]
        if scenario.turn_only:
            rules = [("input", "ip saddr %s meta l4proto udp drop" % SERVICE_ADDRESS),
                     ("output", "ip daddr %s meta l4proto udp drop" % SERVICE_ADDRESS)]
        text = "flush ruleset\ntable inet bed {\n"
        for hook in ("input", "output"):
            text += "  chain %s {\n    type filter hook %s priority 0; policy accept;\n" % (hook, hook)
            text += "".join("    %s\n" % rule for chain, rule in rules if chain == hook)
            text += "  }\n"
        text += "}\n"
        subprocess.run(["ip", "netns", "exec", self.ns[SHAPED_VIEWER], "nft", "-f", "-"], input=text.encode(),
                       check=True)

    def start_service(self, scenario):
        env = dict(os.environ, SIDECAR_PORT=str(API_PORT), STUN_SERVERS="stun:%s:%d" % (SERVICE_ADDRESS, STUN_PORT),
                   VIDEO_WIDTH="640", VIDEO_HEIGHT="360", FFMPEG_PATH=self.encoder)
        log = open(os.path.join(self.args.out, "%s-service.log" % scenario.name), "wb")
        proc = self.procs.start(["taskset", "-c", self.args.service_cores, self.args.sidecar], env=env,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        wait_until(lambda: json.loads(api("GET", "/health")).get("status") == "ok", 15, "the service did not start")
        api("POST", "/source", {"source": self.clip})
        wait_until(lambda: ingested_video_packets() > 0, 15, "no video from the encoder")
        return proc

    def start_viewer(self, viewer, scenario):
        config = {"api": "http://%s:%d" % (SERVICE_ADDRESS, API_PORT), "id": viewer, "seconds": self.args.seconds}
        if scenario.turn_only and viewer == SHAPED_VIEWER:
            config["iceServers"] = [{"urls": "turn:%s:%d?transport=udp" % (RELAY_ADDRESS, STUN_PORT),
                                     "username": TURN_USER, "credential": TURN_PASSWORD}]
            config["relayOnly"] = True
        proc = self.procs.start(["node", os.path.join(HERE, "viewer.js"), json.dumps(config)],
                                namespace=self.ns[viewer], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        return proc, LineReader(proc.stdout)

    def start_ping(self, viewer, scenario):
        # Through the relay, the viewer's own path ends at the relay.
        target = RELAY_ADDRESS if scenario.turn_only and viewer == SHAPED_VIEWER else SERVICE_ADDRESS
        count = int((self.args.seconds + 10) / PING_INTERVAL_S)
        proc = self.procs.start(["ping", "-n", "-i", str(PING_INTERVAL_S), "-c", str(count), target],
                                namespace=self.ns[viewer], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        return proc, LineReader(proc.stdout)

    def watch(self, scenario):
        """Runs one scenario: per viewer the (arrival, line) pairs of its getStats and of its ping,
        and the /peers polls."""
        viewers = [SHAPED_VIEWER] + ([CLEAN_VIEWER] if scenario.clean_viewer_beside else [])
        self.set_filters(scenario)
        link = self.start_link(scenario)
        service = self.start_service(scenario)
        poller = PeersPoller()
        watching = {v: self.start_viewer(v, scenario) for v in viewers}
        pings = {v: self.start_ping(v, scenario) for v in viewers}
        for proc, _ in watching.values():
            try:
                proc.wait(timeout=self.args.seconds + 60)
            except subprocess.TimeoutExpired:
                pass
        poller.stop()
        for proc, _ in list(pings.values()) + list(watching.values()):
            self.procs.stop(proc)
        self.procs.stop(service)
        self.procs.stop(link)
        watched = {}
        for v in viewers:
            watching[v][1].join()
            pings[v][1].join()
            watched[v] = (watching[v][1].lines, pings[v][1].lines)
        return watched, poller.polls

    def run(self, scenario):
        watched, polls = self.watch(scenario)
        return [viewer_result(v, lines, ping_lines, polls) for v, (lines, ping_lines) in watched.items()]


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def viewer_result(viewer, lines, ping_lines, polls):
    records = []
    for arrival, line in lines:
        try:
            records.append((arrival, json.loads(line)))
        except ValueError:
            continue
    errors = [r["message"] for _, r in records if r.get("event") == "error"]
    answered = next((a for a, r in records if r.get("event") == "answered"), None)
    samples = [r for _, r in records if "t" in r]
    decoding = [s for s in samples if s["video"].get("framesDecoded", 0) > 0]
    result = {"viewer": viewer, "error": errors[0].splitlines()[0] if errors else None, "first_frame_s": None}
    if answered is None or not decoding:
        result["error"] = result["error"] or "no decoded frame"
        return result
    first, last = decoding[0], samples[-1]
    video, audio = last["video"], last["audio"]
    span = last["t"] - first["t"]
    lost, received = video.get("packetsLost", 0), video.get("packetsReceived", 0)
    emitted = video.get("jitterBufferEmittedCount") or 0
    result.update({
        "first_frame_s": round(first["t"], 3),
        "fps": round((video["framesDecoded"] - first["video"]["framesDecoded"]) / span, 2) if span > 0 else None,
        "freezes": video.get("freezeCount"),
        "frozen_s": round(video.get("totalFreezesDuration") or 0, 2),
        "video_lost": lost,
        "video_lost_pct": round(100.0 * lost / (lost + received), 2) if lost + received else None,
        "nacks": video.get("nackCount"),
        "plis": video.get("pliCount"),
        "jitter_buffer_ms": round(1000 * video["jitterBufferDelay"] / emitted, 1) if emitted else None,
        "audio_concealed_pct": concealed_share(first["audio"], audio),
        "audio_lost_pct": lost_share(first["audio"], audio),
        "path": last["pair"].get("localType"),
    })
    result.update(send_rate(viewer, polls, answered + first["t"], answered + last["t"]))
    result.update(ping_summary(ping_lines, answered + first["t"]))
    result["fps_series"] = [(round(b["t"], 2), round((b["video"]["framesDecoded"] - a["video"]["framesDecoded"])
                                                      / (b["t"] - a["t"]), 2))
                            for a, b in zip(decoding, decoding[1:]) if b["t"] > a["t"]]
    mine = peer_polls(viewer, polls)
    result["rate_series"] = [(round(tb - answered, 2), round(8 * (pb["bytesSent"] - pa["bytesSent"]) / (tb - ta) / 1e6, 3))
                             for (ta, pa), (tb, pb) in zip(mine, mine[1:]) if tb > ta]
    return result


def concealed_share(start, end):
    """Audio samples concealed, in per cent of those received, from the first frame on (the wait
    for the first audio packet is the join's, not the path's)."""
    received = end.get("totalSamplesReceived", 0) - start.get("totalSamplesReceived", 0)
    if received <= 0:
        return None
    return round(100.0 * (end["concealedSamples"] - start.get("concealedSamples", 0)) / received, 2)


def lost_share(start, end):
    """Audio packets lost, in per cent of those sent, from the first frame on: concealment with
    none lost means late packets, not missing ones."""
    lost = end.get("packetsLost", 0) - start.get("packetsLost", 0)
    sent = lost + end.get("packetsReceived", 0) - start.get("packetsReceived", 0)
    return round(100.0 * lost / sent, 2) if sent > 0 else None


def peer_polls(viewer, polls):
    return [(t, peers[viewer]) for t, peers in polls if viewer in peers]


def send_rate(viewer, polls, start, end):
    """The service's mean send rate to the viewer between two instants, and its resend counts."""
    mine = peer_polls(viewer, polls)
    inside = [(t, p) for t, p in mine if start <= t <= end]
    if len(inside) < 2:
        return {"send_mbps": None}
    (t0, p0), (t1, p1) = inside[0], inside[-1]
    last = mine[-1][1]
    return {"send_mbps": round(8 * (p1["bytesSent"] - p0["bytesSent"]) / (t1 - t0) / 1e6, 3),
            "nacked_by_service": last["nackedPackets"], "resent": last["retransmittedPackets"],
            "plis_at_service": last["plis"]}


def ping_summary(lines, start):
    replies = [float(m.group(1)) for t, line in lines if t >= start for m in [re.search(r"time=([\d.]+) ms", line)]
               if m]
    sent = sum(1 for t, line in lines if t >= start and "icmp_seq=" in line)
    if not replies:
        return {"ping_ms_median": None, "ping_ms_p95": None}
    return {"ping_ms_median": round(statistics.median(replies), 1), "ping_ms_p95": round(percentile(replies, 0.95), 1),
            "ping_replies": len(replies), "ping_lines": sent}


COLUMNS = [("viewer", "viewer", "%s"), ("join s", "first_frame_s", "%.2f"), ("fps", "fps", "%.1f"),
           ("freezes", "freezes", "%d"), ("frozen s", "frozen_s", "%.2f"), ("lost", "video_lost", "%d"),
           ("lost %", "video_lost_pct", "%.2f"), ("NACKs", "nacks", "%d"), ("PLIs", "plis", "%d"),
           ("resent", "resent", "%d"), ("jb ms", "jitter_buffer_ms", "%.0f"),
           ("conceal %", "audio_concealed_pct", "%.2f"), ("a lost %", "audio_lost_pct", "%.2f"), ("send Mb/s", "send_mbps", "%.2f"),
           ("ping ms", "ping_ms_median", "%.1f"), ("p95", "ping_ms_p95", "%.1f"), ("path", "path", "%s")]


def table(scenario, results):
    cells = [[title for title, _, _ in COLUMNS]]
    for r in results:
        cells.append([("-" if r.get(key) is None else fmt % r[key]) for _, key, fmt in COLUMNS])
    widths = [max(len(row[i]) for row in cells) for i in range(len(COLUMNS))]
    out = ["== %s: %s" % (scenario.name, scenario.what)]
    out += ["  ".join(c.rjust(w) for c, w in zip(row, widths)) for row in cells]
    out += ["   %s: %s" % (r["viewer"], r["error"]) for r in results if r.get("error")]
    return "\n".join(out)


def plot(out, runs, seconds):
    """fps (left axis) and send rate (right axis) over time, one panel per scenario."""
    script = ["set terminal pngcairo size 1400,1100 font ',9'", "set output '%s'" % os.path.join(out, "net.png"),
              "set multiplot layout 3,2 title 'sidecar behind shaped links: frames/s and send rate per viewer'"]
    for scenario, results in runs:
        series = []
        for r in results:
            for kind in ("fps", "rate"):
                path = os.path.join(out, "%s-%s.%s.dat" % (scenario.name, r["viewer"], kind))
                with open(path, "w") as f:
                    f.writelines("%s %s\n" % point for point in r.get(kind + "_series", []))
                axis = "x1y1" if kind == "fps" else "x1y2"
                label = "%s %s" % (r["viewer"], "fps" if kind == "fps" else "Mbit/s sent")
                series.append("'%s' using 1:2 axes %s with lines title '%s'" % (path, axis, label))
        if scenario.rate_bps:
            series.append("%g axes x1y2 with lines dashtype 2 title 'link Mbit/s'" % (scenario.rate_bps / 1e6))
        script += ["set title '%s: %s'" % (scenario.name, scenario.what.replace("'", "")),
                   "set xrange [0:%d]" % (seconds + 2), "set yrange [0:40]", "set y2range [0:*]",
                   "set ytics nomirror", "set y2tics", "set xlabel 's since answer'", "set ylabel 'frames/s'",
                   "set y2label 'Mbit/s'", "set key bottom right", "plot " + ", ".join(series)]
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script).encode(), check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", default=os.environ.get("NET_BED_PREFIX"), help="the bed's namespace prefix")
    parser.add_argument("--sidecar", default=os.path.join(ROOT, "build", "sidecar"))
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "bench", "net"))
    parser.add_argument("--seconds", type=float, default=35.0, help="how long each scenario watches")
    parser.add_argument("--scenarios", default=",".join(s.name for s in SCENARIOS))
    parser.add_argument("--service-cores", default="0,1")
    parser.add_argument("--encoder-cores", default="2,3")
    args = parser.parse_args()
    if not args.prefix:
        parser.error("run it through bed.sh, which builds the bed and names its prefix")
    args.sidecar = os.path.abspath(args.sidecar)
    os.makedirs(args.out, exist_ok=True)
    wanted = args.scenarios.split(",")
    chosen = [s for s in SCENARIOS if s.name in wanted]
    # SIGTERM from bed.sh (or anyone) unwinds through the finally below like Ctrl+C.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = tempfile.mkdtemp(prefix="net-bench-")
    bed = Bed(args, work)
    runs = []
    try:
        bed.make_clip()
        bed.start_servers()
        for scenario in chosen:
            results = bed.run(scenario)
            runs.append((scenario, results))
            print(table(scenario, results), flush=True)
    finally:
        bed.procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    plot(args.out, runs, args.seconds)
    summary = {"bench": "net", "seconds": args.seconds, "scenarios": [
        {"name": s.name, "what": s.what, "viewers": [{k: v for k, v in r.items() if not k.endswith("_series")}
                                                     for r in results]} for s, results in runs]}
    line = json.dumps(summary)
    with open(os.path.join(args.out, "net.json"), "w") as f:
        f.write(line + "\n")
    print("plot: %s" % os.path.join(args.out, "net.png"))
    print(line)
    return 1 if any(r.get("error") for _, results in runs for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
