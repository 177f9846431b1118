#pragma once

#include <bitset>
#include <cstdint>

namespace rtc::srtp {

// Sliding replay window over packet indexes (RFC 3711 section 3.3.2). Check before authenticating
// and Accept only after, so a forged packet never moves the window.
class ReplayWindow {
 public:
  // RFC 3711 section 3.3.2 asks for at least 64; 128 tolerates the reordering of a video burst.
  static constexpr std::uint64_t kSize = 128;

  enum class Verdict { kFresh, kReplayed, kTooOld };

  bool Started() const { return started_; }
  // The highest accepted index; meaningful once Started().
  std::uint64_t Highest() const { return highest_; }

  Verdict Check(std::uint64_t index) const;
  // Records `index`; call only for an index that Check() found fresh.
  void Accept(std::uint64_t index);

 private:
  bool started_ = false;
  std::uint64_t highest_ = 0;
  std::bitset<kSize> seen_;  // bit d: index highest_ - d was accepted
};

}  // namespace rtc::srtp
