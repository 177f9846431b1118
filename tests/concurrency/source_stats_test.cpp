#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.hpp"

namespace sidecar::concurrency {
namespace {

class SourceStatsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // An encoder that exits at once: each request starts and reaps a real child.
    ::setenv("FFMPEG_PATH", "true", 1);
  }
  void TearDown() override {
    ::unsetenv("FFMPEG_PATH");
    ServiceTest::TearDown();
  }
};

// Source changes from two request threads while statistics are read: every snapshot names one
// of the requested sources whole (short and heap-sized texts alike), and the last request wins.
TEST_F(SourceStatsTest, StatsSeeTheOldOrTheNewSourceNeverAMix) {
  const std::vector<std::string> sources{
      "",
      "/nonexistent/a.webm",
      "http://127.0.0.1:9/" + std::string(200, 'b') + ".webm",
      "/nonexistent/" + std::string(100, 'c') + ".mkv",
  };
  const std::set<std::string> known(sources.begin(), sources.end());
  constexpr int kRequestsPerThread = 40;

  std::atomic<bool> requesting{true};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::string tornExample;
  std::thread reader([&] {
    while (requesting) {
      StatsSnapshot stats = service_.GetStats();
      ++reads;
      if (!known.contains(stats.source) && torn++ == 0) tornExample = stats.source;
      EXPECT_EQ(stats.videoPort, service_.videoPort);
    }
  });
  std::vector<std::thread> requesters;
  for (int t = 0; t < 2; ++t) {
    requesters.emplace_back([&, t] {
      for (int i = 0; i < kRequestsPerThread; ++i) service_.StartFFmpeg(sources[(i + t) % sources.size()]);
    });
  }
  for (auto& r : requesters) r.join();
  requesting = false;
  reader.join();

  EXPECT_EQ(torn.load(), 0) << "torn source: " << tornExample;
  EXPECT_GT(reads.load(), 0);
  service_.StartFFmpeg(sources[1]);
  EXPECT_EQ(service_.GetStats().source, sources[1]);
}

// An encoder start holds the source's lock while it spawns the child. A statistics request that
// waits for the source meanwhile must hold nothing the peer map's writers need: with a writer
// waiting, every fan-out would wait behind it.
TEST_F(SourceStatsTest, APeerMapWriterDoesNotWaitBehindStatsWaitingForTheSource) {
  std::atomic<bool> statsDone{false};
  std::atomic<bool> closed{false};
  std::thread reader;
  std::thread closer;
  {
    common::MutexLock encoderStart(service_.ffmpegLock);
    reader = std::thread([&] {
      (void)service_.GetStats();
      statsDone = true;
    });
    // Lets the request reach the source; if it got there only later, the close would pass anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    closer = std::thread([&] {
      service_.ClosePeer("absent");
      closed = true;
    });
    EXPECT_TRUE(WaitFor([&] { return closed.load(); })) << "the close waited for the encoder start";
    EXPECT_FALSE(statsDone.load());
  }
  closer.join();
  reader.join();
  EXPECT_TRUE(statsDone.load());
}

}  // namespace
}  // namespace sidecar::concurrency
