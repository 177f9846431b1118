#include "rtc/media/interceptor.hpp"

namespace rtc::media {

std::shared_ptr<LocalStreamHook> Interceptor::BindLocalStream(const StreamInfo&, common::TimePoint) {
  return nullptr;
}
void Interceptor::UnbindLocalStream(std::uint32_t) {}
void Interceptor::BindRemoteStream(const StreamInfo&, common::TimePoint) {}
void Interceptor::UnbindRemoteStream(std::uint32_t) {}
void Interceptor::OnRemoteRtp(const rtp::RtpPacket&, common::TimePoint) {}
void Interceptor::OnRemoteRtcp(std::span<const std::uint8_t>, common::TimePoint, InterceptorOutput&) {}
void Interceptor::OnTimer(common::TimePoint, WallClock::time_point, InterceptorOutput&) {}
std::optional<common::TimePoint> Interceptor::NextDeadline() const { return std::nullopt; }

}  // namespace rtc::media
