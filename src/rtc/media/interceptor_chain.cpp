#include "rtc/media/interceptor_chain.hpp"

namespace rtc::media {

common::Status LocalStreamChain::OnRtp(const OutgoingRtp& packet, common::TimePoint now) const {
  for (const auto& hook : hooks_) {
    if (auto status = hook->OnRtp(packet, now); !status) return status;
  }
  return {};
}

void LocalStreamChain::NoteHotAddresses(common::HotAddresses& noted) const {
  noted.Add(this);
  noted.Add(hooks_.data());
  for (const auto& hook : hooks_) noted.Add(hook.get());
}

std::shared_ptr<const LocalStreamChain> InterceptorChain::BindLocalStream(const StreamInfo& stream,
                                                                          common::TimePoint now) {
  std::vector<std::shared_ptr<LocalStreamHook>> hooks;
  for (auto& interceptor : interceptors_) {
    if (auto hook = interceptor->BindLocalStream(stream, now)) hooks.push_back(std::move(hook));
  }
  return std::make_shared<const LocalStreamChain>(std::move(hooks));
}

void InterceptorChain::UnbindLocalStream(std::uint32_t ssrc) {
  for (auto& interceptor : interceptors_) interceptor->UnbindLocalStream(ssrc);
}

void InterceptorChain::BindRemoteStream(const StreamInfo& stream, common::TimePoint now) {
  for (auto& interceptor : interceptors_) interceptor->BindRemoteStream(stream, now);
}

void InterceptorChain::UnbindRemoteStream(std::uint32_t ssrc) {
  for (auto& interceptor : interceptors_) interceptor->UnbindRemoteStream(ssrc);
}

void InterceptorChain::OnRemoteRtp(const rtp::RtpPacket& packet, common::TimePoint now) {
  for (auto& interceptor : interceptors_) interceptor->OnRemoteRtp(packet, now);
}

void InterceptorChain::OnRemoteRtcp(std::span<const std::uint8_t> compound, common::TimePoint now,
                                    InterceptorOutput& output) {
  for (auto& interceptor : interceptors_) interceptor->OnRemoteRtcp(compound, now, output);
}

void InterceptorChain::OnTimer(common::TimePoint now, WallClock::time_point wallclock,
                               InterceptorOutput& output) {
  for (auto& interceptor : interceptors_) {
    auto deadline = interceptor->NextDeadline();
    if (deadline && *deadline <= now) interceptor->OnTimer(now, wallclock, output);
  }
}

std::optional<common::TimePoint> InterceptorChain::NextDeadline() const {
  std::optional<common::TimePoint> earliest;
  for (const auto& interceptor : interceptors_) {
    auto deadline = interceptor->NextDeadline();
    if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
  }
  return earliest;
}

}  // namespace rtc::media
