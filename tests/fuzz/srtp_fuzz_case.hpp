#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "fuzz_input.hpp"
#include "rtc/srtp/context.hpp"
#include "rtc/srtp/keying_material.hpp"
#include "rtc/srtp/profile.hpp"
#include "rtc/srtp/replay_window.hpp"

namespace fuzz {

enum class SrtpKind { kRtp, kRtcp };

// One fuzz case against rtc::srtp::Context.
//
// Input: a mode byte (bit 0: AEAD_AES_128_GCM instead of AES_CM_128_HMAC_SHA1_80, bit 1: stream
// mode), the master key and salt (zero-filled when the input is short), then the mode's part.
//
// Packet mode: two bytes that pick a bit to flip, then the packet. The packet goes to a fresh
// receiving context as it is (the path an attacker reaches: every check before authentication).
// Then a sender protects it and a sound context must behave: a second context with the same
// master key gets the packet back byte for byte, refuses the same protected packet as a replay,
// and fails authentication for any one flipped bit.
//
// Stream mode: a sender protects up to 32 packets of one SSRC (RTP sequence numbers advancing
// by fuzzed steps below 2^15, across rollovers), and a receiver gets them in a fuzzed order with
// repeats. Whatever it accepts must be what was sent and accepted once; a packet newer than the
// highest accepted one (within 2^15 for RTP, RFC 3711 section 3.3.1), or unseen inside the
// replay window, must be accepted.
class SrtpCase {
 public:
  SrtpCase(std::span<const std::uint8_t> input, SrtpKind kind) : in_(input), kind_(kind) {
    const std::uint8_t mode = in_.TakeByte();
    profile_ =
        (mode & 1) != 0 ? rtc::srtp::Profile::kAeadAes128Gcm : rtc::srtp::Profile::kAes128CmHmacSha1_80;
    streamMode_ = (mode & 2) != 0;
    const rtc::srtp::ProfileParams params = rtc::srtp::ParamsOf(profile_);
    master_.key.resize(params.keyLength);
    master_.salt.resize(params.saltLength);
    const auto key = in_.Take(params.keyLength);
    std::copy(key.begin(), key.end(), master_.key.begin());
    const auto salt = in_.Take(params.saltLength);
    std::copy(salt.begin(), salt.end(), master_.salt.begin());
  }

  void Run() {
    if (streamMode_) {
      RunStream();
    } else {
      RunPacket();
    }
  }

 private:
  using Context = rtc::srtp::Context;

  std::unique_ptr<Context> Fresh() const {
    auto context = Context::Create(profile_, master_);
    Require(context.has_value(), "a full-length master key is accepted");
    return std::move(*context);
  }

  static std::vector<std::uint8_t> WithRoom(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> buffer(bytes.size() + Context::kMaxTrailer);
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return buffer;
  }

  common::Result<std::size_t> Protect(Context& context, std::vector<std::uint8_t>& buffer,
                                      std::size_t length) const {
    return kind_ == SrtpKind::kRtp ? context.ProtectRtp(buffer, length) : context.ProtectRtcp(buffer, length);
  }
  common::Result<std::size_t> Unprotect(Context& context, std::vector<std::uint8_t>& buffer,
                                        std::size_t length) const {
    return kind_ == SrtpKind::kRtp ? context.UnprotectRtp(buffer, length)
                                   : context.UnprotectRtcp(buffer, length);
  }

  void RunPacket() {
    const std::size_t flipAt = std::size_t{in_.TakeByte()} << 8 | in_.TakeByte();
    const auto packet = in_.Rest();

    std::vector<std::uint8_t> received = WithRoom(packet);
    if (const auto length = Unprotect(*Fresh(), received, packet.size())) {
      Require(*length <= packet.size(), "unprotect never grows a packet");
    }

    std::vector<std::uint8_t> sent = WithRoom(packet);
    const auto protectedLength = Protect(*Fresh(), sent, packet.size());
    if (!protectedLength) return;
    Require(*protectedLength > packet.size() && *protectedLength <= packet.size() + Context::kMaxTrailer,
            "protect appends a trailer that fits kMaxTrailer");
    const std::span<const std::uint8_t> onWire = std::span(sent).first(*protectedLength);

    const std::unique_ptr<Context> receiver = Fresh();
    std::vector<std::uint8_t> copy = WithRoom(onWire);
    const auto plainLength = Unprotect(*receiver, copy, onWire.size());
    Require(plainLength.has_value(), "a protected packet unprotects under the same master key");
    Require(*plainLength == packet.size() && std::equal(packet.begin(), packet.end(), copy.begin()),
            "unprotect restores the packet");
    copy = WithRoom(onWire);
    Require(!Unprotect(*receiver, copy, onWire.size()).has_value(), "a repeated packet is refused");

    std::vector<std::uint8_t> tampered = WithRoom(onWire);
    const std::size_t bit = flipAt % (onWire.size() * 8);
    tampered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    Require(!Unprotect(*Fresh(), tampered, onWire.size()).has_value(), "a flipped bit fails authentication");
  }

