#!/usr/bin/python3
"""Stands in for ffmpeg when FFMPEG_PATH names it; FAKE_ENCODER_MODE picks the misbehaviour.

  quit     exits at once with status 7
  garbage  sends FAKE_ENCODER_COUNT random datagrams (0 to 1500 bytes) to every rtp:// URL
  flood    sends RTP packets as fast as it can for FAKE_ENCODER_SECONDS to every rtp:// URL
  paced    sends PACED_RATE RTP packets a second to every rtp:// URL until killed, with sequence
           numbers from N when the source text (after "-i") holds "seq=N", else from 0; the report
           (written at once) holds the port it sends from
  ending   like paced, for FAKE_ENCODER_SECONDS, then exits with status 0 like an encoder at the
           end of a file
  relay    binds one loopback UDP port per rtp:// URL and passes every datagram that arrives there
           on to that URL from its own socket, so a test's datagrams reach ingest as the encoder's;
           the report (written at once) maps each destination port to its relay port
  fds      sends nothing; the report holds the descriptors it was started with (number: target)

The destinations are the rtp:// URLs of the argument vector, as the service builds it. When
FAKE_ENCODER_REPORT is set, the argument vector (hex of its bytes) and the datagram count per
port are written there as JSON at the end.
Afterwards the process idles until it is killed, like an encoder at the end of its input.
"""
import json
import os
import random
import select
import socket
import struct
import sys
import time

# Ingest ends a stream's loop on a datagram over 1500 bytes; garbage stays within it.
MAX_DATAGRAM = 1500
# A VP8-sized RTP packet: 12-byte header and a payload no sending chain refuses (at most 1460).
FLOOD_PAYLOAD = 1000


def destinations(argv):
    ports = []
    for arg in argv:
        if arg.startswith("rtp://127.0.0.1:"):
            ports.append(int(arg.rsplit(":", 1)[1].split("?", 1)[0]))
    return ports


def send_garbage(sock, ports, count):
    sent = {port: 0 for port in ports}
    rng = random.Random(int(os.environ.get("FAKE_ENCODER_SEED", "1")))
    for _ in range(count):
        for port in ports:
            sock.sendto(rng.randbytes(rng.randint(0, MAX_DATAGRAM)), ("127.0.0.1", port))
            sent[port] += 1
    return sent


def send_flood(sock, ports, seconds):
    sent = {port: 0 for port in ports}
    packet = bytearray(12 + FLOOD_PAYLOAD)
    seq = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for _ in range(256):
            seq = (seq + 1) & 0xFFFF
            # V=2, PT=96, marker clear; timestamp advances per packet so no two are alike.
            struct.pack_into("!BBHII", packet, 0, 0x80, 96, seq, seq * 90, 11111111)
            for port in ports:
                try:
                    sock.sendto(packet, ("127.0.0.1", port))
                    sent[port] += 1
                except OSError:
                    pass  # a full send buffer: drop, like a congested encoder
    return sent


# Paced packets a second per stream: about a 30 fps picture's worth.
PACED_RATE = 100


def start_sequence(argv):
    source = argv[argv.index("-i") + 1] if "-i" in argv else ""
    return int(source.split("seq=", 1)[1]) if "seq=" in source else 0


def send_paced(sock, ports, first_seq, seconds=float("inf")):
    packet = bytearray(12 + FLOOD_PAYLOAD)
    started = time.monotonic()
    for n in range(int(min(seconds * PACED_RATE, 1 << 62))):
        seq = (first_seq + n) & 0xFFFF
        struct.pack_into("!BBHII", packet, 0, 0x80, 96, seq, n * 900, 11111111)
        for port in ports:
            sock.sendto(packet, ("127.0.0.1", port))
        time.sleep(max(0.0, started + (n + 1) / PACED_RATE - time.monotonic()))


def relay(sock, ports, report):
    inlets = {}
    for port in ports:
        inlet = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        inlet.bind(("127.0.0.1", 0))
        inlets[inlet] = port
    write_report(report, {"relay": {str(port): inlet.getsockname()[1] for inlet, port in inlets.items()}})
    while True:
        for inlet in select.select(list(inlets), [], [])[0]:
            # Larger than any datagram ingest accepts, so oversized ones pass whole.
            sock.sendto(inlet.recv(65535), ("127.0.0.1", inlets[inlet]))


def write_report(report, fields):
    if report:
        with open(report + ".tmp", "w") as f:
            json.dump(dict({"pid": os.getpid(), "argv": [os.fsencode(a).hex() for a in sys.argv]}, **fields), f)
        os.rename(report + ".tmp", report)


def inherited_descriptors():
    """{fd: target} of this process, read before it opens anything of its own."""
    listing = "/proc/self/fd"
    found = {}
    for name in os.listdir(listing):
        try:
            target = os.readlink(os.path.join(listing, name))
        except FileNotFoundError:
            continue  # the listing's own directory descriptor, closed by now
        found[name] = target
    return found


def main():
    mode = os.environ.get("FAKE_ENCODER_MODE", "quit")
    if mode == "quit":
        sys.exit(7)
    if mode == "fds":
        write_report(os.environ.get("FAKE_ENCODER_REPORT"), {"fds": inherited_descriptors()})
        time.sleep(600)
    ports = destinations(sys.argv[1:])
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        if mode == "garbage":
            sent = send_garbage(sock, ports, int(os.environ.get("FAKE_ENCODER_COUNT", "5000")))
        elif mode in ("paced", "ending"):
            sock.bind(("127.0.0.1", 0))
            write_report(os.environ.get("FAKE_ENCODER_REPORT"), {"port": sock.getsockname()[1]})
            seconds = float(os.environ.get("FAKE_ENCODER_SECONDS", "1")) if mode == "ending" else float("inf")
            send_paced(sock, ports, start_sequence(sys.argv[1:]), seconds)
            sys.exit(0)
        elif mode == "relay":
            relay(sock, ports, os.environ.get("FAKE_ENCODER_REPORT"))
        elif mode == "flood":
            sent = send_flood(sock, ports, float(os.environ.get("FAKE_ENCODER_SECONDS", "4")))
        else:
            sys.exit("unknown FAKE_ENCODER_MODE %r" % mode)
    write_report(os.environ.get("FAKE_ENCODER_REPORT"), {"sent": {str(p): n for p, n in sent.items()}})
    time.sleep(600)


if __name__ == "__main__":
    main()
