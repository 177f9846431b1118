#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "common/hot_addresses.hpp"
#include "rtc/media/interceptor.hpp"

namespace rtc::media {

// The sending chain of one local stream: the hooks of the connection's interceptors, in chain
// order. Immutable once built, so writer threads share it without a lock.
class LocalStreamChain {
 public:
  explicit LocalStreamChain(std::vector<std::shared_ptr<LocalStreamHook>> hooks) : hooks_(std::move(hooks)) {}

  // Runs the hooks in order; the first failure stops the chain and is returned.
  common::Status OnRtp(const OutgoingRtp& packet, common::TimePoint now) const;
  // What OnRtp reads: this chain, its hook list and the hooks.
  void NoteHotAddresses(common::HotAddresses& noted) const;

 private:
  std::vector<std::shared_ptr<LocalStreamHook>> hooks_;
};

// One connection's interceptors, in registry order. Every method runs on the connection's strand.
class InterceptorChain {
 public:
  explicit InterceptorChain(std::vector<std::unique_ptr<Interceptor>> interceptors)
      : interceptors_(std::move(interceptors)) {}

  std::shared_ptr<const LocalStreamChain> BindLocalStream(const StreamInfo& stream, common::TimePoint now);
  void UnbindLocalStream(std::uint32_t ssrc);
  void BindRemoteStream(const StreamInfo& stream, common::TimePoint now);
  void UnbindRemoteStream(std::uint32_t ssrc);

  void OnRemoteRtp(const rtp::RtpPacket& packet, common::TimePoint now);
  void OnRemoteRtcp(std::span<const std::uint8_t> compound, common::TimePoint now, InterceptorOutput& output);

  // Runs every interceptor whose deadline has come.
  void OnTimer(common::TimePoint now, WallClock::time_point wallclock, InterceptorOutput& output);
  // The earliest deadline of all interceptors.
  std::optional<common::TimePoint> NextDeadline() const;

  std::size_t Size() const { return interceptors_.size(); }

 private:
  std::vector<std::unique_ptr<Interceptor>> interceptors_;
};

}  // namespace rtc::media
