#pragma once

#include <atomic>
#include <mutex>

#include "rtc/pc/latch.hpp"
#include "rtc/pc/peer_connection.hpp"

namespace sidecar::testing {

// A peer connection that records what the service does with it; for tests of the service's own logic.
class FakePeerConnection : public rtc::pc::PeerConnection {
 public:
  using Bytes = std::vector<std::uint8_t>;

  common::Result<std::shared_ptr<rtc::media::RtpSender>> AddTrack(
      std::shared_ptr<rtc::media::LocalRtpTrack>) override {
    return common::Fail("not supported by the fake");
  }
  std::vector<std::shared_ptr<rtc::media::RtpSender>> GetSenders() const override { return senders; }
  void OnIceConnectionStateChange(std::function<void(rtc::pc::IceConnectionState)>) override {}
  rtc::pc::IceConnectionState GetIceConnectionState() const override {
    return rtc::pc::IceConnectionState::kNew;
  }
  rtc::pc::SignalingState GetSignalingState() const override { return rtc::pc::SignalingState::kStable; }
  common::Result<rtc::pc::SessionDescription> CreateOffer() override {
    return common::Fail("not supported by the fake");
  }
  common::Result<rtc::pc::SessionDescription> CreateAnswer() override {
    return common::Fail("not supported by the fake");
  }
  common::Status SetLocalDescription(rtc::pc::SessionDescription) override { return {}; }
  std::shared_ptr<const rtc::pc::GatheringCompleteSignal> GatheringComplete() override { return nullptr; }
  std::optional<rtc::pc::SessionDescription> LocalDescription() const override { return std::nullopt; }
  common::Status GatheringResult() const override { return {}; }
  common::Status SetRemoteDescription(rtc::pc::SessionDescription) override { return {}; }
  common::Status AddIceCandidate(rtc::pc::IceCandidateInit) override { return {}; }
  common::Status WriteRtcp(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mu);
    rtcp.emplace_back(packet.begin(), packet.end());
    if (rtcpError) return common::Fail(*rtcpError);
    return {};
  }
  std::vector<Bytes> Rtcp() {
    std::lock_guard lock(mu);
    return rtcp;
  }
  rtc::pc::ConnectionStats GetStats() override { return stats; }
  common::Status Close() override {
    closed = true;
    if (teardownOnClose) teardown->Release();
    return {};
  }
  std::shared_ptr<const rtc::pc::TeardownCompleteSignal> TeardownComplete() override { return teardown; }

  std::atomic<bool> closed{false};
  // Off: the test itself releases `teardown`, later or never, as a slow or stuck event loop would.
  bool teardownOnClose = true;
  const std::shared_ptr<rtc::pc::Latch> teardown = std::make_shared<rtc::pc::Latch>();
  std::vector<std::shared_ptr<rtc::media::RtpSender>> senders;
  std::optional<std::string> rtcpError;
  rtc::pc::ConnectionStats stats;
  std::mutex mu;
  std::vector<Bytes> rtcp;
};

}  // namespace sidecar::testing