  struct Sent {
    std::uint64_t index;  // the sender's packet index: 48-bit for SRTP, the SRTCP index for SRTCP
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> onWire;
    bool accepted = false;
  };

  static constexpr std::uint32_t kSsrc = 0x0badcafe;
  static constexpr std::size_t kMaxStreamPackets = 32;
  static constexpr std::size_t kMaxDeliveries = 128;
  static constexpr std::uint64_t kRtpIndexSpread = 1u << 15;  // RFC 3711 section 3.3.1

  // RTP: version 2, payload type 96, the sequence number, a payload naming the index. RTCP: a
  // sender report without report blocks, its NTP field carrying the index.
  std::vector<std::uint8_t> PlainPacket(std::uint64_t index) const {
    std::vector<std::uint8_t> packet(kind_ == SrtpKind::kRtp ? 20 : 28);
    common::ByteWriter w(packet);
    if (kind_ == SrtpKind::kRtp) {
      w.U8(0x80);
      w.U8(96);
      w.U16(static_cast<std::uint16_t>(index));
      w.U32(static_cast<std::uint32_t>(index * 3000));
      w.U32(kSsrc);
    } else {
      w.U8(0x80);
      w.U8(200);
      w.U16(6);
      w.U32(kSsrc);
    }
    w.U32(static_cast<std::uint32_t>(index >> 32));
    w.U32(static_cast<std::uint32_t>(index));
    return packet;
  }

  std::vector<Sent> SendStream(Context& sender) {
    std::vector<Sent> sent;
    const std::size_t count = in_.TakeByte() % kMaxStreamPackets + 1;
    std::uint64_t index = kind_ == SrtpKind::kRtp ? std::uint64_t{in_.TakeByte()} << 8 | in_.TakeByte() : 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0 && kind_ == SrtpKind::kRtp) {
        index += 1 + ((std::uint64_t{in_.TakeByte()} << 8 | in_.TakeByte()) % (kRtpIndexSpread - 1));
      } else if (i > 0) {
        ++index;
      }
      Sent packet{.index = index, .plain = PlainPacket(index), .onWire = {}};
      std::vector<std::uint8_t> buffer = WithRoom(packet.plain);
      const auto length = Protect(sender, buffer, packet.plain.size());
      Require(length.has_value(), "a well-formed packet of one stream protects");
      buffer.resize(*length);
      packet.onWire = std::move(buffer);
      sent.push_back(std::move(packet));
    }
    return sent;
  }

  // Whether a receiver has to take this packet, given the highest index it accepted so far.
  bool MustAccept(const Sent& packet, bool anyAccepted, std::uint64_t highest) const {
    if (packet.accepted) return false;
    if (!anyAccepted) {
      // A new stream's first packet is read with rollover counter 0 (RFC 3711 section 3.3.1).
      return kind_ == SrtpKind::kRtcp || packet.index <= 0xffff;
    }
    if (packet.index > highest) return kind_ == SrtpKind::kRtcp || packet.index - highest < kRtpIndexSpread;
    return highest - packet.index < rtc::srtp::ReplayWindow::kSize;
  }

  void RunStream() {
    const std::unique_ptr<Context> sender = Fresh();
    std::vector<Sent> sent = SendStream(*sender);
    const std::unique_ptr<Context> receiver = Fresh();
    bool anyAccepted = false;
    std::uint64_t highest = 0;
    const auto order = in_.Take(kMaxDeliveries);
    for (std::uint8_t pick : order) {
      Sent& packet = sent[pick % sent.size()];
      std::vector<std::uint8_t> buffer = WithRoom(packet.onWire);
      const auto length = Unprotect(*receiver, buffer, packet.onWire.size());
      const bool required = MustAccept(packet, anyAccepted, highest);
      if (!length) {
        Require(!required, "a fresh packet of the stream is accepted");
        continue;
      }
      Require(!packet.accepted, "a packet is accepted only once");
      Require(*length == packet.plain.size() &&
                  std::equal(packet.plain.begin(), packet.plain.end(), buffer.begin()),
              "an accepted packet is the one sent");
      packet.accepted = true;
      highest = anyAccepted ? std::max(highest, packet.index) : packet.index;
      anyAccepted = true;
    }
  }

  InputSplitter in_;
  SrtpKind kind_;
  rtc::srtp::Profile profile_;
  bool streamMode_ = false;
  rtc::srtp::MasterKey master_;
};

}  // namespace fuzz
