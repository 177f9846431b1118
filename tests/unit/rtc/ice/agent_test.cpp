#include "rtc/ice/agent.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "rtc/ice/agent_endpoint.hpp"
#include "rtc/stun/message_builder.hpp"

namespace rtc::ice {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using State = IceConnectionState;

Endpoint Ep(const char* address, std::uint16_t port) { return *ParseEndpoint(address, port); }

Candidate Host(const Endpoint& endpoint, std::uint16_t localPreference = 65535) {
  Candidate c;
  c.address = endpoint.address().to_string();
  c.port = endpoint.port();
  c.type = CandidateType::kHost;
  c.priority = CandidatePriority(CandidateType::kHost, localPreference, 1);
  c.foundation = ComputeFoundation(CandidateType::kHost, c.address, "udp", "");
  return c;
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One agent with its sockets: socket id -> the address it is bound to.
struct Side {
  Side(Role role, std::string ufrag, std::string pwd, std::uint64_t tieBreaker)
      : agent(role, ufrag, pwd, tieBreaker), ufrag(std::move(ufrag)), pwd(std::move(pwd)) {}
  Agent agent;
  std::string ufrag;
  std::string pwd;
  std::vector<std::pair<LocalSocketId, Endpoint>> sockets;
  std::vector<std::pair<State, common::TimePoint>> states;
  common::TimePoint lastDelivery{};

  void Bind(LocalSocketId id, const Endpoint& at, std::uint16_t localPreference = 65535) {
    sockets.emplace_back(id, at);
    ASSERT_TRUE(agent.AddLocalCandidate(id, Host(at, localPreference)));
  }
  std::vector<State> StateList() const {
    std::vector<State> out;
    for (const auto& [state, at] : states) out.push_back(state);
    return out;
  }
};

// Two agents joined by an in-memory network. `natA` rewrites the source address of A's packets
// as B sees them (and routes B's packets to that address back to A).
class Wire {
 public:
  Side a{Role::kControlling, "aaaa", "apassword-apassword-aa", 1000};
  Side b{Role::kControlled, "bbbb", "bpassword-bpassword-bb", 2000};
  common::TimePoint now{seconds(1000)};
  bool blocked = false;
  std::optional<Endpoint> natA;
  std::function<bool(const Transmit&)> drop;  // drops a datagram when it returns true

  void ExchangeCandidatesAndStart(bool giveAToB = true) {
    ASSERT_TRUE(a.agent.SetRemoteCredentials(b.ufrag, b.pwd));
    ASSERT_TRUE(b.agent.SetRemoteCredentials(a.ufrag, a.pwd));
    for (const auto& [id, at] : b.sockets) ASSERT_TRUE(a.agent.AddRemoteCandidate(Host(at), now));
    if (giveAToB) {
      for (const auto& [id, at] : a.sockets) ASSERT_TRUE(b.agent.AddRemoteCandidate(Host(at), now));
    }
    ASSERT_TRUE(a.agent.Start(now));
    ASSERT_TRUE(b.agent.Start(now));
  }

  void Pump() {
    for (int guard = 0; guard < 10000; ++guard) {
      auto fromA = a.agent.PollTransmit();
      auto fromB = b.agent.PollTransmit();
      if (!fromA && !fromB) break;
      if (fromA) Deliver(a, *fromA, b, false);
      if (fromB) Deliver(b, *fromB, a, true);
    }
    Drain(a);
    Drain(b);
  }

  void RunUntil(common::TimePoint end) {
    Pump();
    for (int guard = 0; guard < 100000; ++guard) {
      std::optional<common::TimePoint> next;
      for (Side* side : {&a, &b}) {
        if (auto d = side->agent.NextDeadline(); d && (!next || *d < *next)) next = d;
      }
      if (!next || *next > end) break;
      now = std::max(now, *next);
      a.agent.HandleTimeout(now);
      b.agent.HandleTimeout(now);
      Pump();
    }
    now = end;
  }
  void RunFor(common::Duration d) { RunUntil(now + d); }

 private:
  std::optional<Endpoint> SourceOf(const Side& side, LocalSocketId socket, bool isA) const {
    for (const auto& [id, at] : side.sockets) {
      if (id == socket) return isA && natA ? *natA : at;
    }
    return std::nullopt;
  }
  std::optional<LocalSocketId> SocketAt(const Side& side, const Endpoint& to, bool isA) const {
    for (const auto& [id, at] : side.sockets) {
      if (at == to || (isA && natA && *natA == to)) return id;
    }
    return std::nullopt;
  }
  void Deliver(const Side& sender, const Transmit& t, Side& receiver, bool receiverIsA) {
    if (blocked || (drop && drop(t))) return;
    auto from = SourceOf(sender, t.socket, !receiverIsA);
    auto socket = SocketAt(receiver, t.destination, receiverIsA);
    if (!from || !socket) return;
    receiver.lastDelivery = now;
    receiver.agent.HandleStun(*socket, *from, t.bytes, now);
  }
  void Drain(Side& side) {
    while (auto s = side.agent.PollStateChange()) side.states.emplace_back(*s, now);
  }
};

bool CarriesUseCandidate(const Transmit& t) {
  auto m = stun::ParseMessage(t.bytes);
  return m && m->messageClass == stun::MessageClass::kRequest && m->useCandidate;
}

TEST(Agent, TwoAgentsConnectAgreeOnThePairAndStayConnectedOnKeepalives) {
  Wire w;
  w.a.Bind(1, Ep("10.0.0.1", 1000));
  w.b.Bind(7, Ep("10.0.0.2", 2000));
  w.ExchangeCandidatesAndStart();
  w.RunFor(seconds(2));
  EXPECT_EQ(w.a.StateList(), (std::vector{State::kChecking, State::kConnected}));
  EXPECT_EQ(w.b.StateList(), (std::vector{State::kChecking, State::kConnected}));
  EXPECT_EQ(w.a.agent.Selected(), (SelectedPath{1, Ep("10.0.0.2", 2000)}));
  EXPECT_EQ(w.b.agent.Selected(), (SelectedPath{7, Ep("10.0.0.1", 1000)}));

  // A minute of keep-alives only: nobody goes quiet.
  w.RunFor(seconds(60));
  EXPECT_EQ(w.a.states.size(), 2u);
  EXPECT_EQ(w.b.states.size(), 2u);
}

TEST(Agent, OnlyTheControllingAgentsNominationSelectsAPair) {
  Wire w;
  w.a.Bind(1, Ep("10.0.0.1", 1000));
  w.b.Bind(7, Ep("10.0.0.2", 2000));
  w.drop = CarriesUseCandidate;
  w.ExchangeCandidatesAndStart();
  w.RunFor(seconds(3));
  // Checks pass both ways, but without USE-CANDIDATE nothing is selected.
  EXPECT_FALSE(w.a.agent.Selected());
  EXPECT_FALSE(w.b.agent.Selected());
  EXPECT_EQ(w.b.StateList(), (std::vector{State::kChecking}));

  w.drop = nullptr;
  w.RunFor(seconds(10));
  EXPECT_EQ(w.a.StateList(), (std::vector{State::kChecking, State::kConnected}));
  EXPECT_EQ(w.b.StateList(), (std::vector{State::kChecking, State::kConnected}));
}

TEST(Agent, SelectsTheHighestPriorityPair) {
  Wire w;
  w.a.Bind(1, Ep("10.0.0.1", 1000), 100);
  w.a.Bind(2, Ep("10.0.0.3", 1000), 200);
  w.b.Bind(7, Ep("10.0.0.2", 2000));
  w.ExchangeCandidatesAndStart();
  w.RunFor(seconds(3));
  EXPECT_EQ(w.a.agent.Selected(), (SelectedPath{2, Ep("10.0.0.2", 2000)}));
  EXPECT_EQ(w.b.agent.Selected(), (SelectedPath{7, Ep("10.0.0.3", 1000)}));
}

int CountUseCandidate(const std::vector<Transmit>& sent) {
  return static_cast<int>(std::ranges::count_if(sent, CarriesUseCandidate));
}

TEST(Agent, JoinsWithinTheExchangeOfMessagesWithoutAnyTimer) {
  struct Case {
    const char* name;
    bool controlledChecksFirst;  // as a viewer does, which has the offer before we have its answer
  };
  for (const Case c : {Case{"together", false}, Case{"controlled first", true}}) {
    SCOPED_TRACE(c.name);
    Wire w;
    w.a.Bind(1, Ep("10.0.0.1", 1000));
    w.b.Bind(7, Ep("10.0.0.2", 2000));
    std::vector<Transmit> fromA;
    w.drop = [&](const Transmit& t) {
      if (t.socket == 1) fromA.push_back(t);
      return false;
    };
    if (c.controlledChecksFirst) {
      ASSERT_TRUE(w.b.agent.SetRemoteCredentials(w.a.ufrag, w.a.pwd));
      ASSERT_TRUE(w.b.agent.AddRemoteCandidate(Host(Ep("10.0.0.1", 1000)), w.now));
      ASSERT_TRUE(w.b.agent.Start(w.now));
      w.Pump();  // A answers B's check before it knows B's credentials
      ASSERT_TRUE(w.a.agent.SetRemoteCredentials(w.b.ufrag, w.b.pwd));
      ASSERT_TRUE(w.a.agent.AddRemoteCandidate(Host(Ep("10.0.0.2", 2000)), w.now));
      ASSERT_TRUE(w.a.agent.Start(w.now));
    } else {
      w.ExchangeCandidatesAndStart();
    }
    const common::TimePoint start = w.now;
    w.Pump();  // messages only: the clock does not move
    EXPECT_EQ(w.a.agent.Selected(), (SelectedPath{1, Ep("10.0.0.2", 2000)}));
    EXPECT_EQ(w.b.agent.Selected(), (SelectedPath{7, Ep("10.0.0.1", 1000)}));
    ASSERT_EQ(w.a.states.size(), 2u);
    ASSERT_EQ(w.b.states.size(), 2u);
    EXPECT_EQ(w.a.states[1], std::pair(State::kConnected, start));
    EXPECT_EQ(w.b.states[1], std::pair(State::kConnected, start));
    EXPECT_EQ(CountUseCandidate(fromA), 1) << "one nomination, on the pair that succeeded";

    // Afterwards only keep-alives: no second nomination, nothing else reported.
    w.RunFor(seconds(10));
    EXPECT_EQ(CountUseCandidate(fromA), 1);
    EXPECT_EQ(w.a.states.size(), 2u);
    EXPECT_EQ(w.b.states.size(), 2u);
  }
}

TEST(Agent, KeepsTheFirstNominatedPairWhenABetterOneSucceedsLater) {
  // A's better address is unreachable at first, so the worse pair succeeds and is nominated.
  Wire w;
  w.a.Bind(1, Ep("10.0.0.1", 1000), 100);
  w.a.Bind(2, Ep("10.0.0.3", 1000), 200);
  w.b.Bind(7, Ep("10.0.0.2", 2000));
  bool betterReachable = false;
  std::vector<Transmit> fromA;
  w.drop = [&](const Transmit& t) {
    if (t.socket == 1 || t.socket == 2) fromA.push_back(t);
    const bool better = t.socket == 2 || t.destination == Ep("10.0.0.3", 1000);
    return better && !betterReachable;
  };
  w.ExchangeCandidatesAndStart();
  w.RunFor(seconds(1));
  ASSERT_EQ(w.a.agent.Selected(), (SelectedPath{1, Ep("10.0.0.2", 2000)}));

  // Now the better pair succeeds too, both ways; neither side moves off the nominated pair.
  betterReachable = true;
  w.RunFor(seconds(10));
  EXPECT_EQ(w.a.agent.Selected(), (SelectedPath{1, Ep("10.0.0.2", 2000)}));
  EXPECT_EQ(w.b.agent.Selected(), (SelectedPath{7, Ep("10.0.0.1", 1000)}));
  EXPECT_EQ(CountUseCandidate(fromA), 1);
  EXPECT_EQ(w.a.StateList(), (std::vector{State::kChecking, State::kConnected}));
  EXPECT_EQ(w.b.StateList(), (std::vector{State::kChecking, State::kConnected}));
}

TEST(Agent, RoleConflictLeavesTheLargerTieBreakerControlling) {
  for (Role both : {Role::kControlling, Role::kControlled}) {
    for (std::uint64_t bTieBreaker : {500u, 5000u}) {
      Wire w;
      w.a = Side(both, "aaaa", "apassword-apassword-aa", 1000);
      w.b = Side(both, "bbbb", "bpassword-bpassword-bb", bTieBreaker);
      w.a.Bind(1, Ep("10.0.0.1", 1000));
      w.b.Bind(7, Ep("10.0.0.2", 2000));
      w.ExchangeCandidatesAndStart();
      w.RunFor(seconds(5));
      const bool bWins = bTieBreaker > 1000;
      SCOPED_TRACE(testing::Message() << "role " << static_cast<int>(both) << " b " << bTieBreaker);
      EXPECT_EQ(w.a.agent.CurrentRole(), bWins ? Role::kControlled : Role::kControlling);
      EXPECT_EQ(w.b.agent.CurrentRole(), bWins ? Role::kControlling : Role::kControlled);
      EXPECT_EQ(w.a.StateList(), (std::vector{State::kChecking, State::kConnected}));
      EXPECT_EQ(w.b.StateList(), (std::vector{State::kChecking, State::kConnected}));
      EXPECT_EQ(w.a.agent.Selected(), (SelectedPath{1, Ep("10.0.0.2", 2000)}));
      EXPECT_EQ(w.b.agent.Selected(), (SelectedPath{7, Ep("10.0.0.1", 1000)}));
    }
  }
}

TEST(Agent, LearnsPeerReflexiveCandidatesOnBothSides) {
  // A sits behind a NAT and B never hears of A's candidates: B learns A's mapped address from
  // A's check, and A learns it from B's XOR-MAPPED-ADDRESS.
  Wire w;
  w.natA = Ep("198.51.100.1", 4000);
  w.a.Bind(1, Ep("10.0.0.1", 1000));
  w.b.Bind(7, Ep("10.0.0.2", 2000));
  w.ExchangeCandidatesAndStart(/*giveAToB=*/false);
  w.RunFor(seconds(3));
  EXPECT_EQ(w.a.StateList(), (std::vector{State::kChecking, State::kConnected}));
  EXPECT_EQ(w.b.StateList(), (std::vector{State::kChecking, State::kConnected}));
  EXPECT_EQ(w.b.agent.Selected(), (SelectedPath{7, Ep("198.51.100.1", 4000)}));
  const auto locals = w.a.agent.LocalCandidates();
  auto prflx = std::find_if(locals.begin(), locals.end(),
                            [](const Candidate& c) { return c.type == CandidateType::kPeerReflexive; });
  ASSERT_NE(prflx, locals.end());
  EXPECT_EQ(prflx->address, "198.51.100.1");
  EXPECT_EQ(prflx->port, 4000);
  EXPECT_EQ(prflx->relatedAddress, "10.0.0.1");
}

// A hand-driven peer for the credential tests.
class AgentWithFakePeer : public testing::Test {
 protected:
  static constexpr LocalSocketId kSocket = 3;
  const Endpoint local_ = Ep("10.0.0.1", 1000);
  const Endpoint peer_ = Ep("10.0.0.9", 9000);
  Agent agent_{Role::kControlled, "loca", "local-password-local-pw", 42};
  common::TimePoint now_{seconds(50)};

  void SetUp() override {
    ASSERT_TRUE(agent_.AddLocalCandidate(kSocket, Host(local_)));
    ASSERT_TRUE(agent_.SetRemoteCredentials("remo", "remote-password-remote"));
    ASSERT_TRUE(agent_.Start(now_));
    agent_.PollStateChange();
  }

  static std::vector<std::uint8_t> Request(std::string_view username, std::optional<std::string_view> key,
                                           bool useCandidate = false,
                                           std::optional<std::uint64_t> controlled = {}) {
    std::array<std::uint8_t, 256> buffer{};
    stun::MessageBuilder builder(buffer, stun::MessageClass::kRequest, stun::kMethodBinding, {9, 9, 9});
    builder.AddUsername(username);
    builder.AddPriority(CandidatePriority(CandidateType::kPeerReflexive, 65535, 1));
    if (controlled) {
      builder.AddIceControlled(*controlled);
    } else {
      builder.AddIceControlling(7);
    }
    if (useCandidate) builder.AddUseCandidate();
    if (key) builder.AddMessageIntegrity(Bytes(*key));
    builder.AddFingerprint();
    auto bytes = builder.Finish();
    return {bytes->begin(), bytes->end()};
  }

  std::vector<stun::Message> Sent(std::vector<Transmit>& keep) {
    std::vector<stun::Message> out;
    while (auto t = agent_.PollTransmit()) keep.push_back(std::move(*t));
    for (const auto& t : keep) out.push_back(*stun::ParseMessage(t.bytes));
    return out;
  }
};

TEST_F(AgentWithFakePeer, AnswersBadCredentialsWithErrorsAndNeverActsOnThem) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> request;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"wrong remote ufrag", Request("loca:evil", "local-password-local-pw", true), 401},
      {"wrong local ufrag", Request("locb:remo", "local-password-local-pw", true), 401},
      {"wrong password", Request("loca:remo", "remote-password-remote", true), 401},
      {"no integrity", Request("loca:remo", std::nullopt, true), 400},
  };
  for (const auto& c : cases) {
    agent_.HandleStun(kSocket, peer_, c.request, now_);
    std::vector<Transmit> keep;
    auto sent = Sent(keep);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].messageClass, stun::MessageClass::kErrorResponse) << c.name;
    ASSERT_TRUE(sent[0].errorCode) << c.name;
    EXPECT_EQ(sent[0].errorCode->code, c.code) << c.name;
  }
  // No pair was formed: no check ever goes to the sender, nothing is selected.
  for (int i = 0; i < 20; ++i) {
    now_ += milliseconds(200);
    agent_.HandleTimeout(now_);
  }
  EXPECT_FALSE(agent_.PollTransmit());
  EXPECT_FALSE(agent_.Selected());
  EXPECT_FALSE(agent_.PollStateChange());
}

