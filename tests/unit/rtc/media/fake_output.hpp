#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rtc/media/interceptor.hpp"

namespace rtc::media::testing {

// Records everything interceptors send.
class FakeOutput final : public InterceptorOutput {
 public:
  void SendRtcp(std::span<const std::uint8_t> compound) override {
    rtcp.emplace_back(compound.begin(), compound.end());
  }
  void SendRtp(std::span<std::uint8_t> buffer, std::size_t length) override {
    rtp.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
  }
  void NoteResendRefused() override { ++resendsRefused; }

  std::vector<std::vector<std::uint8_t>> rtcp;
  std::vector<std::vector<std::uint8_t>> rtp;
  std::size_t resendsRefused = 0;
};

}  // namespace rtc::media::testing
