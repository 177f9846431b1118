#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "common/mutex.hpp"

namespace rtc::pc {

// A bound on how many operations of one kind run at once, shared by everyone who holds the limit.
// A slot is taken with TryTake and given back when its ticket is dropped. Thread-safe.
class InFlightLimit : public std::enable_shared_from_this<InFlightLimit> {
 public:
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class InFlightLimit;
    explicit Ticket(std::shared_ptr<InFlightLimit> owner) : owner_(std::move(owner)) {}
    void Release();

    std::shared_ptr<InFlightLimit> owner_;
  };

  static std::shared_ptr<InFlightLimit> Create(std::size_t capacity);

  // nullopt when every slot is taken.
  std::optional<Ticket> TryTake();
  std::size_t InUse() const;

 private:
  explicit InFlightLimit(std::size_t capacity) : capacity_(capacity) {}
  void GiveBack();

  const std::size_t capacity_;
  mutable common::Mutex mu_;
  std::size_t inUse_ GUARDED_BY(mu_) = 0;
};

}  // namespace rtc::pc