// Error answers go to whatever source a request names, so every agent of an owner draws them from
// one shared budget; authenticated requests are answered whatever is left of it.
TEST_F(AgentWithFakePeer, AnswersUnauthenticatedRequestsOnlyWithinTheSharedBudget) {
  auto budget = std::make_shared<common::SharedTokenBucket>(1.0, 2.0);  // one a second, two at once
  common::TimePoint now{seconds(50)};
  const Endpoint victim = Ep("192.0.2.7", 53);
  const Endpoint peer = Ep("10.0.0.9", 9000);
  auto makeAgent = [&](const Endpoint& local) {
    auto agent = std::make_unique<Agent>(Role::kControlled, "loca", "local-password-local-pw", 42,
                                         AgentTiming{}, budget);
    EXPECT_TRUE(agent->AddLocalCandidate(3, Host(local)));
    EXPECT_TRUE(agent->SetRemoteCredentials("remo", "remote-password-remote"));
    EXPECT_TRUE(agent->Start(now));
    return agent;
  };
  auto a = makeAgent(Ep("10.0.0.1", 1000));
  auto b = makeAgent(Ep("10.0.0.2", 1000));
  // A bare 20-byte request, as a reflection attack sends it: no USERNAME, no MESSAGE-INTEGRITY.
  std::array<std::uint8_t, 64> buffer{};
  const auto bare =
      *stun::MessageBuilder(buffer, stun::MessageClass::kRequest, stun::kMethodBinding, {1, 2, 3}).Finish();
  const auto wrongKey = Request("loca:remo", "remote-password-remote");
  const auto authenticated = Request("loca:remo", "local-password-local-pw");
  auto sent = [](Agent& agent, const Endpoint& to, stun::MessageClass kind) {
    int count = 0;
    while (auto t = agent.PollTransmit()) {
      if (t->destination == to && stun::ParseMessage(t->bytes)->messageClass == kind) ++count;
    }
    return count;
  };

  for (int i = 0; i < 3; ++i) a->HandleStun(3, victim, bare, now);
  EXPECT_EQ(sent(*a, victim, stun::MessageClass::kErrorResponse), 2);
  b->HandleStun(3, victim, bare, now);
  b->HandleStun(3, victim, wrongKey, now);
  EXPECT_EQ(sent(*b, victim, stun::MessageClass::kErrorResponse), 0) << "the budget is shared";
  b->HandleStun(3, peer, authenticated, now);
  EXPECT_EQ(sent(*b, peer, stun::MessageClass::kSuccessResponse), 1);
  now += seconds(1);
  for (int i = 0; i < 3; ++i) a->HandleStun(3, victim, bare, now);
  EXPECT_EQ(sent(*a, victim, stun::MessageClass::kErrorResponse), 1) << "one token came back";
}

