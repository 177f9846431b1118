#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "fuzz_input.hpp"
#include "rtc/srtp/context.hpp"
#include "rtc/srtp/keying_material.hpp"
#include "rtc/srtp/profile.hpp"

namespace fuzz {

// Protect or unprotect, for SRTP or SRTCP alike.
using SrtpCall = common::Result<std::size_t> (rtc::srtp::Context::*)(std::span<std::uint8_t>, std::size_t);

// Input: a profile byte, the master key and salt (zero-filled when the input is short), two bytes
// that pick a bit to flip, then the packet.
//
// The packet goes to a fresh receiving context as it is (the path an attacker reaches: every
// check before authentication). Then a sender protects it and the properties of a sound context
// must hold: a second context with the same master key gets the packet back byte for byte, the
// same protected packet is refused as a replay, and any one flipped bit fails authentication.
inline void RunSrtpCase(std::span<const std::uint8_t> input, SrtpCall protect, SrtpCall unprotect) {
  using rtc::srtp::Context;
  InputSplitter in(input);
  const rtc::srtp::Profile profile = (in.TakeByte() & 1) != 0 ? rtc::srtp::Profile::kAeadAes128Gcm
                                                              : rtc::srtp::Profile::kAes128CmHmacSha1_80;
  const rtc::srtp::ProfileParams params = rtc::srtp::ParamsOf(profile);
  rtc::srtp::MasterKey master{std::vector<std::uint8_t>(params.keyLength),
                              std::vector<std::uint8_t>(params.saltLength)};
  const auto key = in.Take(params.keyLength);
  std::copy(key.begin(), key.end(), master.key.begin());
  const auto salt = in.Take(params.saltLength);
  std::copy(salt.begin(), salt.end(), master.salt.begin());
  const std::size_t flipAt = std::size_t{in.TakeByte()} << 8 | in.TakeByte();
  const auto packet = in.Rest();

  auto fresh = [&] {
    auto context = Context::Create(profile, master);
    Require(context.has_value(), "a full-length master key is accepted");
    return std::move(*context);
  };
  auto withRoom = [](std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> buffer(bytes.size() + Context::kMaxTrailer);
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return buffer;
  };

  std::vector<std::uint8_t> received = withRoom(packet);
  if (const auto length = std::invoke(unprotect, *fresh(), received, packet.size())) {
    Require(*length <= packet.size(), "unprotect never grows a packet");
  }

  std::vector<std::uint8_t> sent = withRoom(packet);
  const auto protectedLength = std::invoke(protect, *fresh(), sent, packet.size());
  if (!protectedLength) return;
  Require(*protectedLength > packet.size() && *protectedLength <= packet.size() + Context::kMaxTrailer,
          "protect appends a trailer that fits kMaxTrailer");
  const std::span<const std::uint8_t> onWire = std::span(sent).first(*protectedLength);

  const std::unique_ptr<Context> receiver = fresh();
  std::vector<std::uint8_t> copy = withRoom(onWire);
  const auto plainLength = std::invoke(unprotect, *receiver, copy, onWire.size());
  Require(plainLength.has_value(), "a protected packet unprotects under the same master key");
  Require(*plainLength == packet.size() && std::equal(packet.begin(), packet.end(), copy.begin()),
          "unprotect restores the packet");
  copy = withRoom(onWire);
  Require(!std::invoke(unprotect, *receiver, copy, onWire.size()).has_value(),
          "a repeated packet is refused");

  std::vector<std::uint8_t> tampered = withRoom(onWire);
  const std::size_t bit = flipAt % (onWire.size() * 8);
  tampered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  Require(!std::invoke(unprotect, *fresh(), tampered, onWire.size()).has_value(),
          "a flipped bit fails authentication");
}

}  // namespace fuzz
