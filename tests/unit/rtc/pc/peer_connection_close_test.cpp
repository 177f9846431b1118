#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "peer_connection_fixture.hpp"
#include "rtc/pc/latch.hpp"

namespace rtc::pc {
namespace {

using namespace testing;

// Records the handler's calls; lets a test wait for one state.
class StateLog {
 public:
  void Add(IceConnectionState state) {
    std::lock_guard lock(mu_);
    states_.push_back(state);
    changed_.notify_all();
  }
  bool WaitFor(IceConnectionState state) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kHangGuard, [&] { return std::ranges::count(states_, state) > 0; });
  }
  std::vector<IceConnectionState> States() {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<IceConnectionState> states_;
};

// Polls until every pointer has expired; the connection's last work runs on the loop after Close.
template <typename... T>
bool AllExpire(const std::weak_ptr<T>&... weak) {
  const auto end = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < end) {
    if ((weak.expired() && ...)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class CloseTest : public ::testing::Test {
 protected:
  std::shared_ptr<EventLoop> loop_ = std::make_shared<EventLoop>(2);
  Stack stack_ = MakeStack(loop_);
};

TEST_F(CloseTest, LaterCallsFailAsClosedAndGatheringWaitersAreReleased) {
  Connection c = MakeConnection(stack_);
  auto waiter = std::async(std::launch::async, [signal = c.pc->GatheringComplete()] { signal->Wait(); });
  ASSERT_TRUE(c.pc->Close());
  ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(c.pc->GatheringComplete()->Done());
  EXPECT_EQ(c.pc->GetSignalingState(), SignalingState::kClosed);

  const std::string closed = "InvalidStateError: connection closed";
  const std::array<std::uint8_t, 8> rr{0x80, 201, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(c.pc->Close().error().Text(), closed);
  EXPECT_EQ(c.pc->CreateOffer().error().Text(), closed);
  EXPECT_EQ(c.pc->SetLocalDescription({SdpType::kOffer, "v=0"}).error().Text(), closed);
  EXPECT_EQ(
      c.pc->SetRemoteDescription({SdpType::kAnswer, AnswerTo(MakeConnection(stack_).pc->CreateOffer()->sdp)})
          .error()
          .Text(),
      closed);
  EXPECT_EQ(c.pc->AddIceCandidate({"", {}, {}, {}}).error().Text(), closed);
  EXPECT_EQ(c.pc->WriteRtcp(rr).error().Text(), closed);
  EXPECT_EQ(c.pc->AddTrack(*media::LocalRtpTrack::Create(kVp8, "v2", "s")).error().Text(), closed);
}

TEST_F(CloseTest, ClosingBeforeTheAnswerReportsNothing) {
  Connection c = MakeConnection(stack_);
  StateLog log;
  c.pc->OnIceConnectionStateChange([&log](IceConnectionState s) { log.Add(s); });
  OfferAndGather(*c.pc);
  ASSERT_TRUE(c.pc->Close());
  std::weak_ptr<media::RtpSender> sender = c.pc->GetSenders()[0];
  c = {};
  ASSERT_TRUE(AllExpire(sender));  // everything has run; no notification was queued
  EXPECT_TRUE(log.States().empty());
}

// After the answer ICE has started: the handler hears "checking", may call back into the
// connection while it runs, and hears "closed" last; the senders are unbound by Close.
TEST_F(CloseTest, ClosingAfterTheAnswerReportsClosedLastAndUnbindsTheSenders) {
  Connection c = MakeConnection(stack_);
  StateLog log;
  std::atomic<std::size_t> sendersSeen{0};
  std::atomic<int> stateSeenInHandler{0};
  c.pc->OnIceConnectionStateChange([&, weak = c.pc.Weak()](IceConnectionState s) {
    if (auto pc = weak.lock()) {
      sendersSeen = pc->GetSenders().size();
      if (s == IceConnectionState::kChecking)
        stateSeenInHandler = static_cast<int>(pc->GetIceConnectionState());
    }
    log.Add(s);
  });
  ASSERT_TRUE(c.pc->SetRemoteDescription({SdpType::kAnswer, AnswerTo(OfferAndGather(*c.pc))}));
  ASSERT_TRUE(log.WaitFor(IceConnectionState::kChecking));
  EXPECT_EQ(sendersSeen.load(), 2u);
  EXPECT_EQ(stateSeenInHandler.load(), static_cast<int>(IceConnectionState::kChecking));
  EXPECT_EQ(c.pc->GetIceConnectionState(), IceConnectionState::kChecking);

  ASSERT_TRUE(c.pc->Close());
  for (const auto& sender : c.pc->GetSenders()) EXPECT_FALSE(sender->Bound());
  EXPECT_EQ(c.video->BindingCount(), 0u);
  ASSERT_TRUE(log.WaitFor(IceConnectionState::kClosed));
  EXPECT_EQ(log.States(), (std::vector{IceConnectionState::kChecking, IceConnectionState::kClosed}));
}

// Nothing may keep a closed connection alive: not its reads, timers or notifications, not a
// handler that holds the connection itself, not the tracks' bindings.
TEST_F(CloseTest, NothingOutlivesAClosedConnection) {
  std::weak_ptr<PeerConnection> handle;
  std::weak_ptr<media::RtpSender> videoSender;
  std::weak_ptr<media::RtpSender> audioSender;
  std::weak_ptr<media::LocalRtpTrack> video;
  auto handlerCalls = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<std::atomic<int>> handlerState = handlerCalls;
  {
    Connection c = MakeConnection(stack_);
    // A handler holding the connection strongly: only Close dropping the handler breaks this cycle.
    c.pc->OnIceConnectionStateChange(
        [pc = c.pc.Weak().lock(), calls = std::move(handlerCalls)](IceConnectionState) { ++*calls; });
    ASSERT_TRUE(c.pc->SetRemoteDescription({SdpType::kAnswer, AnswerTo(OfferAndGather(*c.pc))}));
    handle = c.pc.Weak();
    videoSender = c.pc->GetSenders()[0];
    audioSender = c.pc->GetSenders()[1];
    video = c.video;
    ASSERT_TRUE(c.pc->Close());
  }
  EXPECT_TRUE(AllExpire(handle, videoSender, audioSender, video, handlerState));
}

// Dropping the last handle without Close closes the connection.
TEST_F(CloseTest, DroppingTheLastHandleReleasesAnOpenConnection) {
  std::weak_ptr<media::RtpSender> sender;
  {
    Connection c = MakeConnection(stack_);
    ASSERT_TRUE(c.pc->SetRemoteDescription({SdpType::kAnswer, AnswerTo(OfferAndGather(*c.pc))}));
    sender = c.pc->GetSenders()[0];
  }
  EXPECT_TRUE(AllExpire(sender));
}

// The handle cannot be captured by a handler (it is move-only, a handler must be copyable), and
// what a handler can capture does not keep the connection open: dropping the last handle without
// Close still closes it, the handler hears "closed" and then everything is released, whether the
// handler reaches the connection weakly or holds the connection object itself.
TEST_F(CloseTest, DroppingTheHandleClosesAConnectionThatItsHandlerReaches) {
  static_assert(!std::is_copy_constructible_v<PeerConnectionHandle>);
  for (const bool strong : {false, true}) {
    SCOPED_TRACE(strong ? "handler holds the connection" : "handler holds a weak reference");
    auto log = std::make_shared<StateLog>();
    std::weak_ptr<StateLog> handlerState = log;
    std::weak_ptr<PeerConnection> connection;
    std::weak_ptr<media::RtpSender> sender;
    auto sendersSeen = std::make_shared<std::atomic<std::size_t>>(0);
    {
      Connection c = MakeConnection(stack_);
      connection = c.pc.Weak();
      auto held = strong ? c.pc.Weak().lock() : nullptr;
      c.pc->OnIceConnectionStateChange([held, weak = c.pc.Weak(), log, sendersSeen](IceConnectionState s) {
        if (auto pc = weak.lock()) *sendersSeen = pc->GetSenders().size();
        log->Add(s);
      });
      ASSERT_TRUE(c.pc->SetRemoteDescription({SdpType::kAnswer, AnswerTo(OfferAndGather(*c.pc))}));
      ASSERT_TRUE(log->WaitFor(IceConnectionState::kChecking));
      EXPECT_EQ(sendersSeen->load(), 2u);
      sender = c.pc->GetSenders()[0];
    }
    EXPECT_TRUE(log->WaitFor(IceConnectionState::kClosed));
    log.reset();
    EXPECT_TRUE(AllExpire(connection, sender, handlerState));
  }
}

// Holds every thread of the loop in a task until Release, as a loop busy with other work would.
class BusyLoop {
 public:
  BusyLoop(EventLoop& loop, std::ptrdiff_t threads) : occupied_(threads) {
    for (std::ptrdiff_t i = 0; i < threads; ++i) {
      boost::asio::post(loop.Context(), [this] {
        occupied_.count_down();
        released_.Wait();
      });
    }
    occupied_.wait();
  }
  ~BusyLoop() { Release(); }
  void Release() { released_.Release(); }

 private:
  std::latch occupied_;
  Latch released_;
};

// The teardown signal is what a process about to end waits on: it must not come before the
// teardown has run (a loop that cannot run it leaves a bounded wait empty-handed), and must come
// once the loop gets to it, for every connection closed, with the teardown's work done.
TEST_F(CloseTest, TheTeardownSignalComesOnlyOnceTheLoopHasRunEachTeardown) {
  std::vector<Connection> connections;
  for (int i = 0; i < 8; ++i) {
    connections.push_back(MakeConnection(stack_));
    Connection& c = connections.back();
    ASSERT_TRUE(c.pc->SetRemoteDescription({SdpType::kAnswer, AnswerTo(OfferAndGather(*c.pc))}));
  }
  EXPECT_FALSE(connections[0].pc->TeardownComplete()->WaitUntil(common::Clock::now()));

  BusyLoop busy(*loop_, 2);
  for (Connection& c : connections) ASSERT_TRUE(c.pc->Close());
  EXPECT_FALSE(connections[0].pc->TeardownComplete()->WaitUntil(common::Clock::now() + 50ms));
  busy.Release();

  const auto deadline = common::Clock::now() + kHangGuard;
  for (Connection& c : connections) {
    ASSERT_TRUE(c.pc->TeardownComplete()->WaitUntil(deadline));
    EXPECT_EQ(c.pc->GetIceConnectionState(), IceConnectionState::kClosed);
  }
}

TEST_F(CloseTest, ReassigningAHandleClosesTheConnectionItHeld) {
  Connection first = MakeConnection(stack_);
  Connection second = MakeConnection(stack_);
  std::weak_ptr<PeerConnection> firstConnection = first.pc.Weak();
  first.pc = std::move(second.pc);
  EXPECT_TRUE(AllExpire(firstConnection));
  EXPECT_FALSE(second.pc);
  EXPECT_EQ(first.pc->GetSignalingState(), SignalingState::kStable);
}

}  // namespace
}  // namespace rtc::pc