TEST_F(AgentWithFakePeer, AcceptsOnlyResponsesSignedWithTheRemotePassword) {
  // A valid nominating request: answered, and at once (no timer) a check goes back to the peer.
  agent_.HandleStun(kSocket, peer_, Request("loca:remo", "local-password-local-pw", true), now_);
  std::vector<Transmit> keep;
  auto sent = Sent(keep);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].messageClass, stun::MessageClass::kSuccessResponse);
  EXPECT_TRUE(stun::VerifyIntegrity(sent[0], Bytes("local-password-local-pw")));
  EXPECT_EQ(sent[0].xorMappedAddress, ToStunAddress(peer_));

  const stun::Message& check = sent[1];
  EXPECT_EQ(keep[1].destination, peer_);
  EXPECT_EQ(check.messageClass, stun::MessageClass::kRequest);
  EXPECT_EQ(check.username, "remo:loca");
  EXPECT_TRUE(check.iceControlled);
  EXPECT_TRUE(stun::VerifyIntegrity(check, Bytes("remote-password-remote")));

  auto response = [&](std::string_view key) {
    std::array<std::uint8_t, 256> buffer{};
    stun::MessageBuilder builder(buffer, stun::MessageClass::kSuccessResponse, stun::kMethodBinding,
                                 check.transactionId);
    builder.AddXorMappedAddress(ToStunAddress(local_));
    builder.AddMessageIntegrity(Bytes(key));
    builder.AddFingerprint();
    auto bytes = builder.Finish();
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  };
  agent_.HandleStun(kSocket, peer_, response("local-password-local-pw"), now_);  // wrong key
  EXPECT_FALSE(agent_.Selected());
  agent_.HandleStun(kSocket, peer_, response("remote-password-remote"), now_);
  EXPECT_EQ(agent_.Selected(), (SelectedPath{kSocket, peer_}));
  EXPECT_EQ(agent_.PollStateChange(), State::kConnected);
}

