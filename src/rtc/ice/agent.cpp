#include "rtc/ice/agent.hpp"

#include <algorithm>
#include <array>

#include "common/random.hpp"
#include "rtc/ice/agent_endpoint.hpp"
#include "rtc/stun/message_builder.hpp"

namespace rtc::ice {
namespace {

using std::chrono::milliseconds;

// RFC 8445 section 14.3: a connectivity check's RTO is at least 500 ms.
constexpr milliseconds kInitialRto{500};
// RFC 8489 section 6.2.1: Rc = 7 transmissions, then wait Rm = 16 times the initial RTO.
constexpr int kMaxTransmissions = 7;
constexpr int kFinalWaitFactor = 16;
// Longest credential we keep (RFC 8839 section 5.4 allows up to 256 characters).
constexpr std::size_t kMaxCredentialLength = 256;
// Binding messages of this agent stay well below this size.
constexpr std::size_t kMessageBufferSize = 512;

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool SameFamily(const Endpoint& a, const Endpoint& b) { return a.address().is_v4() == b.address().is_v4(); }

std::uint16_t LocalPreferenceOf(std::uint32_t priority) { return static_cast<std::uint16_t>(priority >> 8); }

}  // namespace

Agent::Agent(Role role, std::string localUfrag, std::string localPassword, std::uint64_t tieBreaker,
             AgentTiming timing, std::shared_ptr<common::SharedTokenBucket> unauthenticatedReplies)
    : role_(role),
      localUfrag_(std::move(localUfrag)),
      localPassword_(std::move(localPassword)),
      tieBreaker_(tieBreaker),
      timing_(timing),
      unauthenticatedReplies_(std::move(unauthenticatedReplies)) {}

// ---- configuration ----

common::Status Agent::AddLocalCandidate(LocalSocketId socket, Candidate candidate) {
  if (!Live()) return common::Fail("ice: agent is no longer running");
  if (locals_.size() >= kMaxLocalCandidates) return common::Fail("ice: too many local candidates");
  auto endpoint = ParseEndpoint(candidate.address, candidate.port);
  if (!endpoint) return common::Fail("ice: local candidate address is not an IP address");
  locals_.push_back({socket, std::move(candidate), *endpoint});
  PairLocal(locals_.size() - 1);
  return {};
}

common::Status Agent::SetRemoteCredentials(std::string ufrag, std::string password) {
  if (ufrag.empty() || password.empty()) return common::Fail("ice: empty remote credentials");
  if (ufrag.size() > kMaxCredentialLength || password.size() > kMaxCredentialLength) {
    return common::Fail("ice: remote credentials too long");
  }
  if (!remoteUfrag_.empty() && (ufrag != remoteUfrag_ || password != remotePassword_)) {
    return common::Fail("ice: changing remote credentials (ICE restart) is not supported");
  }
  remoteUfrag_ = std::move(ufrag);
  remotePassword_ = std::move(password);
  return {};
}

common::Status Agent::AddRemoteCandidate(const Candidate& candidate, common::TimePoint now) {
  if (!Live()) return common::Fail("ice: agent is no longer running");
  if (candidate.transport != "udp" || candidate.component != 1) return {};
  auto endpoint = ParseEndpoint(candidate.address, candidate.port);
  if (!endpoint) return common::Fail("ice: remote candidate address is not an IP address");
  if (auto known = FindRemote(*endpoint)) {
    // A signalled candidate replaces the peer-reflexive one learnt from a check (RFC 8445 section 7.3.1.3).
    if (remotes_[*known].candidate.type == CandidateType::kPeerReflexive) {
      remotes_[*known].candidate = candidate;
      RecomputePriorities();
    }
    return {};
  }
  if (remotes_.size() >= kMaxRemoteCandidates) return common::Fail("ice: too many remote candidates");
  remotes_.push_back({candidate, *endpoint});
  PairRemote(remotes_.size() - 1);
  if (phase_ == Phase::kRunning) SendChecksDue(now);
  return {};
}

common::Status Agent::Start(common::TimePoint now) {
  if (phase_ != Phase::kIdle) return common::Fail("ice: agent already started");
  if (remoteUfrag_.empty()) return common::Fail("ice: remote credentials are not set");
  phase_ = Phase::kRunning;
  startedAt_ = now;
  nextCheckAt_ = now;
  Report(IceConnectionState::kChecking);
  SendChecksDue(now);
  return {};
}

void Agent::Close() {
  if (phase_ == Phase::kClosed) return;
  const bool started = phase_ != Phase::kIdle;
  Release();
  phase_ = Phase::kClosed;
  if (started) Report(IceConnectionState::kClosed);
}

// ---- candidates and pairs ----

std::optional<std::size_t> Agent::FindRemote(const Endpoint& endpoint) const {
  for (std::size_t i = 0; i < remotes_.size(); ++i) {
    if (remotes_[i].endpoint == endpoint) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> Agent::BestLocalOn(LocalSocketId socket) const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < locals_.size(); ++i) {
    if (locals_[i].socket != socket || locals_[i].candidate.type == CandidateType::kPeerReflexive) continue;
    if (!best || locals_[i].candidate.priority > locals_[*best].candidate.priority) best = i;
  }
  return best;
}

std::uint64_t Agent::PriorityOf(std::size_t local, std::size_t remote) const {
  const std::uint32_t l = locals_[local].candidate.priority;
  const std::uint32_t r = remotes_[remote].candidate.priority;
  return role_ == Role::kControlling ? PairPriority(l, r) : PairPriority(r, l);
}

void Agent::RecomputePriorities() {
  for (std::size_t i = 0; i < checklist_.Size(); ++i) {
    checklist_[i].priority = PriorityOf(checklist_[i].local, checklist_[i].remote);
  }
}

std::optional<std::size_t> Agent::PairUp(std::size_t local, std::size_t remote) {
  const LocalEntry& l = locals_[local];
  const RemoteEntry& r = remotes_[remote];
  if (!SameFamily(l.endpoint, r.endpoint) || l.candidate.component != r.candidate.component)
    return std::nullopt;
  if (auto existing = checklist_.Find(l.socket, remote)) {
    // Same base and remote: keep the higher-priority local candidate (RFC 8445 section 6.1.2.4).
    CandidatePair& pair = checklist_[*existing];
    if (l.candidate.priority > locals_[pair.local].candidate.priority) {
      pair.local = local;
      pair.priority = PriorityOf(local, remote);
    }
    return existing;
  }
  CandidatePair pair;
  pair.socket = l.socket;
  pair.local = local;
  pair.remote = remote;
  pair.foundation = l.candidate.foundation + ":" + r.candidate.foundation;
  pair.priority = PriorityOf(local, remote);
  return checklist_.Add(std::move(pair));
}

void Agent::PairLocal(std::size_t local) {
  for (std::size_t r = 0; r < remotes_.size(); ++r) PairUp(local, r);
}

void Agent::PairRemote(std::size_t remote) {
  for (std::size_t l = 0; l < locals_.size(); ++l) {
    if (locals_[l].candidate.type != CandidateType::kPeerReflexive) PairUp(l, remote);
  }
}

std::optional<std::size_t> Agent::AddPeerReflexiveRemote(const Endpoint& from, std::uint32_t priority) {
  if (remotes_.size() >= kMaxRemoteCandidates) return std::nullopt;
  Candidate candidate;
  candidate.address = from.address().to_string();
  candidate.port = from.port();
  candidate.type = CandidateType::kPeerReflexive;
  candidate.priority = priority;
  candidate.foundation = ComputeFoundation(CandidateType::kPeerReflexive, candidate.address, "udp", "");
  remotes_.push_back({std::move(candidate), from});
  return remotes_.size() - 1;
}

void Agent::NotePeerReflexiveLocal(std::size_t pairIndex, const Endpoint& mapped, std::uint32_t priority) {
  CandidatePair& pair = checklist_[pairIndex];
  for (std::size_t i = 0; i < locals_.size(); ++i) {
    if (locals_[i].socket == pair.socket && locals_[i].endpoint == mapped) return;  // already known
  }
  if (locals_.size() >= kMaxLocalCandidates) return;
  const LocalEntry& base = locals_[pair.local];
  Candidate candidate;
  candidate.address = mapped.address().to_string();
  candidate.port = mapped.port();
  candidate.type = CandidateType::kPeerReflexive;
  candidate.priority = priority;
  candidate.component = base.candidate.component;
  candidate.relatedAddress = base.endpoint.address().to_string();
  candidate.relatedPort = base.endpoint.port();
  candidate.foundation =
      ComputeFoundation(CandidateType::kPeerReflexive, *candidate.relatedAddress, "udp", "");
  locals_.push_back({pair.socket, std::move(candidate), mapped});
  // The valid pair's local candidate is the peer-reflexive one (RFC 8445 section 7.2.5.3.1).
  pair.local = locals_.size() - 1;
  pair.priority = PriorityOf(pair.local, pair.remote);
}

// ---- inbound ----

void Agent::HandleStun(LocalSocketId socket, const Endpoint& from, std::span<const std::uint8_t> datagram,
                       common::TimePoint now) {
  if (!Live()) return;
  auto message = stun::ParseMessage(datagram);
  if (!message || message->method != stun::kMethodBinding) return;
  switch (message->messageClass) {
    case stun::MessageClass::kRequest:
      HandleRequest(socket, from, *message, now);
      break;
    case stun::MessageClass::kIndication:
      NoteReceived(socket, from, now);  // a keep-alive from the peer
      break;
    case stun::MessageClass::kSuccessResponse:
    case stun::MessageClass::kErrorResponse:
      HandleResponse(socket, from, *message, now);
      break;
  }
  if (phase_ == Phase::kRunning) SendChecksDue(now);
}

void Agent::NoteInbound(LocalSocketId socket, const Endpoint& from, common::TimePoint now) {
  if (phase_ == Phase::kRunning) NoteReceived(socket, from, now);
}

bool Agent::UsernameMatches(std::string_view username) const {
  // "<our ufrag>:<their ufrag>" (RFC 8445 section 7.2.2); before their ufrag is known only our
  // half can be checked, and the integrity check with our password still applies.
  if (username.size() <= localUfrag_.size() || !username.starts_with(localUfrag_) ||
      username[localUfrag_.size()] != ':') {
    return false;
  }
  return remoteUfrag_.empty() || username.substr(localUfrag_.size() + 1) == remoteUfrag_;
}

// RFC 8445 section 7.3.1.1. Returns false when the request was answered with a role conflict and must not
// be processed further.
bool Agent::ResolveRoleConflict(LocalSocketId socket, const Endpoint& from, const stun::Message& request) {
  if (role_ == Role::kControlling && request.iceControlling) {
    if (tieBreaker_ >= *request.iceControlling) {
      SendError(socket, from, request.transactionId, stun::kRoleConflict, true);
      return false;
    }
    SwitchRole();
  } else if (role_ == Role::kControlled && request.iceControlled) {
    if (tieBreaker_ < *request.iceControlled) {
      SendError(socket, from, request.transactionId, stun::kRoleConflict, true);
      return false;
    }
    SwitchRole();
  }
  return true;
}

void Agent::SwitchRole() {
  role_ = role_ == Role::kControlling ? Role::kControlled : Role::kControlling;
  nominating_.reset();
  RecomputePriorities();
}

void Agent::HandleRequest(LocalSocketId socket, const Endpoint& from, const stun::Message& request,
                          common::TimePoint now) {
  // RFC 8489 section 9.1.3: missing credentials are a bad request, wrong ones unauthorized; neither
  // is processed.
  if (!request.username || !request.HasIntegrity()) {
    SendUnauthenticatedError(socket, from, request.transactionId, stun::kBadRequest, now);
    return;
  }
  if (!UsernameMatches(*request.username) || !stun::VerifyIntegrity(request, AsBytes(localPassword_))) {
    SendUnauthenticatedError(socket, from, request.transactionId, stun::kUnauthorized, now);
    return;
  }
  auto local = BestLocalOn(socket);
  if (!local || !ResolveRoleConflict(socket, from, request)) return;
  SendSuccess(socket, from, request.transactionId);
  NoteReceived(socket, from, now);

  auto remote = FindRemote(from);
  if (!remote) remote = AddPeerReflexiveRemote(from, request.priority.value_or(0));
  if (!remote) return;
  auto pairIndex = PairUp(*local, *remote);
  if (!pairIndex) return;
  CandidatePair& pair = checklist_[*pairIndex];
  // Triggered check (RFC 8445 section 7.3.1.4); a check already in flight is left to finish.
  if (pair.state != PairState::kSucceeded && pair.state != PairState::kInProgress) {
    pair.state = PairState::kWaiting;
    checklist_.PushTriggered(*pairIndex);
  }
  if (role_ == Role::kControlled && request.useCandidate) {
    if (pair.valid) {
      Nominate(*pairIndex, now);
    } else {
      pair.nominateOnSuccess = true;
    }
  }
}

void Agent::HandleResponse(LocalSocketId socket, const Endpoint& from, const stun::Message& response,
                           common::TimePoint now) {
  auto found = FindTransaction(response.transactionId);
  // Responses are signed with the remote password; anything else is never accepted.
  if (!found || !stun::VerifyIntegrity(response, AsBytes(remotePassword_))) return;
  const Transaction transaction = transactions_[*found];
  transactions_.erase(transactions_.begin() + static_cast<std::ptrdiff_t>(*found));
  if (transaction.keepalive) {
    NoteReceived(socket, from, now);
    return;
  }
  CandidatePair& pair = checklist_[transaction.pair];
  if (nominating_ == transaction.pair) nominating_.reset();
  // RFC 8445 section 7.2.5.2.1: the response must come from where the request went.
  if (socket != pair.socket || from != remotes_[pair.remote].endpoint) {
    pair.state = PairState::kFailed;
    return;
  }
  if (response.messageClass == stun::MessageClass::kErrorResponse) {
    if (response.errorCode && response.errorCode->code == stun::kRoleConflict.code) {
      // RFC 8445 section 7.2.5.1: switch role (unless already switched) and check again.
      if (role_ == transaction.role) SwitchRole();
      pair.state = PairState::kWaiting;
      checklist_.PushTriggered(transaction.pair);
    } else {
      pair.state = PairState::kFailed;
    }
    return;
  }
  if (response.xorMappedAddress) {
    NotePeerReflexiveLocal(transaction.pair, ToEndpoint(*response.xorMappedAddress), transaction.priority);
  }
  CandidatePair& succeeded = checklist_[transaction.pair];
  succeeded.state = PairState::kSucceeded;
  succeeded.valid = true;
  checklist_.UnfreezeFoundation(succeeded.foundation);
  NoteReceived(socket, from, now);
  const bool nominatedByUs = role_ == Role::kControlling && transaction.useCandidate;
  const bool nominatedByPeer = role_ == Role::kControlled && succeeded.nominateOnSuccess;
  if (nominatedByUs || nominatedByPeer) {
    Nominate(transaction.pair, now);
  } else if (role_ == Role::kControlling) {
    StartNomination();
  }
}

void Agent::StartNomination() {
  if (selected_ || nominating_) return;
  auto best = checklist_.BestValidUnnominated();
  if (!best) return;
  nominating_ = best;
  checklist_[*best].useCandidate = true;
  checklist_.PushTriggered(*best);
}

void Agent::Nominate(std::size_t pairIndex, common::TimePoint now) {
  checklist_[pairIndex].nominated = true;
  // The controlled agent follows the best nominated pair; the controlling one keeps its first.
  const std::optional<std::size_t> choice =
      role_ == Role::kControlled || !selected_ ? checklist_.BestNominated() : selected_;
  if (choice == selected_) return;
  const bool first = !selected_;
  selected_ = choice;
  lastReceived_ = now;
  nextKeepaliveAt_ = now + timing_.keepaliveInterval;
  if (first && phase_ == Phase::kRunning) Report(IceConnectionState::kConnected);
}

void Agent::NoteReceived(LocalSocketId socket, const Endpoint& from, common::TimePoint now) {
  if (!selected_) return;
  const CandidatePair& pair = checklist_[*selected_];
  if (pair.socket != socket || remotes_[pair.remote].endpoint != from) return;
  lastReceived_ = now;
  if (state_ == IceConnectionState::kDisconnected) Report(IceConnectionState::kConnected);
}

// ---- outbound ----

void Agent::Queue(LocalSocketId socket, const Endpoint& to, std::span<const std::uint8_t> bytes) {
  if (transmits_.size() >= kMaxQueuedTransmits) return;  // the owner stopped polling: shed load
  transmits_.push_back({socket, to, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

void Agent::SendSuccess(LocalSocketId socket, const Endpoint& to, const stun::TransactionId& id) {
  std::array<std::uint8_t, kMessageBufferSize> buffer;
  stun::MessageBuilder builder(buffer, stun::MessageClass::kSuccessResponse, stun::kMethodBinding, id);
  builder.AddXorMappedAddress(ToStunAddress(to));
  builder.AddMessageIntegrity(AsBytes(localPassword_));
  builder.AddFingerprint();
  if (auto bytes = builder.Finish()) Queue(socket, to, *bytes);
}

void Agent::SendError(LocalSocketId socket, const Endpoint& to, const stun::TransactionId& id,
                      const stun::ErrorCode& error, bool withIntegrity) {
  std::array<std::uint8_t, kMessageBufferSize> buffer;
  stun::MessageBuilder builder(buffer, stun::MessageClass::kErrorResponse, stun::kMethodBinding, id);
  builder.AddErrorCode(error.code, error.reason);
  if (withIntegrity) builder.AddMessageIntegrity(AsBytes(localPassword_));
  builder.AddFingerprint();
  if (auto bytes = builder.Finish()) Queue(socket, to, *bytes);
}

// Nobody proved who sent the request, so the answer may go to a spoofed victim: past the shared
// budget it is dropped, which the sender cannot tell from a lost answer.
void Agent::SendUnauthenticatedError(LocalSocketId socket, const Endpoint& to, const stun::TransactionId& id,
                                     const stun::ErrorCode& error, common::TimePoint now) {
  if (unauthenticatedReplies_ && !unauthenticatedReplies_->TryTake(now)) return;
  SendError(socket, to, id, error, false);
}

void Agent::SendRequest(const Transaction& transaction) {
  const CandidatePair& pair = checklist_[transaction.pair];
  std::array<std::uint8_t, kMessageBufferSize> buffer;
  stun::MessageBuilder builder(buffer, stun::MessageClass::kRequest, stun::kMethodBinding, transaction.id);
  builder.AddUsername(remoteUfrag_ + ":" + localUfrag_);
  builder.AddPriority(transaction.priority);
  if (transaction.role == Role::kControlling) {
    builder.AddIceControlling(tieBreaker_);
    if (transaction.useCandidate) builder.AddUseCandidate();
  } else {
    builder.AddIceControlled(tieBreaker_);
  }
  builder.AddMessageIntegrity(AsBytes(remotePassword_));
  builder.AddFingerprint();
  if (auto bytes = builder.Finish()) Queue(pair.socket, remotes_[pair.remote].endpoint, *bytes);
}

void Agent::SendCheck(std::size_t pairIndex, common::TimePoint now) {
  CandidatePair& pair = checklist_[pairIndex];
  const Candidate& local = locals_[pair.local].candidate;
  Transaction transaction;
  common::RandomBytes(transaction.id);
  transaction.pair = pairIndex;
  transaction.role = role_;
  transaction.useCandidate = role_ == Role::kControlling && pair.useCandidate;
  // PRIORITY is what a peer-reflexive candidate of this base would get (RFC 8445 section 7.1.1).
  transaction.priority =
      CandidatePriority(CandidateType::kPeerReflexive, LocalPreferenceOf(local.priority), local.component);
  transaction.sends = 1;
  transaction.interval = kInitialRto;
  transaction.nextAt = now + kInitialRto;
  pair.useCandidate = false;
  pair.state = PairState::kInProgress;
  SendRequest(transaction);
  transactions_.push_back(transaction);
}

void Agent::SendKeepalive(common::TimePoint now) {
  std::erase_if(transactions_, [](const Transaction& t) { return t.keepalive; });
  const CandidatePair& pair = checklist_[*selected_];
  Transaction transaction;
  common::RandomBytes(transaction.id);
  transaction.pair = *selected_;
  transaction.keepalive = true;
  transaction.role = role_;
  transaction.priority = CandidatePriority(CandidateType::kPeerReflexive,
                                           LocalPreferenceOf(locals_[pair.local].candidate.priority),
                                           locals_[pair.local].candidate.component);
  transaction.sends = kMaxTransmissions;  // never retransmitted: the next keep-alive follows anyway
  transaction.nextAt = now + timing_.keepaliveInterval;
  SendRequest(transaction);
  transactions_.push_back(transaction);
  nextKeepaliveAt_ = now + timing_.keepaliveInterval;
}

// Triggered checks (answers to the peer's checks, retries after a role conflict, the nomination)
// go out at once instead of waiting for a pacing slot: each answers one authenticated message of
// the peer's, or is our single nomination, so they cannot outpace the peer. Ordinary checks keep
// the pacing, and the first of them goes out as soon as there is a pair to check. They stop once a
// pair is selected; triggered ones still answer the peer.
void Agent::SendChecksDue(common::TimePoint now) {
  while (auto triggered = checklist_.PopTriggered()) SendCheck(*triggered, now);
  if (selected_ || now < nextCheckAt_) return;
  auto ordinary = checklist_.NextOrdinary();
  if (!ordinary) return;
  SendCheck(*ordinary, now);
  nextCheckAt_ = now + timing_.checkInterval;
}

std::optional<std::size_t> Agent::FindTransaction(const stun::TransactionId& id) const {
  for (std::size_t i = 0; i < transactions_.size(); ++i) {
    if (transactions_[i].id == id) return i;
  }
  return std::nullopt;
}

void Agent::RetransmitDue(common::TimePoint now) {
  for (std::size_t i = 0; i < transactions_.size();) {
    Transaction& t = transactions_[i];
    if (now < t.nextAt) {
      ++i;
      continue;
    }
    if (t.sends >= kMaxTransmissions) {
      if (!t.keepalive) {
        checklist_[t.pair].state = PairState::kFailed;
        if (nominating_ == t.pair) nominating_.reset();
      }
      transactions_.erase(transactions_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++t.sends;
    t.interval *= 2;
    t.nextAt = now + (t.sends == kMaxTransmissions ? kFinalWaitFactor * kInitialRto : t.interval);
    SendRequest(t);
    ++i;
  }
  if (role_ == Role::kControlling) StartNomination();
}

// ---- time ----

void Agent::HandleTimeout(common::TimePoint now) {
  if (phase_ != Phase::kRunning) return;
  RetransmitDue(now);
  SendChecksDue(now);
  if (selected_ && now >= nextKeepaliveAt_) SendKeepalive(now);
  CheckLiveness(now);
}

void Agent::CheckLiveness(common::TimePoint now) {
  if (!selected_) {
    if (now - startedAt_ >= timing_.checkingTimeout) Fail();
    return;
  }
  const auto silence = now - lastReceived_;
  if (silence >= timing_.disconnectedAfter + timing_.failedAfter) {
    Fail();
  } else if (silence >= timing_.disconnectedAfter && state_ == IceConnectionState::kConnected) {
    Report(IceConnectionState::kDisconnected);
  }
}

std::optional<common::TimePoint> Agent::NextDeadline() const {
  if (phase_ != Phase::kRunning) return std::nullopt;
  std::optional<common::TimePoint> next;
  auto consider = [&next](common::TimePoint t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& t : transactions_) consider(t.nextAt);
  if (!selected_ && checklist_.HasOrdinary()) consider(nextCheckAt_);
  if (selected_) {
    consider(nextKeepaliveAt_);
    if (state_ == IceConnectionState::kConnected) consider(lastReceived_ + timing_.disconnectedAfter);
    consider(lastReceived_ + timing_.disconnectedAfter + timing_.failedAfter);
  } else {
    consider(startedAt_ + timing_.checkingTimeout);
  }
  return next;
}

// ---- output and teardown ----

std::optional<Transmit> Agent::PollTransmit() {
  if (transmits_.empty()) return std::nullopt;
  Transmit transmit = std::move(transmits_.front());
  transmits_.pop_front();
  return transmit;
}

std::optional<IceConnectionState> Agent::PollStateChange() {
  if (stateChanges_.empty()) return std::nullopt;
  const IceConnectionState state = stateChanges_.front();
  stateChanges_.pop_front();
  return state;
}

std::optional<SelectedPath> Agent::Selected() const {
  if (!selected_) return std::nullopt;
  const CandidatePair& pair = checklist_[*selected_];
  return SelectedPath{pair.socket, remotes_[pair.remote].endpoint};
}

std::optional<std::pair<Candidate, Candidate>> Agent::SelectedCandidates() const {
  if (!selected_) return std::nullopt;
  const CandidatePair& pair = checklist_[*selected_];
  return std::pair{locals_[pair.local].candidate, remotes_[pair.remote].candidate};
}

std::vector<Candidate> Agent::LocalCandidates() const {
  std::vector<Candidate> out;
  out.reserve(locals_.size());
  for (const auto& local : locals_) out.push_back(local.candidate);
  return out;
}

void Agent::Report(IceConnectionState state) {
  state_ = state;
  stateChanges_.push_back(state);
}

void Agent::Fail() {
  Release();
  phase_ = Phase::kFailed;
  Report(IceConnectionState::kFailed);
}

void Agent::Release() {
  checklist_.Clear();
  locals_.clear();
  remotes_.clear();
  transactions_.clear();
  transmits_.clear();
  selected_.reset();
  nominating_.reset();
}

}  // namespace rtc::ice
