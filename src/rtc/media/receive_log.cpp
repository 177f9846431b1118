#include "rtc/media/receive_log.hpp"

#include <algorithm>

#include "rtc/rtp/sequence_number.hpp"

namespace rtc::media {

void ReceiveLog::Add(std::uint16_t sequenceNumber) {
  if (span_ == 0) {
    newest_ = sequenceNumber;
    span_ = 1;
    received_.set(sequenceNumber % kSize);
    return;
  }
  std::int16_t delta = rtp::SequenceDelta(sequenceNumber, newest_);
  if (delta > 0) {
    auto advance = static_cast<std::size_t>(delta);
    if (advance >= kSize) {
      // A jump past the whole log is a discontinuity (a restarted sender), not a burst of
      // loss worth asking for: start over from this number.
      received_.reset();
      span_ = 0;
      Add(sequenceNumber);
      return;
    }
    // The numbers skipped over are not received (yet); their slots held numbers kSize older.
    for (std::size_t i = 1; i < advance; ++i) received_.reset((newest_ + i) % kSize);
    newest_ = sequenceNumber;
    span_ = std::min(kSize, span_ + advance);
    received_.set(sequenceNumber % kSize);
    return;
  }
  if (static_cast<std::size_t>(-delta) < span_) received_.set(sequenceNumber % kSize);
}

std::size_t ReceiveLog::Missing(std::span<std::uint16_t> out) const {
  std::size_t written = 0;
  for (std::size_t back = span_ - (span_ > 0 ? 1 : 0); back > 0 && written < out.size(); --back) {
    auto sequenceNumber = static_cast<std::uint16_t>(newest_ - back);
    if (!Received(sequenceNumber)) out[written++] = sequenceNumber;
  }
  return written;
}

}  // namespace rtc::media