TEST_F(AgentWithFakePeer, ResolvesARoleConflictInARequestByTieBreaker) {
  // Both sides claim to be controlled; our tie-breaker is 42.
  agent_.HandleStun(kSocket, peer_, Request("loca:remo", "local-password-local-pw", false, 100), now_);
  std::vector<Transmit> keep;
  auto sent = Sent(keep);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].errorCode);
  EXPECT_EQ(sent[0].errorCode->code, 487);
  EXPECT_TRUE(stun::VerifyIntegrity(sent[0], Bytes("local-password-local-pw")));
  EXPECT_EQ(agent_.CurrentRole(), Role::kControlled);

  agent_.HandleStun(kSocket, peer_, Request("loca:remo", "local-password-local-pw", false, 7), now_);
  keep.clear();
  sent = Sent(keep);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].messageClass, stun::MessageClass::kSuccessResponse);
  EXPECT_EQ(agent_.CurrentRole(), Role::kControlling);
  // The triggered check back already speaks for the new role.
  EXPECT_EQ(sent[1].messageClass, stun::MessageClass::kRequest);
  EXPECT_TRUE(sent[1].iceControlling);
}

TEST(Agent, SilenceDisconnectsAt5sFailsAt30sAndThenStaysQuiet) {
  Wire w;
  w.a.Bind(1, Ep("10.0.0.1", 1000));
  w.b.Bind(7, Ep("10.0.0.2", 2000));
  w.ExchangeCandidatesAndStart();
  w.RunFor(seconds(3));
  ASSERT_EQ(w.a.StateList(), (std::vector{State::kChecking, State::kConnected}));
  w.blocked = true;
  const auto lastHeard = w.a.lastDelivery;
  w.RunFor(seconds(40));
  ASSERT_EQ(w.a.StateList(),
            (std::vector{State::kChecking, State::kConnected, State::kDisconnected, State::kFailed}));
  EXPECT_EQ(w.a.states[2].second, lastHeard + seconds(5));
  EXPECT_EQ(w.a.states[3].second, lastHeard + seconds(30));

  // Released: nothing more is sent, reported or selected, even when the peer speaks again.
  EXPECT_FALSE(w.a.agent.Selected());
  EXPECT_FALSE(w.a.agent.NextDeadline());
  w.blocked = false;
  w.b.agent.HandleTimeout(w.now);
  w.RunFor(seconds(10));
  EXPECT_FALSE(w.a.agent.PollTransmit());
  EXPECT_EQ(w.a.states.size(), 4u);
  w.a.agent.Close();
  EXPECT_EQ(w.a.agent.PollStateChange(), State::kClosed);
  EXPECT_FALSE(w.a.agent.PollStateChange());
}

