"""An aiortc player that watches through the sidecar's WHEP endpoint, as a standard player would.

Usage: whep_player.py <endpoint URL> <seconds> <result file> [offer-only | vanish]
It POSTs its recvonly offer (all candidates gathered first) and applies the 201's answer, then
counts decoded frames until the deadline or SIGTERM and DELETEs its session. Prints one JSON line
with the reply's status and session URL as soon as it has them. With "offer-only" it prints its
offer as JSON and ends; with "vanish" it leaves without a DELETE once video frames come, like a
player whose machine died. SIDECAR_WHEP_TOKEN, when set, is sent as the bearer token.
"""
import asyncio
import json
import os
import signal
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

import aioice.ice

# aioice never gathers loopback; a loopback-only player keeps every packet on this machine.
aioice.ice.get_host_addresses = lambda *args, **kwargs: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import MediaStreamError  # noqa: E402


def request(method, url, body=None, content_type=None):
    headers = {}
    if content_type:
        headers["Content-Type"] = content_type
    token = os.environ.get("SIDECAR_WHEP_TOKEN")
    if token:
        headers["Authorization"] = "Bearer " + token
    req = urllib.request.Request(url, data=body.encode() if body is not None else None, method=method,
                                 headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=30) as reply:
            return reply.status, dict(reply.headers), reply.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read().decode()


async def count_frames(track, counts):
    try:
        while True:
            await track.recv()
            counts[track.kind] += 1
    except MediaStreamError:
        pass


async def recvonly_offer(pc):
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    return pc.localDescription.sdp


async def main(endpoint, seconds, result_path, mode):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    counts = {"video": 0, "audio": 0}
    tasks = []
    pc.on("track", lambda track: tasks.append(asyncio.ensure_future(count_frames(track, counts))))
    try:
        offer = await recvonly_offer(pc)
        if mode == "offer-only":
            print(json.dumps({"offer": offer}), flush=True)
            return
        posted_at = time.monotonic()
        status, headers, answer = request("POST", endpoint, offer, "application/sdp")
        session = urllib.parse.urljoin(endpoint, headers.get("Location", ""))
        print(json.dumps({"status": status, "session": session}), flush=True)
        if status != 201:
            return
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        loop = asyncio.get_running_loop()
        stop = asyncio.Event()
        loop.add_signal_handler(signal.SIGTERM, stop.set)
        deadline = loop.time() + seconds
        first_frame = None
        while loop.time() < deadline and not stop.is_set():
            await asyncio.sleep(0.05)
            if first_frame is None and counts["video"] > 0:
                first_frame = time.monotonic() - posted_at
            if mode == "vanish" and counts["video"] > 5:
                os._exit(0)
        deleted = request("DELETE", session)[0]
        with open(result_path, "w") as f:
            json.dump({"frames": counts, "first_frame_seconds": first_frame, "deleted": deleted}, f)
    finally:
        for t in tasks:
            t.cancel()
        await pc.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else ""))
