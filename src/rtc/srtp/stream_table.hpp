#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace rtc::srtp {

// Per-SSRC state in a fixed open-addressing table: no allocation once built, and at most
// kMaxStreams entries however many SSRCs remote peers invent.
template <typename State, std::size_t kMaxStreams>
class StreamTable {
 public:
  const State* Find(std::uint32_t ssrc) const {
    for (std::size_t probe = 0, slot = Home(ssrc); probe < kSlots; ++probe, slot = (slot + 1) % kSlots) {
      const Slot& s = slots_[slot];
      if (!s.used) return nullptr;
      if (s.ssrc == ssrc) return &s.state;
    }
    return nullptr;
  }
  State* Find(std::uint32_t ssrc) { return const_cast<State*>(std::as_const(*this).Find(ssrc)); }

  // The state for `ssrc`, default-initialised if new; nullptr when the table is full.
  State* FindOrInsert(std::uint32_t ssrc) {
    for (std::size_t probe = 0, slot = Home(ssrc); probe < kSlots; ++probe, slot = (slot + 1) % kSlots) {
      Slot& s = slots_[slot];
      if (s.used && s.ssrc == ssrc) return &s.state;
      if (!s.used) {
        if (size_ == kMaxStreams) return nullptr;
        s = Slot{.used = true, .ssrc = ssrc, .state = State{}};
        ++size_;
        return &s.state;
      }
    }
    return nullptr;
  }

  std::size_t Size() const { return size_; }

 private:
  // Twice the entries keeps probe chains short.
  static constexpr std::size_t kSlots = 2 * kMaxStreams;

  struct Slot {
    bool used = false;
    std::uint32_t ssrc = 0;
    State state{};
  };

  static std::size_t Home(std::uint32_t ssrc) {
    // Fibonacci hashing spreads sequential or random SSRCs alike.
    return static_cast<std::size_t>((std::uint64_t{ssrc} * 0x9E3779B97F4A7C15ull) >> 32) % kSlots;
  }

  std::array<Slot, kSlots> slots_{};
  std::size_t size_ = 0;
};

}  // namespace rtc::srtp
