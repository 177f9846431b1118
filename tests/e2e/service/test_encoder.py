"""Encoder control through the control API, with a recording fake encoder and the real ffmpeg."""

import glob
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Service, pid_alive, wait_until

FAKE_ENCODER = """#!/bin/sh
# Records its argument vector (NUL-separated, argv[0] first) and its pid, then idles.
printf '%s\\0' "$0" "$@" > "$FAKE_DIR/run-$(date +%s%N)-$$.args"
exec sleep 600
"""
# Records its argument vector the same way, then runs the real ffmpeg with it.
RECORDING_FFMPEG = """#!/bin/sh
printf '%s\\0' "$0" "$@" > "$FAKE_DIR/run-$(date +%s%N)-$$.args"
exec ffmpeg "$@"
"""
# Runs the real ffmpeg with the service's arguments, its last output (the audio) sent to
# CAPTURE_PORT instead of to the service.
AUDIO_CAPTURING_FFMPEG = """#!/bin/sh
last=$#
i=0
for a in "$@"; do
  shift
  i=$((i + 1))
  [ "$i" -eq "$last" ] && a="rtp://127.0.0.1:$CAPTURE_PORT?pkt_size=1200"
  set -- "$@" "$a"
done
exec ffmpeg "$@"
"""
# Speech-like audio: a voiced buzz with a gliding pitch, swelling at a syllable rate and never
# silent. libopus codes in-band FEC only for frames its voice activity detector finds active, and
# it takes a steady tone for background within half a second: a tone would carry none at all.
SPEECH_LIKE_VOICE = "sin({p})+0.6*sin(2*{p})+0.5*sin(3*{p})+0.3*sin(4*{p})+0.2*sin(6*{p})+0.1*sin(9*{p})".format(
    p="2*PI*(140*t-9.55*cos(PI*t))")
SPEECH_LIKE = "aevalsrc='0.2*(%s)*(0.15+0.85*pow(sin(2*PI*2.3*t)\\,2))':s=48000" % SPEECH_LIKE_VOICE
REMOTE_PROTOCOLS = ["-protocol_whitelist", "http,https,tcp,tls,crypto"]
LOCAL_PROTOCOLS = ["-protocol_whitelist", "file"]


def make_executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


