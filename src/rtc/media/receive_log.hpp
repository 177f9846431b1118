#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rtc::media {

// Which of the last kSize sequence numbers of a received stream have arrived, for NACK
// generation. Fixed size; allocates nothing.
class ReceiveLog {
 public:
  static constexpr std::size_t kSize = 512;

  // A number kSize or more ahead of the newest restarts the log from it.
  void Add(std::uint16_t sequenceNumber);

  // Writes the missing sequence numbers between the first one logged (or kSize back from the
  // newest) and the newest, oldest first, into `out`; returns how many it wrote.
  std::size_t Missing(std::span<std::uint16_t> out) const;

 private:
  bool Received(std::uint16_t sequenceNumber) const { return received_[sequenceNumber % kSize]; }

  std::bitset<kSize> received_;
  std::uint16_t newest_ = 0;
  std::size_t span_ = 0;  // numbers the log covers, ending at newest_: at most kSize
};

}  // namespace rtc::media
