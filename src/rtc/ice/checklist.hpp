#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "rtc/ice/agent_types.hpp"

namespace rtc::ice {

enum class PairState : std::uint8_t { kFrozen, kWaiting, kInProgress, kSucceeded, kFailed };

// One candidate pair. Pairs are keyed by (local socket, remote candidate): two local candidates
// on one socket share a base, so only the higher-priority pair of them is kept (RFC 8445
// section 6.1.2.4 pruning).
struct CandidatePair {
  LocalSocketId socket = 0;
  std::size_t local = 0;   // index into the agent's local candidates
  std::size_t remote = 0;  // index into the agent's remote candidates
  std::string foundation;  // local foundation ":" remote foundation
  std::uint64_t priority = 0;
  PairState state = PairState::kFrozen;
  bool valid = false;
  bool nominated = false;
  bool nominateOnSuccess = false;  // controlled side: USE-CANDIDATE arrived before the pair succeeded
  bool useCandidate = false;       // controlling side: the next check of this pair nominates it
  bool triggered = false;          // queued in the triggered-check queue
};

// The checklist of the single data stream (RFC 8445 section 6.1.2), bounded at kMaxPairs.
// Pair indices stay stable until Clear().
class Checklist {
 public:
  static constexpr std::size_t kMaxPairs = 256;

  std::size_t Size() const { return pairs_.size(); }
  CandidatePair& operator[](std::size_t index) { return pairs_[index]; }
  const CandidatePair& operator[](std::size_t index) const { return pairs_[index]; }

  // Adds a pair, Frozen when another pair of its foundation is already Waiting or In-Progress
  // and Waiting otherwise (RFC 8445 section 6.1.2.6). nullopt when the list is full.
  std::optional<std::size_t> Add(CandidatePair pair);
  std::optional<std::size_t> Find(LocalSocketId socket, std::size_t remote) const;

  void PushTriggered(std::size_t index);
  std::optional<std::size_t> PopTriggered();

  // The highest-priority Waiting pair; when there is none, first unfreezes the best Frozen pair
  // whose foundation has nothing Waiting or In-Progress (RFC 8445 section 6.1.4.2).
  std::optional<std::size_t> NextOrdinary();
  bool HasOrdinary() const;

  // RFC 8445 section 7.2.5.3.3: a success unfreezes the pairs that share its foundation.
  void UnfreezeFoundation(const std::string& foundation);

  std::optional<std::size_t> BestNominated() const;
  std::optional<std::size_t> BestValidUnnominated() const;

  void Clear();

 private:
  bool FoundationActive(const std::string& foundation) const;
  std::optional<std::size_t> BestFrozenUnblocked() const;

  std::vector<CandidatePair> pairs_;
  std::deque<std::size_t> triggered_;
};

}  // namespace rtc::ice
