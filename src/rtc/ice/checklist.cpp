#include "rtc/ice/checklist.hpp"

namespace rtc::ice {
namespace {

template <typename Predicate>
std::optional<std::size_t> BestWhere(const std::vector<CandidatePair>& pairs, Predicate predicate) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (predicate(pairs[i]) && (!best || pairs[i].priority > pairs[*best].priority)) best = i;
  }
  return best;
}

}  // namespace

bool Checklist::FoundationActive(const std::string& foundation) const {
  for (const auto& pair : pairs_) {
    if (pair.foundation == foundation &&
        (pair.state == PairState::kWaiting || pair.state == PairState::kInProgress)) {
      return true;
    }
  }
  return false;
}

std::optional<std::size_t> Checklist::Add(CandidatePair pair) {
  if (pairs_.size() >= kMaxPairs) return std::nullopt;
  pair.state = FoundationActive(pair.foundation) ? PairState::kFrozen : PairState::kWaiting;
  pairs_.push_back(std::move(pair));
  return pairs_.size() - 1;
}

std::optional<std::size_t> Checklist::Find(LocalSocketId socket, std::size_t remote) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].socket == socket && pairs_[i].remote == remote) return i;
  }
  return std::nullopt;
}

void Checklist::PushTriggered(std::size_t index) {
  if (pairs_[index].triggered) return;
  pairs_[index].triggered = true;
  triggered_.push_back(index);
}

std::optional<std::size_t> Checklist::PopTriggered() {
  if (triggered_.empty()) return std::nullopt;
  const std::size_t index = triggered_.front();
  triggered_.pop_front();
  pairs_[index].triggered = false;
  return index;
}

std::optional<std::size_t> Checklist::BestFrozenUnblocked() const {
  return BestWhere(pairs_, [this](const CandidatePair& p) {
    return p.state == PairState::kFrozen && !FoundationActive(p.foundation);
  });
}

std::optional<std::size_t> Checklist::NextOrdinary() {
  auto waiting = BestWhere(pairs_, [](const CandidatePair& p) { return p.state == PairState::kWaiting; });
  if (waiting) return waiting;
  auto frozen = BestFrozenUnblocked();
  if (frozen) pairs_[*frozen].state = PairState::kWaiting;
  return frozen;
}

bool Checklist::HasOrdinary() const {
  for (const auto& pair : pairs_) {
    if (pair.state == PairState::kWaiting) return true;
  }
  return BestFrozenUnblocked().has_value();
}

void Checklist::UnfreezeFoundation(const std::string& foundation) {
  for (auto& pair : pairs_) {
    if (pair.foundation == foundation && pair.state == PairState::kFrozen) pair.state = PairState::kWaiting;
  }
}

std::optional<std::size_t> Checklist::BestNominated() const {
  return BestWhere(pairs_, [](const CandidatePair& p) { return p.valid && p.nominated; });
}

std::optional<std::size_t> Checklist::BestValidUnnominated() const {
  return BestWhere(pairs_, [](const CandidatePair& p) { return p.valid && !p.nominated; });
}

void Checklist::Clear() {
  pairs_.clear();
  triggered_.clear();
}

}  // namespace rtc::ice
