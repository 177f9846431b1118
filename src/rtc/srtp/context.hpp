#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/hot_addresses.hpp"
#include "common/result.hpp"
#include "rtc/srtp/key_derivation.hpp"
#include "rtc/srtp/keying_material.hpp"
#include "rtc/srtp/profile.hpp"
#include "rtc/srtp/replay_window.hpp"
#include "rtc/srtp/stream_table.hpp"

namespace rtc::srtp {

class Transform;

// SRTP and SRTCP for one direction of one DTLS-SRTP association (one master key), any number of
// SSRCs up to kMaxStreams. Session keys and cipher contexts are set up once in Create; the packet
// calls work in place and allocate nothing (their error texts fit the small-string buffer).
// Not internally locked: every call writes the cipher state of its protocol's keys (the IV and
// the running GCM or counter state, kept from one packet to the next so that nothing is keyed per
// packet), so calls must not overlap; the owner serialises them (a connection's send context
// under SecureRtpTransport::mu_, its receive context on its strand).
class Context {
 public:
  // Largest trailer a protect call appends, RTP or RTCP, under any profile.
  static constexpr std::size_t kMaxTrailer = std::max(kMaxRtpTrailer, kMaxRtcpTrailer);
  static constexpr std::size_t kMaxStreams = 64;

  static common::Result<std::unique_ptr<Context>> Create(Profile profile, const MasterKey& master);
  // For callers that already hold session keys (and for known-answer tests that start there).
  static common::Result<std::unique_ptr<Context>> CreateFromSessionKeys(Profile profile,
                                                                        const SessionKeys& rtp,
                                                                        const SessionKeys& rtcp);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Profile GetProfile() const { return profile_; }

  // Each call takes the packet in the first `length` bytes of `buffer` and returns the new length.
  // Protect needs room for the trailer after the packet (kMaxTrailer always suffices).
  //
  // ProtectRtp accepts a sequence number it already protected: a NACK retransmission resends the
  // same packet, which must be byte-identical so the keystream repeats over the same plaintext.
  common::Result<std::size_t> ProtectRtp(std::span<std::uint8_t> buffer, std::size_t length);
  // Rejects replays and packets older than the replay window; a packet that fails authentication
  // leaves the context unchanged and its payload zeroed.
  common::Result<std::size_t> UnprotectRtp(std::span<std::uint8_t> buffer, std::size_t length);
  common::Result<std::size_t> ProtectRtcp(std::span<std::uint8_t> buffer, std::size_t length);

  // What ProtectRtp reads for the stream `ssrc`: this context, the stream's state, the cipher's.
  void NoteHotAddresses(std::uint32_t ssrc, common::HotAddresses& noted) const;
  common::Result<std::size_t> UnprotectRtcp(std::span<std::uint8_t> buffer, std::size_t length);

 private:
  struct RtpSendState {
    bool started = false;
    std::uint64_t highestIndex = 0;
  };
  struct RtcpSendState {
    std::uint32_t nextIndex = 0;
  };

  Context(Profile profile, std::unique_ptr<Transform> transform);

  Profile profile_;
  ProfileParams params_;
  std::unique_ptr<Transform> transform_;
  StreamTable<RtpSendState, kMaxStreams> rtpSend_;
  StreamTable<ReplayWindow, kMaxStreams> rtpReceive_;
  StreamTable<RtcpSendState, kMaxStreams> rtcpSend_;
  StreamTable<ReplayWindow, kMaxStreams> rtcpReceive_;
};

}  // namespace rtc::srtp
