#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/token_bucket.hpp"
#include "rtc/ice/agent_types.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/ice/checklist.hpp"
#include "rtc/stun/message.hpp"

namespace rtc::ice {

// A sans-IO full ICE agent (RFC 8445) for one data stream and one component (RTP and RTCP are
// multiplexed), in either role, with regular nomination. The owner feeds it datagrams and the
// time, sends what PollTransmit returns and calls HandleTimeout at NextDeadline.
//
// For a fast join the controlling agent nominates the first pair that succeeds, with a check sent
// at once, and keeps it: nominating any valid pair is the controlling agent's choice, and once a
// nomination succeeded RFC 8445 section 8.1.1 allows no other without an ICE restart. A better
// pair that succeeds later is valid but never nominated, so both sides stay on one path.
//
// State changes, in order, each once: "checking" at Start; "connected" when a pair is selected
// and again when traffic resumes after "disconnected"; "disconnected" after disconnectedAfter
// without anything received on the selected pair; "failed" after failedAfter more, or after
// checkingTimeout without a selected pair; "closed" on Close once started. "completed" is never
// reported. After "failed" the agent drops its candidates and stays silent until Close.
class Agent {
 public:
  static constexpr std::size_t kMaxLocalCandidates = 64;  // including discovered peer-reflexive ones
  static constexpr std::size_t kMaxRemoteCandidates = 64;
  static constexpr std::size_t kMaxQueuedTransmits = 256;

  // Requests that fail authentication are answered with an error (RFC 8489 section 9.1.3) while
  // `unauthenticatedReplies` has a token for them, or always without one. Those answers go to any
  // address a datagram names as its source, so the owner shares one bucket among all its agents.
  Agent(Role role, std::string localUfrag, std::string localPassword, std::uint64_t tieBreaker,
        AgentTiming timing = {}, std::shared_ptr<common::SharedTokenBucket> unauthenticatedReplies = nullptr);

  Role CurrentRole() const { return role_; }
  IceConnectionState State() const { return state_; }

  // A host or server-reflexive candidate whose checks go out through `socket`.
  common::Status AddLocalCandidate(LocalSocketId socket, Candidate candidate);
  common::Status SetRemoteCredentials(std::string ufrag, std::string password);
  // Remote candidates need an IP literal address (".local" names are resolved by the caller).
  // TCP candidates and components other than 1 are ignored.
  common::Status AddRemoteCandidate(const Candidate& candidate, common::TimePoint now);
  // Begins connectivity checks; needs the remote credentials.
  common::Status Start(common::TimePoint now);

  void HandleStun(LocalSocketId socket, const Endpoint& from, std::span<const std::uint8_t> datagram,
                  common::TimePoint now);
  // Any other datagram (DTLS, SRTP) from the remote side: it proves the path is alive.
  void NoteInbound(LocalSocketId socket, const Endpoint& from, common::TimePoint now);
  void HandleTimeout(common::TimePoint now);
  std::optional<common::TimePoint> NextDeadline() const;

  std::optional<Transmit> PollTransmit();
  std::optional<IceConnectionState> PollStateChange();
  std::optional<SelectedPath> Selected() const;
  // The local and remote candidates of the selected pair.
  std::optional<std::pair<Candidate, Candidate>> SelectedCandidates() const;
  // Local candidates including discovered peer-reflexive ones.
  std::vector<Candidate> LocalCandidates() const;

  void Close();

 private:
  enum class Phase : std::uint8_t { kIdle, kRunning, kFailed, kClosed };

  struct LocalEntry {
    LocalSocketId socket = 0;
    Candidate candidate;
    Endpoint endpoint;
  };
  struct RemoteEntry {
    Candidate candidate;
    Endpoint endpoint;
  };
  struct Transaction {
    stun::TransactionId id{};
    std::size_t pair = 0;
    bool keepalive = false;
    bool useCandidate = false;
    Role role = Role::kControlling;
    std::uint32_t priority = 0;
    int sends = 0;
    common::Duration interval{};
    common::TimePoint nextAt{};
  };

  bool Live() const { return phase_ == Phase::kIdle || phase_ == Phase::kRunning; }
  void Report(IceConnectionState state);

  void HandleRequest(LocalSocketId socket, const Endpoint& from, const stun::Message& request,
                     common::TimePoint now);
  void HandleResponse(LocalSocketId socket, const Endpoint& from, const stun::Message& response,
                      common::TimePoint now);
  bool UsernameMatches(std::string_view username) const;
  bool ResolveRoleConflict(LocalSocketId socket, const Endpoint& from, const stun::Message& request);
  void SwitchRole();

  std::optional<std::size_t> FindRemote(const Endpoint& endpoint) const;
  std::optional<std::size_t> BestLocalOn(LocalSocketId socket) const;
  std::optional<std::size_t> AddPeerReflexiveRemote(const Endpoint& from, std::uint32_t priority);
  void NotePeerReflexiveLocal(std::size_t pairIndex, const Endpoint& mapped, std::uint32_t priority);
  void PairLocal(std::size_t local);
  void PairRemote(std::size_t remote);
  std::optional<std::size_t> PairUp(std::size_t local, std::size_t remote);
  std::uint64_t PriorityOf(std::size_t local, std::size_t remote) const;
  void RecomputePriorities();

  void SendChecksDue(common::TimePoint now);
  void SendCheck(std::size_t pairIndex, common::TimePoint now);
  void SendKeepalive(common::TimePoint now);
  void SendRequest(const Transaction& transaction);
  void SendSuccess(LocalSocketId socket, const Endpoint& to, const stun::TransactionId& id);
  void SendError(LocalSocketId socket, const Endpoint& to, const stun::TransactionId& id,
                 const stun::ErrorCode& error, bool withIntegrity);
  void SendUnauthenticatedError(LocalSocketId socket, const Endpoint& to, const stun::TransactionId& id,
                                const stun::ErrorCode& error, common::TimePoint now);
  void Queue(LocalSocketId socket, const Endpoint& to, std::span<const std::uint8_t> bytes);
  void RetransmitDue(common::TimePoint now);
  std::optional<std::size_t> FindTransaction(const stun::TransactionId& id) const;

  void Nominate(std::size_t pairIndex, common::TimePoint now);
  void StartNomination();
  void NoteReceived(LocalSocketId socket, const Endpoint& from, common::TimePoint now);
  void CheckLiveness(common::TimePoint now);
  void Fail();
  void Release();

  Role role_;
  std::string localUfrag_;
  std::string localPassword_;
  std::uint64_t tieBreaker_;
  AgentTiming timing_;
  std::shared_ptr<common::SharedTokenBucket> unauthenticatedReplies_;
  std::string remoteUfrag_;
  std::string remotePassword_;

  Phase phase_ = Phase::kIdle;
  IceConnectionState state_ = IceConnectionState::kNew;
  std::vector<LocalEntry> locals_;
  std::vector<RemoteEntry> remotes_;
  Checklist checklist_;
  std::vector<Transaction> transactions_;
  std::optional<std::size_t> selected_;
  std::optional<std::size_t> nominating_;

  common::TimePoint startedAt_{};
  common::TimePoint nextCheckAt_{};
  common::TimePoint nextKeepaliveAt_{};
  common::TimePoint lastReceived_{};

  std::deque<Transmit> transmits_;
  std::deque<IceConnectionState> stateChanges_;
};

}  // namespace rtc::ice
