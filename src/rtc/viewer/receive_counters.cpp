#include "rtc/viewer/receive_counters.hpp"

#include <algorithm>

namespace rtc::viewer {

void ReceiveCounters::Count(std::uint32_t ssrc, std::uint8_t payloadType, std::uint16_t sequence) {
  auto* end = entries_.begin() + used_;
  auto* entry =
      std::find_if(entries_.begin(), end, [ssrc](const Entry& e) { return e.counters.ssrc == ssrc; });
  if (entry == end) {
    if (used_ == kMaxStreams) {
      ++untracked_;
      return;
    }
    ++used_;
    entry->counters.ssrc = ssrc;
    entry->counters.payloadType = payloadType;
    const std::int64_t first = entry->unwrapper.Unwrap(sequence);
    entry->counters.firstSequence = first;
    entry->counters.highestSequence = first;
    entry->counters.lastSequence = sequence;
    entry->counters.packets = 1;
    return;
  }
  StreamCounters& c = entry->counters;
  const std::int64_t extended = entry->unwrapper.Unwrap(sequence);
  ++c.packets;
  if (extended > c.highestSequence) {
    c.highestSequence = extended;
    c.lastSequence = sequence;
  } else if (extended < c.firstSequence) {
    // A packet that left before the first one we saw: the stream starts earlier than we thought.
    c.firstSequence = extended;
  }
}

std::vector<StreamCounters> ReceiveCounters::Streams() const {
  std::vector<StreamCounters> out;
  out.reserve(used_);
  for (std::size_t i = 0; i < used_; ++i) out.push_back(entries_[i].counters);
  return out;
}

}  // namespace rtc::viewer
