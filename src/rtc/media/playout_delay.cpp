#include "rtc/media/playout_delay.hpp"

#include <algorithm>

namespace rtc::media {
namespace {

constexpr common::Duration kUnit = std::chrono::milliseconds(10);
constexpr std::int64_t kMaxUnits = 0xfff;

std::int64_t UnitsRoundedUp(common::Duration d) {
  return std::clamp<std::int64_t>((d + kUnit - common::Duration(1)) / kUnit, 0, kMaxUnits);
}

}  // namespace

common::Duration PlayoutDelayMinimum(common::Duration roundTrip) {
  if (roundTrip < kPlayoutDelayLanRoundTrip) return common::Duration::zero();
  const common::Duration wanted = roundTrip + roundTrip / 2 + kPlayoutDelayMargin;
  return std::min(UnitsRoundedUp(wanted) * kUnit, kPlayoutDelayMinimumCap);
}

PlayoutDelayData EncodePlayoutDelay(common::Duration minimum) {
  const auto min = static_cast<std::uint32_t>(UnitsRoundedUp(minimum));
  const auto max =
      static_cast<std::uint32_t>(std::max<std::int64_t>(UnitsRoundedUp(kPlayoutDelayMaximum), min));
  const std::uint32_t packed = min << 12 | max;
  return {static_cast<std::uint8_t>(packed >> 16), static_cast<std::uint8_t>(packed >> 8),
          static_cast<std::uint8_t>(packed)};
}

}  // namespace rtc::media