TEST(Agent, ReconnectsWhenTrafficResumes) {
  struct Case {
    const char* name;
    bool byMediaOnly;  // resume through NoteInbound (DTLS/SRTP) while STUN stays blocked
  };
  for (const Case c : {Case{"stun", false}, Case{"media", true}}) {
    SCOPED_TRACE(c.name);
    Wire w;
    w.a.Bind(1, Ep("10.0.0.1", 1000));
    w.b.Bind(7, Ep("10.0.0.2", 2000));
    w.ExchangeCandidatesAndStart();
    w.RunFor(seconds(3));
    w.blocked = true;
    w.RunFor(seconds(8));
    ASSERT_EQ(w.a.StateList().back(), State::kDisconnected);
    if (c.byMediaOnly) {
      w.a.agent.NoteInbound(1, Ep("10.0.0.2", 2000), w.now);
      w.a.agent.NoteInbound(1, Ep("10.0.0.66", 2000), w.now);  // another source does not count
    } else {
      w.blocked = false;
    }
    w.RunFor(seconds(3));
    EXPECT_EQ(w.a.StateList(),
              (std::vector{State::kChecking, State::kConnected, State::kDisconnected, State::kConnected}));
  }
}

TEST(Agent, SendsTheFirstCheckAtOnceThenPacesAndFailsAfter30sOfCheckingWithoutSuccess) {
  struct Case {
    const char* name;
    std::vector<milliseconds> candidateAt;  // after Start; none of them ever answers
    std::set<common::Duration> checksAt;
  };
  const Case cases[] = {
      {"known at start",
       {milliseconds(0), milliseconds(0), milliseconds(0)},
       {milliseconds(0), milliseconds(200), milliseconds(400)}},
      // The first check waits for no timer; the next one keeps the pacing; a slot left unused
      // since the last check lets a later candidate go at once.
      {"trickled",
       {milliseconds(1000), milliseconds(1050), milliseconds(1500)},
       {milliseconds(1000), milliseconds(1200), milliseconds(1500)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(Role::kControlling, "aaaa", "apassword-apassword-aa", 1);
    ASSERT_TRUE(agent.AddLocalCandidate(1, Host(Ep("10.0.0.1", 1000))));
    ASSERT_TRUE(agent.SetRemoteCredentials("bbbb", "bpassword-bpassword-bb"));
    const common::TimePoint start{seconds(10)};
    common::TimePoint now = start;
    std::map<stun::TransactionId, common::Duration> firstSent;
    std::optional<bool> firstCheckByTimer;
    std::vector<State> states;
    const auto collect = [&](bool byTimer) {
      while (auto t = agent.PollTransmit()) {
        firstSent.emplace(stun::ParseMessage(t->bytes)->transactionId, now - start);
        if (!firstCheckByTimer) firstCheckByTimer = byTimer;
      }
      while (auto s = agent.PollStateChange()) states.push_back(*s);
    };
    std::size_t added = 0;
    const auto addDue = [&] {
      for (; added < c.candidateAt.size() && start + c.candidateAt[added] <= now; ++added) {
        // Distinct addresses, so distinct foundations that never freeze one another.
        const auto address = Ep(fmt::format("10.0.0.{}", 5 + added).c_str(), 5000);
        ASSERT_TRUE(agent.AddRemoteCandidate(Host(address), now));
        collect(false);
      }
    };
    addDue();
    ASSERT_TRUE(agent.Start(now));
    collect(false);
    while (auto deadline = agent.NextDeadline()) {
      now = *deadline;
      if (added < c.candidateAt.size()) now = std::min(now, start + c.candidateAt[added]);
      addDue();
      agent.HandleTimeout(now);
      collect(true);
      if (now - start > seconds(60)) break;
    }
    std::set<common::Duration> starts;
    for (const auto& [id, at] : firstSent) starts.insert(at);
    EXPECT_EQ(starts, c.checksAt);
    EXPECT_EQ(firstCheckByTimer, false) << "the first check waits for the owner's timer";
    EXPECT_EQ(states, (std::vector{State::kChecking, State::kFailed}));
    EXPECT_EQ(now - start, seconds(30));
  }
}

TEST(Agent, ReportsClosedOnlyWhenStartedAndBoundsRemoteCandidates) {
  Agent idle(Role::kControlling, "aaaa", "apassword-apassword-aa", 1);
  EXPECT_FALSE(idle.Start(common::TimePoint{})) << "start needs remote credentials";
  idle.Close();
  EXPECT_FALSE(idle.PollStateChange());

  Agent agent(Role::kControlling, "aaaa", "apassword-apassword-aa", 1);
  ASSERT_TRUE(agent.SetRemoteCredentials("bbbb", "bpassword-bpassword-bb"));
  EXPECT_FALSE(agent.SetRemoteCredentials("cccc", "bpassword-bpassword-bb"));
  for (std::size_t i = 0; i < Agent::kMaxRemoteCandidates; ++i) {
    ASSERT_TRUE(agent.AddRemoteCandidate(Host(Ep("10.1.0.1", static_cast<std::uint16_t>(1000 + i))), {}));
  }
  EXPECT_FALSE(agent.AddRemoteCandidate(Host(Ep("10.1.0.2", 1)), {}));
  ASSERT_TRUE(agent.Start(common::TimePoint{}));
  agent.Close();
  agent.Close();
  EXPECT_EQ(agent.PollStateChange(), State::kChecking);
  EXPECT_EQ(agent.PollStateChange(), State::kClosed);
  EXPECT_FALSE(agent.PollStateChange());
  EXPECT_FALSE(agent.NextDeadline());
}

}  // namespace
}  // namespace rtc::ice
