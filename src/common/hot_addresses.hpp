#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <span>

namespace common {

// The addresses one send reads, each behind the one before it (a track's binding, its chain and
// transport, their state, the cipher's context): noted by a send so that a caller about to send
// to many receivers in turn can load the next ones' all at once instead of one miss after another.
// They are only ever prefetched, never read through: one gone stale, its object freed or replaced
// since, costs a wasted load and nothing else.
class HotAddresses {
 public:
  static constexpr std::size_t kCapacity = 14;

  // Ignored once full; the first added are the first a send reads.
  void Add(const void* address) {
    if (address != nullptr && count_ < kCapacity) addresses_[count_++] = address;
  }
  std::span<const void* const> Noted() const { return std::span(addresses_).first(count_); }

 private:
  std::array<const void*, kCapacity> addresses_{};
  std::size_t count_ = 0;
};

// Where a sender keeps the addresses its last send noted, for other threads to prefetch.
class PublishedHotAddresses {
 public:
  void Publish(const HotAddresses& noted) {
    const auto addresses = noted.Noted();
    for (std::size_t i = 0; i < slots_.size(); ++i)
      slots_[i].store(i < addresses.size() ? addresses[i] : nullptr, std::memory_order_relaxed);
  }
  void Prefetch() const {
    for (const auto& slot : slots_) {
      if (const void* address = slot.load(std::memory_order_relaxed)) __builtin_prefetch(address);
    }
  }

 private:
  std::array<std::atomic<const void*>, HotAddresses::kCapacity> slots_{};
};

}  // namespace common
