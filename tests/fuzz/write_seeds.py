#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/.

Run with Debian's /usr/bin/python3 (pylibsrtp, which comes with python3-aiortc, protects the
SRTP and SRTCP seeds, so they start from packets a real peer would send). The SDP seeds are the
unit tests' captured answers. Re-running rewrites the same files.
"""
import os
import pathlib
import shutil
import struct

import pylibsrtp

HERE = pathlib.Path(__file__).resolve().parent
SDP_FIXTURES = HERE.parent / "unit" / "rtc" / "sdp" / "fixtures"


def write(target, name, data):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (folder / name).write_bytes(data)


def rtp(seq=1, ts=1000, ssrc=0x11223344, pt=96, marker=False, csrc=(), ext=None, payload=b"\x90\x80" + b"p" * 20,
        padding=0):
    b0 = 0x80 | (0x20 if padding else 0) | (0x10 if ext else 0) | len(csrc)
    out = struct.pack("!BBHII", b0, (0x80 if marker else 0) | pt, seq, ts, ssrc)
    out += b"".join(struct.pack("!I", c) for c in csrc)
    if ext:
        profile, data = ext
        data += b"\0" * (-len(data) % 4)
        out += struct.pack("!HH", profile, len(data) // 4) + data
    out += payload
    if padding:
        out += b"\0" * (padding - 1) + bytes([padding])
    return out


def rtp_seeds():
    write("rtp_packet", "vp8", rtp())
    write("rtp_packet", "opus_marker", rtp(pt=111, marker=True, payload=b"\xfc" + b"o" * 40))
    write("rtp_packet", "csrc", rtp(csrc=(1, 2, 3)))
    # RFC 8285 one-byte elements: abs-send-time (id 3, 3 bytes), padding, transport-cc (id 5, 2 bytes).
    write("rtp_packet", "one_byte_ext", rtp(ext=(0xBEDE, b"\x32\x01\x02\x03\x00\x51\x00\x07")))
    write("rtp_packet", "one_byte_ext_id15", rtp(ext=(0xBEDE, b"\x10\xaa\xf0\x77")))
    write("rtp_packet", "two_byte_ext", rtp(ext=(0x1000, b"\x01\x03abc\x00\x02\x00")))
    write("rtp_packet", "opaque_ext", rtp(ext=(0x1234, b"\xde\xad\xbe\xef")))
    write("rtp_packet", "padding", rtp(padding=4))


def rtcp(pt, count, body, padding=0):
    body += b"\0" * (-len(body) % 4)
    if padding:
        body += b"\0" * (padding - 1) + bytes([padding])
    return struct.pack("!BBH", 0x80 | (0x20 if padding else 0) | count, pt, len(body) // 4) + body


def report_block(ssrc=0x55667788):
    return struct.pack("!IIIIII", ssrc, 0x05000010, 1234, 20, 0x11112222, 300)


def sdes_cname(ssrc, cname):
    chunk = struct.pack("!I", ssrc) + bytes([1, len(cname)]) + cname
    chunk += b"\0" * (4 - len(chunk) % 4)
    return rtcp(202, 1, chunk)


def rtcp_seeds():
    sr = rtcp(200, 1, struct.pack("!IIIIII", 0x11223344, 0xE0000000, 0x80000000, 9000, 10, 1000) + report_block())
    rr = rtcp(201, 1, struct.pack("!I", 0x99) + report_block())
    write("rtcp_compound", "sr_sdes", sr + sdes_cname(0x11223344, b"sidecar"))
    write("rtcp_compound", "rr_sdes", rr + sdes_cname(0x99, b"{viewer-cname}"))
    nack = rtcp(205, 1, struct.pack("!IIHH", 0x99, 0x11223344, 100, 0x8001))
    write("rtcp_compound", "rr_nack", rr + nack)
    pli = rtcp(206, 1, struct.pack("!II", 0x99, 0x11223344))
    write("rtcp_compound", "pli_reduced_size", pli)
    # Transport-wide feedback: base 1, 3 packets, one run-length chunk of small deltas.
    twcc_body = struct.pack("!IIHH", 0x99, 0x11223344, 1, 3) + bytes([0, 0, 5, 0]) + struct.pack("!H", 0x2003)
    twcc_body += bytes([4, 8, 12])
    write("rtcp_compound", "rr_twcc", rr + rtcp(205, 15, twcc_body))
    # Status vector chunk with two-bit symbols: received small, not received, large delta.
    twcc_vector = struct.pack("!IIHH", 0x99, 0x11223344, 65534, 3) + bytes([0, 0, 6, 1]) + struct.pack("!H", 0xE400 | 0x0200)
    twcc_vector += bytes([4]) + struct.pack("!h", -40)
    write("rtcp_compound", "twcc_vector", rtcp(205, 15, twcc_vector))
    write("rtcp_compound", "padded_rr", rtcp(201, 0, struct.pack("!I", 0x99), padding=4))


# RFC 5769 test vectors.
STUN_REQUEST = bytes.fromhex(
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74002400046e0001ff"
    "80290008932ff9b151263b36000600096576746a3a68367659202020000800149aeaa70cbfd8cb56781ef2b5b2d3f2"
    "49c1b571a280280004e57a3bcf")
STUN_IPV4_RESPONSE = bytes.fromhex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000080001a147e112a6"
    "43000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96")
STUN_IPV6_RESPONSE = bytes.fromhex(
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000140002a1470113a9"
    "faa5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c")
STUN_PASSWORD = b"VOkJxbRl1RmTxUk/WvJxBt"


def stun_attr(kind, value):
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)


def stun_seeds():
    plain = lambda key, msg: bytes([0, len(key)]) + key + msg
    write("stun_message", "rfc5769_request", plain(STUN_PASSWORD, STUN_REQUEST))
    write("stun_message", "rfc5769_ipv4_response", plain(STUN_PASSWORD, STUN_IPV4_RESPONSE))
    write("stun_message", "rfc5769_ipv6_response", plain(STUN_PASSWORD, STUN_IPV6_RESPONSE))
    tid = bytes(range(1, 13))
    # Sealed mode (bit 0) with FINGERPRINT (bit 1): type and id, then the attributes of an ICE check.
    check = (stun_attr(0x0006, b"abcd:wxyz") + stun_attr(0x0024, struct.pack("!I", 0x6E7F00FF)) +
             stun_attr(0x802A, struct.pack("!Q", 0x0102030405060708)) + stun_attr(0x0025, b""))
    write("stun_message", "sealed_binding_request", bytes([3, 8]) + b"password" + b"\x00\x01" + tid + check)
    mapped = stun_attr(0x0020, struct.pack("!BBH", 0, 1, 0x2112 ^ 50000) + bytes([127 ^ 0x21, 0 ^ 0x12, 0 ^ 0xA4, 1 ^ 0x42]))
    write("stun_message", "sealed_success_response", bytes([3, 8]) + b"password" + b"\x01\x01" + tid + mapped)
    error = stun_attr(0x0009, b"\0\0\x04\x57Role Conflict")
    write("stun_message", "sealed_error_response", bytes([1, 4]) + b"pass" + b"\x01\x11" + tid + error)
    write("stun_message", "bare_indication", plain(b"", struct.pack("!HHI", 0x0011, 0, 0x2112A442) + tid))


def candidate_seeds():
    lines = {
        "host_udp": "candidate:842163049 1 udp 2122260223 192.168.1.20 54321 typ host generation 0 network-id 1",
        "srflx": "candidate:1467250027 1 udp 1686052607 203.0.113.7 61000 typ srflx raddr 192.168.1.20 rport 54321",
        "relay": "a=candidate:3 1 UDP 16777215 198.51.100.1 3478 typ relay raddr 203.0.113.7 rport 61000",
        "tcp": "candidate:4 1 tcp 1518280447 192.168.1.20 9 typ host tcptype active",
        "mdns": "candidate:5 1 udp 2113937151 1f2e3d4c-aaaa-bbbb-cccc-0123456789ab.local 50000 typ host",
        "ipv6": "candidate:6 1 udp 2122262783 2001:db8::1 50001 typ host ufrag abcd",
        "prflx": "7 2 udp 1845501695 10.0.0.2 40000 typ prflx",
    }
    for name, line in lines.items():
        write("ice_candidate", name, line)


def url_seeds():
    urls = ["stun:127.0.0.1:3478", "stun:[::1]", "stuns:stun.example.org:5349", "turn:10.0.0.1?transport=tcp",
            "turns:turn.example.org:443?transport=tcp", "turn:[2001:db8::1]:3478?transport=udp", "stun:host.local"]
    for i, url in enumerate(urls):
        write("ice_url", f"url{i}", url)


def dns_name(name):
    return b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"


def mdns_seeds():
    name = "1f2e3d4c-aaaa-bbbb-cccc-0123456789ab.local"
    prefix = bytes([len(name)]) + name.encode()
    header = struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 0)
    a_record = dns_name(name) + struct.pack("!HHIH", 1, 0x8001, 120, 4) + bytes([192, 168, 1, 20])
    write("mdns_answer", "a_record", prefix + header + a_record)
    aaaa = dns_name(name) + struct.pack("!HHIH", 28, 0x8001, 120, 16) + bytes.fromhex("fe800000000000000000000000000001")
    write("mdns_answer", "aaaa_record", prefix + header + aaaa)
    # Question echoed, the answer's name as a compression pointer to it (RFC 1035 section 4.1.4).
    with_question = struct.pack("!HHHHHH", 0, 0x8400, 1, 1, 0, 0) + dns_name(name) + struct.pack("!HH", 1, 1)
    with_question += b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 120, 4) + bytes([10, 0, 0, 5])
    write("mdns_answer", "compressed_answer", prefix + with_question)
    other = dns_name("other.local") + struct.pack("!HHIH", 1, 1, 120, 4) + bytes([10, 0, 0, 6])
    write("mdns_answer", "other_name_then_additional",
          prefix + struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 1) + other + a_record)


def sdp_seeds():
    for fixture in sorted(SDP_FIXTURES.glob("*answer*.sdp")):
        shutil.copyfile(fixture, HERE / "corpus" / "sdp_answer" / fixture.stem)
    write("sdp_answer", "minimal_lf",
          "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\na=group:BUNDLE 0\na=fingerprint:sha-256 "
          + ":".join(["AB"] * 32) + "\nm=video 9 UDP/TLS/RTP/SAVPF 96\nc=IN IP4 0.0.0.0\na=mid:0\n"
          "a=ice-ufrag:abcd\na=ice-pwd:0123456789abcdefghijkl\na=setup:active\na=recvonly\n"
          "a=rtpmap:96 VP8/90000\na=rtcp-fb:96 nack pli\na=extmap:1 http://www.ietf.org/id/"
          "draft-holmer-rmcat-transport-wide-cc-extensions-01\na=ssrc:1 cname:x\n"
          "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\na=end-of-candidates\n")


def offer_seeds():
    (HERE / "corpus" / "sdp_offer").mkdir(parents=True, exist_ok=True)
    for fixture in sorted(SDP_FIXTURES.glob("*offer.sdp")):
        if "answer" not in fixture.stem:
            shutil.copyfile(fixture, HERE / "corpus" / "sdp_offer" / fixture.stem)
    # Session-level transport and direction, one section without a mid, no BUNDLE group.
    write("sdp_offer", "session_level_lf",
          "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\na=ice-ufrag:abcd\na=ice-pwd:0123456789abcdefghijkl\n"
          "a=fingerprint:sha-256 " + ":".join(["AB"] * 32) + "\na=setup:actpass\na=recvonly\n"
          "m=audio 9 UDP/TLS/RTP/SAVPF 111\nc=IN IP4 0.0.0.0\na=rtcp-mux\na=rtpmap:111 opus/48000/2\n"
          "m=video 9 UDP/TLS/RTP/SAVPF 96\nc=IN IP4 0.0.0.0\na=rtcp-mux\na=sendrecv\na=rtpmap:96 VP8/90000\n")


def fragment(etag, lines):
    return bytes([len(etag)]) + etag.encode() + "".join(line + "\r\n" for line in lines).encode()


def whep_input_seeds():
    etag = '"0123456789abcdef0123456789abcdef"'
    host = "a=candidate:1 1 udp 2130706431 192.168.1.2 50000 typ host"
    srflx = "a=candidate:2 1 udp 1694498815 203.0.113.7 41000 typ srflx raddr 192.168.1.2 rport 50000"
    mdns = "a=candidate:3 1 udp 2122260223 4f6c1c9e-8e1b-4a8b-9a52-3f0c6e0f7a11.local 50001 typ host generation 0"
    tcp = "a=candidate:4 1 tcp 1518280447 192.168.1.2 9 typ host tcptype active"
    credentials = ["a=ice-ufrag:EsAw", "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1"]
    write("whep_input", "candidates", fragment(etag, credentials + ["m=audio 9 RTP/AVP 0", "a=mid:0", host, srflx]))
    write("whep_input", "end_of_candidates", fragment(etag, credentials + ["m=audio 9 RTP/AVP 0", "a=mid:0",
                                                                          mdns, tcp, "a=end-of-candidates"]))
    write("whep_input", "wildcard_lf", b"\x01*" + (credentials[0] + "\n" + host + "\n").encode())
    write("whep_input", "tag_list", fragment('W/"x", ' + etag + ' , "y"', [host]))
    write("whep_input", "restart", fragment(etag, ["a=ice-ufrag:other", "a=ice-pwd:anotherpasswordanother1"]))


def json_seeds():
    bodies = {
        "offer_request": '{"id":"viewer-1","sdp":"v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\n"}',
        "port": '{"port": 5004}',
        "null": "null",
        "case_and_duplicates": '{"ID":"a","id":"b","Id":"c","type":"answer"}',
        "escapes": '{"id":"\\u00e9\\ud83d\\ude00\\ud800x\\n\\"\\\\"}',
        "trailing_value": '{"id":"x"} {"id":"y"}',
        "nested_ignored": '{"other":[1,2,{"a":null}],"port":65535}',
    }
    for name, body in bodies.items():
        write("json_body", name, body)


SRTP_PROFILES = {
    0: (pylibsrtp.Policy.SRTP_PROFILE_AES128_CM_SHA1_80, 16, 14),
    1: (pylibsrtp.Policy.SRTP_PROFILE_AEAD_AES_128_GCM, 16, 12),
}


def srtp_seeds():
    for selector, (profile, key_length, salt_length) in SRTP_PROFILES.items():
        key = bytes(range(1, key_length + 1))
        salt = bytes(range(0x40, 0x40 + salt_length))
        policy = pylibsrtp.Policy(key=key + salt, ssrc_type=pylibsrtp.Policy.SSRC_ANY_OUTBOUND, srtp_profile=profile)
        prefix = bytes([selector]) + key + salt + b"\x01\x23"
        # A fresh sender per packet, so each starts at rollover counter 0 as a fresh receiver expects.
        for i, packet in enumerate([rtp(), rtp(seq=65535, csrc=(7,)), rtp(ext=(0xBEDE, b"\x10\xaa"))]):
            write("srtp_unprotect", f"profile{selector}_plain{i}", prefix + packet)
            write("srtp_unprotect", f"profile{selector}_protected{i}", prefix + pylibsrtp.Session(policy).protect(packet))
        sr = rtcp(200, 0, struct.pack("!IIIIII", 0x11223344, 1, 2, 3, 4, 5)) + sdes_cname(0x11223344, b"c")
        write("srtcp_unprotect", f"profile{selector}_plain", prefix + sr)
        write("srtcp_unprotect", f"profile{selector}_protected", prefix + pylibsrtp.Session(policy).protect_rtcp(sr))
        # Stream mode (bit 1): 20 packets from sequence 65530 in steps of 1, then 8 in steps of
        # 20000 across rollovers; delivered in order, reversed, then with repeats and reordering.
        stream = bytes([selector | 2]) + key + salt + bytes([27]) + struct.pack("!H", 65530)
        stream += b"\x00\x00" * 19 + struct.pack("!H", 19999) * 8
        order = bytes(range(28)) + bytes(reversed(range(28))) + bytes([3, 3, 1, 27, 26, 25, 0, 5])
        write("srtp_unprotect", f"profile{selector}_stream", stream + order)
        write("srtcp_unprotect", f"profile{selector}_stream", bytes([selector | 2]) + key + salt + bytes([27]) + order)


if __name__ == "__main__":
    for target_seeds in (rtp_seeds, rtcp_seeds, stun_seeds, candidate_seeds, url_seeds, mdns_seeds, sdp_seeds,
                         offer_seeds, whep_input_seeds, json_seeds, srtp_seeds):
        target_seeds()