class FakeEncoder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fake-encoder-")
        self.encoder = os.path.join(self.dir, "ffmpeg")
        make_executable(self.encoder, FAKE_ENCODER)
        self.env = {"FFMPEG_PATH": self.encoder, "FAKE_DIR": self.dir}

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def runs(self):
        """[(pid, argv)] of every fake encoder started so far, in start order."""
        found = []
        for path in glob.glob(os.path.join(self.dir, "run-*.args")):
            with open(path, "rb") as f:
                argv = f.read().split(b"\0")[:-1]
            started, pid = os.path.basename(path)[len("run-"):-len(".args")].split("-")
            found.append((int(pid), [a.decode() for a in argv], int(started)))
        found.sort(key=lambda r: r[2])
        return [(pid, argv) for pid, argv, _ in found]

    def wait_runs(self, n):
        self.assertTrue(wait_until(lambda: len(self.runs()) >= n), "encoder was not started %d times" % n)
        return self.runs()

    def test_argument_vectors_reach_the_encoder(self):
        media = os.path.join(self.dir, "clip with spaces.webm")
        with Service(env=self.env) as svc:
            svc.wait_ready()
            cases = [("https://example.invalid/live", 71, ["-reconnect", "1"], REMOTE_PROTOCOLS),
                     (media, 67, ["-stream_loop", "-1"], LOCAL_PROTOCOLS),  # missing file: no probe, the full vector
                     ("", 36, ["-re", "-f", "lavfi"], [])]
            for i, (source, count, head, protocols) in enumerate(cases):
                status, headers, body = svc.request("POST", "/source", json.dumps({"source": source}))
                self.assertEqual((status, body), (200, b'{"status":"ok"}\n'))
                pid, argv = self.wait_runs(i + 1)[i]
                self.assertEqual(argv[0], self.encoder)
                self.assertEqual(len(argv) - 1, count, argv)
                self.assertEqual(argv[1:1 + len(head)], head)
                if source:
                    self.assertEqual(argv[argv.index("-i") - 2:argv.index("-i") + 2], protocols + ["-i", source])
                self.assertEqual(argv[-1], "rtp://127.0.0.1:%d?pkt_size=1200"
                                 % (svc.audio_port if source else svc.video_port))
                svc.wait_line(r"^\[FFmpeg\] Starting: source=%s video=:%d audio=:%d$"
                              % (source.replace("+", r"\+").replace(".", r"\."), svc.video_port, svc.audio_port))

    def test_a_local_file_without_audio_gets_no_audio_output(self):
        media = os.path.join(self.dir, "silent.webm")
        open(media, "w").close()
        for probe_prints, expected in (("", 46), ("1\\n", 67)):
            with self.subTest(probe_prints=probe_prints):
                make_executable(os.path.join(self.dir, "ffprobe"), "#!/bin/sh\nprintf '%s'\n" % probe_prints)
                for f in glob.glob(os.path.join(self.dir, "run-*.args")):
                    os.remove(f)
                with Service(env=self.env) as svc:
                    svc.wait_ready()
                    svc.request("POST", "/source", json.dumps({"source": media}))
                    _, argv = self.wait_runs(1)[0]
                    self.assertEqual(len(argv) - 1, expected)
                    self.assertEqual("0:a:0?" in argv, expected == 67)

    def test_a_slow_audio_probe_holds_up_no_other_request(self):
        media = os.path.join(self.dir, "silent.webm")
        open(media, "w").close()
        probing, go = os.path.join(self.dir, "probing"), os.path.join(self.dir, "go")
        make_executable(os.path.join(self.dir, "ffprobe"),
                        '#!/bin/sh\ntouch "%s"\nwhile [ ! -e "%s" ]; do sleep 0.05; done\n' % (probing, go))
        with Service(env=self.env) as svc:
            svc.wait_ready()
            setting = threading.Thread(target=svc.request, args=("POST", "/source", json.dumps({"source": media})))
            setting.start()
            try:
                self.assertTrue(wait_until(lambda: os.path.exists(probing)))
                # The stats hold the peer map while they read the source: they answer now, with the
                # source from before this request.
                self.assertEqual(json.loads(svc.request("GET", "/stats")[2])["source"], "")
            finally:
                open(go, "w").close()
                setting.join()
            _, argv = self.wait_runs(1)[0]
            self.assertEqual(len(argv) - 1, 46)
            self.assertEqual(json.loads(svc.request("GET", "/stats")[2])["source"], media)

    def test_replace_and_stop_kill_the_encoder_and_keep_the_source(self):
        with Service(env=self.env) as svc:
            svc.wait_ready()
            svc.request("POST", "/source", '{"source":"a.webm"}')
            first_pid, _ = self.wait_runs(1)[0]
            svc.request("POST", "/source", '{"source":"b.webm"}')
            second_pid, _ = self.wait_runs(2)[1]
            self.assertTrue(wait_until(lambda: not pid_alive(first_pid)))
            svc.wait_line(r"^\[FFmpeg\] Exited: signal: killed$")
            self.assertTrue(pid_alive(second_pid))

            status, _, body = svc.request("POST", "/source/stop", "")
            self.assertEqual((status, body), (200, b'{"status":"ok"}\n'))
            self.assertTrue(wait_until(lambda: not pid_alive(second_pid)))
            self.assertTrue(wait_until(lambda: svc.count_lines(r"^\[FFmpeg\] Exited: signal: killed$") == 2))
            stats = json.loads(svc.request("GET", "/stats")[2])
            self.assertEqual(stats["source"], "b.webm")
            # A stop with nothing running changes nothing and logs nothing.
            before = len(svc.lines())
            self.assertEqual(svc.request("POST", "/source/stop")[0], 200)
            time.sleep(0.2)
            self.assertEqual(len(svc.lines()), before)

    def test_start_errors_and_exits_are_only_logged(self):
        with Service(env={"FFMPEG_PATH": os.path.join(self.dir, "missing")}) as svc:
            svc.wait_ready()
            self.assertEqual(svc.request("POST", "/source", '{"source":"x.webm"}')[0], 200)
            svc.wait_line(r"^\[FFmpeg\] Start error: .+")
            self.assertEqual(json.loads(svc.request("GET", "/stats")[2])["source"], "x.webm")
        quitter = os.path.join(self.dir, "quitter")
        make_executable(quitter, "#!/bin/sh\nexit 3\n")
        with Service(env={"FFMPEG_PATH": quitter}) as svc:
            svc.wait_ready()
            svc.request("POST", "/source", "{}")
            svc.wait_line(r"^\[FFmpeg\] Exited: exit status 3$")
            time.sleep(0.3)
            self.assertEqual(svc.count_lines(r"^\[FFmpeg\] Starting"), 1)  # never restarted

    def test_a_source_with_a_nul_byte_starts_no_encoder(self):
        with Service(env=self.env) as svc:
            svc.wait_ready()
            status, _, body = svc.request("POST", "/source", '{"source":"a.webm\\u0000b"}')
            self.assertEqual((status, body), (200, b'{"status":"ok"}\n'))
            svc.wait_line(r"^\[FFmpeg\] Start error: source contains a NUL byte$")
            self.assertEqual(json.loads(svc.request("GET", "/stats")[2])["source"], "a.webm\0b")
            # The next source starts the first encoder: none ran on the text cut at the NUL.
            svc.request("POST", "/source", '{"source":"c.webm"}')
            runs = self.wait_runs(1)
            self.assertEqual([argv[argv.index("-i") + 1] for _, argv in runs], ["c.webm"])

    @unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg is not installed")
    def test_a_source_with_another_protocol_starts_no_encoder_and_reaches_nothing(self):
        make_executable(self.encoder, RECORDING_FFMPEG)
        listener = socket.create_server(("127.0.0.1", 0))
        unix_path = os.path.join(self.dir, "service.sock")
        unix_listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        unix_listener.bind(unix_path)
        unix_listener.listen()
        port = listener.getsockname()[1]
        # Each as ffmpeg would read it: the run of letters, digits and "+-." before a colon names
        # its protocol.
        refused = [("gopher://127.0.0.1:%d/_SET%%20k%%20v%%0D%%0AQUIT%%0D%%0A" % port, "gopher"),
                   ("tcp://127.0.0.1:%d" % port, "tcp"),
                   ("ftp://127.0.0.1:%d/clip.webm" % port, "ftp"),
                   ("rtmp://127.0.0.1:%d/live/x" % port, "rtmp"),
                   ("unix:" + unix_path, "unix"),
                   ("subfile,,start,0,end,0,,:tcp://127.0.0.1:%d" % port, "subfile"),
                   ("HTTP://127.0.0.1:%d/clip.webm" % port, "HTTP"),
                   ("127.0.0.1:%d" % port, "127.0.0.1")]
        try:
            with Service(env=self.env) as svc:
                svc.wait_ready()
                svc.request("POST", "/source", '{"source":"a.webm"}')
                running, _ = self.wait_runs(1)[0]
                for i, (source, protocol) in enumerate(refused):
                    with self.subTest(source=source):
                        status, _, body = svc.request("POST", "/source", json.dumps({"source": source}))
                        self.assertEqual((status, body), (200, b'{"status":"ok"}\n'))
                        svc.wait_line(r'^\[FFmpeg\] Start error: unsupported source scheme "%s": '
                                      % re.escape(protocol))
                        self.assertEqual(json.loads(svc.request("GET", "/stats")[2])["source"], source)
                        # As for any start error, the encoder before it was stopped.
                        self.assertTrue(wait_until(lambda: not pid_alive(running)))
                self.assertEqual(svc.count_lines(r"^\[FFmpeg\] Start error: "), len(refused))
                self.assertEqual(len(self.runs()), 1)
                for sock in (listener, unix_listener):
                    sock.setblocking(False)
                    with self.assertRaises(BlockingIOError):
                        sock.accept()
                    sock.setblocking(True)

                # The same listener sees an http source, which ffmpeg may open over TCP only.
                listener.settimeout(10)
                svc.request("POST", "/source", json.dumps({"source": "http://127.0.0.1:%d/clip.webm" % port}))
                conn, _ = listener.accept()
                with conn:
                    conn.settimeout(10)
                    self.assertTrue(conn.recv(4096).startswith(b"GET /clip.webm HTTP/1.1\r\n"))
                _, argv = self.wait_runs(2)[1]
                self.assertEqual(argv[argv.index("-i") - 2:argv.index("-i")], REMOTE_PROTOCOLS)

                # A path with a colon after its first slash stays a file.
                local = os.path.join(self.dir, "a:b.webm")
                svc.request("POST", "/source", json.dumps({"source": local}))
                _, argv = self.wait_runs(3)[2]
                self.assertEqual(argv[argv.index("-i") - 2:argv.index("-i") + 2], LOCAL_PROTOCOLS + ["-i", local])
                self.assertTrue(wait_until(lambda: any("%s: No such file or directory" % local in l
                                                       for l in svc.raw_lines)))
        finally:
            listener.close()
            unix_listener.close()

    def test_a_source_over_8_kib_is_refused_and_changes_nothing(self):
        with Service(env=self.env) as svc:
            svc.wait_ready()
            svc.request("POST", "/source", '{"source":"a.webm"}')
            running, _ = self.wait_runs(1)[0]
            before = len(svc.lines())
            status, _, body = svc.request("POST", "/source", json.dumps({"source": "x" * 8193}))
            self.assertEqual((status, body), (400, b"source too long: 8193 bytes (at most 8192)\n"))
            # Bytes count, not characters: 2731 three-byte characters are 8193 bytes.
            status, _, body = svc.request("POST", "/source", json.dumps({"source": "\u20ac" * 2731}))
            self.assertEqual((status, body), (400, b"source too long: 8193 bytes (at most 8192)\n"))
            self.assertTrue(pid_alive(running))
            self.assertEqual(json.loads(svc.request("GET", "/stats")[2])["source"], "a.webm")
            self.assertEqual(svc.lines()[before:], [])
            status, _, _ = svc.request("POST", "/source", json.dumps({"source": "x" * 8192}))
            self.assertEqual(status, 200)
            _, argv = self.wait_runs(2)[1]
            self.assertEqual(argv[argv.index("-i") + 1], "x" * 8192)

    def test_shutdown_kills_the_encoder(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                for f in glob.glob(os.path.join(self.dir, "run-*.args")):
                    os.remove(f)
                with Service(env=self.env) as svc:
                    svc.wait_ready()
                    svc.request("POST", "/source", '{"source":""}')
                    pid, _ = self.wait_runs(1)[0]
                    svc.signal(sig)
                    self.assertEqual(svc.wait_exit(), 0)
                    self.assertIn("Shutting down...", svc.lines())
                    self.assertTrue(wait_until(lambda: not pid_alive(pid)))


@unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg is not installed")
class RealEncoder(unittest.TestCase):
    def test_black_test_picture_is_ingested_as_video(self):
        with Service() as svc:
            svc.wait_ready()
            svc.request("POST", "/source", "{}")
            for n in (1, 2, 3):
                svc.wait_line(r"^\[VIDEO\] #%d ts=\d+ \(\d+\.\d{3}s\) marker=(true|false)$" % n, timeout=15)
            self.assertEqual(svc.count_lines(r"^\[AUDIO\]"), 0)

    def test_a_file_with_audio_is_ingested_on_both_streams(self):
        tmp = tempfile.mkdtemp(prefix="clip-")
        try:
            clip = os.path.join(tmp, "clip.webm")
            subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=30", "-f", "lavfi",
                            "-i", "sine=f=440:sample_rate=48000", "-t", "3", "-c:v", "libvpx", "-c:a", "libopus",
                            clip], check=True, timeout=60)
            with Service(env={"VIDEO_WIDTH": "320", "VIDEO_HEIGHT": "180"}) as svc:
                svc.wait_ready()
                svc.request("POST", "/source", json.dumps({"source": clip}))
                for n in (1, 2, 3):
                    svc.wait_line(r"^\[VIDEO\] #%d ts=" % n, timeout=15)
                    m = svc.wait_line(r"^\[AUDIO\] #%d ts=(\d+) \((\d+\.\d{3})s\)$" % n, timeout=15)
                    self.assertEqual(m.group(2), "%.3f" % (int(m.group(1)) / 48000.0))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_the_audio_carries_in_band_fec(self):
        """Opus codes FEC only in its SILK and hybrid modes, as LBRR frames: an argument that
        leaves libopus in CELT-only mode, or FEC off, sends none, and viewers conceal every loss."""
        tmp = tempfile.mkdtemp(prefix="fec-")
        capture = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            capture.bind(("127.0.0.1", 0))
            capture.settimeout(15)
            clip = os.path.join(tmp, "speech.webm")
            subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=160x90:r=30", "-f", "lavfi",
                            "-i", SPEECH_LIKE, "-t", "5", "-c:v", "libvpx", "-c:a", "libopus", clip],
                           check=True, timeout=60, stdin=subprocess.DEVNULL)
            encoder = os.path.join(tmp, "ffmpeg")
            make_executable(encoder, AUDIO_CAPTURING_FFMPEG)
            env = {"FFMPEG_PATH": encoder, "CAPTURE_PORT": str(capture.getsockname()[1]),
                   "VIDEO_WIDTH": "160", "VIDEO_HEIGHT": "90"}
            with Service(env=env) as svc:
                svc.wait_ready()
                svc.request("POST", "/source", json.dumps({"source": clip}))
                # Three seconds, within the clip's first play.
                payloads = [opus_payload(capture.recv(2048)) for _ in range(150)]
        finally:
            capture.close()
            shutil.rmtree(tmp, ignore_errors=True)
        celt_only = sum(1 for p in payloads if p[0] >> 3 >= 16)
        self.assertEqual(celt_only, 0,
                         "%d of %d packets are CELT-only, which carries no FEC" % (celt_only, len(payloads)))
        # In a SILK or hybrid frame of 20 ms the mid channel's voice activity and LBRR flags are
        # its first two bits, each coded with probability one half.
        with_fec = sum(1 for p in payloads if p[0] & 3 == 0 and p[1] & 0x40)
        self.assertGreater(with_fec, len(payloads) * 0.4, "%d of %d packets carry FEC" % (with_fec, len(payloads)))


def opus_payload(datagram):
    """The Opus packet in an RTP datagram of the encoder's: payload type 111, no padding."""
    assert datagram[1] & 0x7F == 111, datagram[:2]
    start = 12 + 4 * (datagram[0] & 0x0F)
    if datagram[0] & 0x10:
        start += 4 + 4 * int.from_bytes(datagram[start + 2:start + 4], "big")
    return datagram[start:]


if __name__ == "__main__":
    unittest.main()
