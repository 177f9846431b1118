"""GET /metrics scraped by a real Prometheus, and GET /peers against a real aiortc viewer."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from harness import Coturn, Service, end_process, free_port, make_clip, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
VIEWER_PY = os.path.join(HERE, "aiortc_viewer.py")
TOKEN = "scrape-token"


def setUpModule():
    global TMP, CLIP, STUN
    TMP = tempfile.mkdtemp(prefix="metrics-")
    CLIP = make_clip(TMP, seconds=6, size="320x180")
    STUN = Coturn()


def tearDownModule():
    STUN.stop()
    shutil.rmtree(TMP, ignore_errors=True)


def start_service(extra_env=None):
    env = {"STUN_SERVERS": STUN.url, "VIDEO_WIDTH": "320", "VIDEO_HEIGHT": "180"}
    env.update(extra_env or {})
    svc = Service(env=env).wait_ready()
    return svc


class Prometheus:
    """Debian's prometheus on a free loopback port, scraping one target every second."""

    def __init__(self, target_port, token):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="prometheus-", dir=TMP)
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: sidecar\n"
                    "    authorization:\n      credentials: %s\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % (token, target_port))
        self.proc = subprocess.Popen(
            ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def query(self, expression):
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (self.port, urllib.parse.urlencode({"query": expression}))
        try:
            with urllib.request.urlopen(url, timeout=2) as reply:
                body = json.loads(reply.read())
        except OSError:
            return []
        return [(r["metric"], float(r["value"][1])) for r in body["data"]["result"]]

    def stop(self):
        end_process(self.proc)


class PrometheusScrape(unittest.TestCase):
    def test_prometheus_reads_the_series_back(self):
        svc = start_service({"SIDECAR_API_TOKEN": TOKEN, "SIDECAR_METRICS_PER_PEER": "1"})
        auth = {"Authorization": "Bearer " + TOKEN}
        prometheus = Prometheus(svc.port, TOKEN)
        try:
            # An id that needs escaping in a label value; the peer never answers and stays "new".
            odd_id = 'a"b\\c\nd'
            status, _, _ = svc.request("POST", "/peer/create", json.dumps({"id": odd_id}), auth)
            self.assertEqual(status, 200)
            svc.request("POST", "/source", json.dumps({"source": CLIP}), auth)
            svc.wait_line(r"^\[VIDEO\] #3 ", timeout=20)

            def value(expression):
                result = prometheus.query(expression)
                return result[0][1] if result else None

            self.assertTrue(wait_until(lambda: (value('sidecar_ingest_packets_total{stream="video"}') or 0) > 10,
                                       timeout=30, interval=0.5), prometheus.query("up"))
            self.assertGreater(value('sidecar_ingest_bytes_total{stream="audio"}'), 0)
            self.assertEqual(value('sidecar_encoder_starts_total{outcome="success"}'), 1)
            self.assertEqual(value('sidecar_ingest_dropped_datagrams_total{stream="video",cause="not_rtp"}'), 0)
            self.assertEqual(value('sidecar_peers{state="new"}'), 1)
            self.assertEqual(value('sidecar_peers{state="connected"}'), 0)
            # The histogram's +Inf bucket is its count, and the packets fanned out are counted there.
            self.assertEqual(value('sidecar_fanout_duration_seconds_bucket{le="+Inf"}'),
                             value("sidecar_fanout_duration_seconds_count"))
            self.assertGreater(value("sidecar_fanout_duration_seconds_count"), 10)
            peers = prometheus.query("sidecar_peer_sent_packets_total")
            self.assertEqual([m["peer"] for m, _ in peers], [odd_id])
            # The service ending its encoder is no failure of the encoder.
            svc.request("POST", "/source/stop", None, auth)
            self.assertTrue(wait_until(lambda: value('sidecar_encoder_exits_total{outcome="stopped"}') == 1,
                                       timeout=10, interval=0.5))
            self.assertEqual(value('sidecar_encoder_exits_total{outcome="failure"}'), 0)
            # Without the token the scrape is refused, like every other route.
            self.assertEqual(svc.request("GET", "/metrics")[0], 401)
        finally:
            prometheus.stop()
            svc.stop()

    def test_route_rules_and_per_peer_series_off_by_default(self):
        svc = start_service()
        try:
            svc.request("POST", "/peer/create", json.dumps({"id": "quiet"}))
            status, headers, body = svc.request("GET", "/metrics")
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
            self.assertIn('sidecar_peers{state="new"} 1\n', body.decode())
            self.assertNotIn("sidecar_peer_", body.decode())
            for path in ("/metrics", "/peers"):
                status, headers, _ = svc.request("POST", path)
                self.assertEqual((status, headers["allow"]), (405, "GET, HEAD"))
                self.assertEqual(svc.request("GET", path + "/")[0], 404)
        finally:
            svc.stop()


class ViewerQuality(unittest.TestCase):
    def test_peers_reports_rtt_and_then_the_loss_the_viewer_saw(self):
        svc = start_service()
        api = "http://127.0.0.1:%d" % svc.port
        svc.request("POST", "/source", json.dumps({"source": CLIP}))
        svc.wait_line(r"^\[VIDEO\] #3 ", timeout=20)
        result = os.path.join(TMP, "lossy.json")
        drop_flag = os.path.join(TMP, "drop")
        viewer = subprocess.Popen(["/usr/bin/python3", VIEWER_PY, api, "lossy", "60", result],
                                  stdin=subprocess.DEVNULL, env=dict(os.environ, VIEWER_DROP_WHILE=drop_flag))
        try:
            def video():
                peers = json.loads(svc.request("GET", "/peers")[2])
                return peers[0] if peers and "video" in peers[0]["streams"] else None

            def reported_rtt():
                peer = video()
                return peer and peer["streams"]["video"]["roundTripTime"] is not None and peer["sendBitrate"] > 0

            self.assertTrue(wait_until(reported_rtt, timeout=20, interval=0.5), video())
            peer = video()
            self.assertEqual((peer["id"], peer["iceState"], peer["active"]), ("lossy", "connected", True))
            self.assertEqual(peer["selectedCandidatePair"]["remote"]["address"], "127.0.0.1")
            self.assertEqual(peer["selectedCandidatePair"]["local"]["type"], "host")
            self.assertTrue(peer["srtpProfile"].startswith("SRTP_"), peer)
            self.assertGreater(peer["packetsSent"], 0)
            for kind in ("video", "audio"):
                stream = peer["streams"][kind]
                self.assertEqual((stream["cumulativeLost"], stream["fractionLost"]), (0, 0), stream)
            self.assertLess(peer["streams"]["video"]["roundTripTime"], 0.05, peer)

            # Now the viewer drops every third packet, its NACKs' answers included, so some loss
            # outlives the repairs long enough for a receiver report to count it.
            open(drop_flag, "w").close()
            self.assertTrue(wait_until(lambda: video()["streams"]["video"]["cumulativeLost"] > 0,
                                       timeout=20, interval=0.5), video())
            peer = video()
            self.assertGreater(peer["nackedPackets"], 0, peer)
            self.assertGreater(peer["retransmittedPackets"], 0, peer)
        finally:
            viewer.kill()
            viewer.wait()
            svc.stop()


if __name__ == "__main__":
    unittest.main()
