#include "rtc/pc/in_flight_limit.hpp"

namespace rtc::pc {

std::shared_ptr<InFlightLimit> InFlightLimit::Create(std::size_t capacity) {
  return std::shared_ptr<InFlightLimit>(new InFlightLimit(capacity));
}

std::optional<InFlightLimit::Ticket> InFlightLimit::TryTake() {
  {
    common::MutexLock lock(mu_);
    if (inUse_ >= capacity_) return std::nullopt;
    ++inUse_;
  }
  return Ticket(shared_from_this());
}

std::size_t InFlightLimit::InUse() const {
  common::MutexLock lock(mu_);
  return inUse_;
}

void InFlightLimit::GiveBack() {
  common::MutexLock lock(mu_);
  --inUse_;
}

InFlightLimit::Ticket& InFlightLimit::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

InFlightLimit::Ticket::~Ticket() { Release(); }

void InFlightLimit::Ticket::Release() {
  if (owner_) owner_->GiveBack();
  owner_.reset();
}

}  // namespace rtc::pc
