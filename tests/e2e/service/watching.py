"""A Chromium viewer that keeps reporting its video counts, and the clips a source switch goes through."""
import json
import os
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from harness import end_process, guarded, make_clip

HERE = os.path.dirname(os.path.abspath(__file__))
WATCH_JS = os.path.join(HERE, "chromium_watch.js")
NODE_MODULES = os.path.join(HERE, "..", "node_modules")
NEW_VIDEO_ENCODER = r"^\[RTP\] Video sender 127\.0\.0\.1:\d+ is the new encoder$"
NEW_AUDIO_ENCODER = r"^\[RTP\] Audio sender 127\.0\.0\.1:\d+ is the new encoder$"


def make_switch_clips(directory):
    """Three short clips (the encoder loops them) that differ in size, frame rate and audio; "" is the
    black picture."""
    shapes = {"wide": ("320x240", 30, 440), "silent": ("240x180", 15, None), "small": ("160x120", 25, 660)}
    with ThreadPoolExecutor(len(shapes)) as pool:
        made = {name: pool.submit(make_clip, directory, seconds=3, size=size, rate=rate, tone=tone,
                                  name=name + ".webm") for name, (size, rate, tone) in shapes.items()}
        clips = {name: future.result() for name, future in made.items()}
    return dict(clips, black="")


class ChromiumWatcher:
    """Headless Chromium watching one peer; every sample is kept with the time.monotonic() it arrived."""

    def __init__(self, api, peer_id):
        self.samples = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(guarded(["node", WATCH_JS, api, peer_id], True), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, env=dict(os.environ, NODE_PATH=NODE_MODULES))
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            sample = json.loads(raw)
            with self._cond:
                self.samples.append((time.monotonic(), sample))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, accept, timeout):
        """The first (arrival, sample) for which accept(arrival, sample) holds, or None after `timeout`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            seen = 0
            while True:
                for arrival, sample in self.samples[seen:]:
                    if accept(arrival, sample):
                        return arrival, sample
                seen = len(self.samples)
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    return None
                self._cond.wait(min(left, 0.2))

    def latest_by(self, moment):
        """The last sample that had arrived by `moment`."""
        with self._cond:
            before = [sample for arrival, sample in self.samples if arrival <= moment]
        return before[-1] if before else None

    def seconds_to_frames_after(self, moment, timeout):
        """Seconds from `moment` until framesDecoded grew past its value then, or None within `timeout`."""
        base = self.latest_by(moment)["framesDecoded"]
        grown = self.wait_for(lambda arrival, s: arrival > moment and s["framesDecoded"] > base, timeout)
        return None if grown is None else grown[0] - moment

    def stop(self):
        end_process(self.proc, timeout=20)
        self._reader.join(timeout=5)
        self.proc.stdout.close()
