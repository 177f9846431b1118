#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "harness.hpp"
#include "rtc/dtls/certificate.hpp"
#include "rtc/pc/event_loop.hpp"
#include "rtc/viewer/viewer.hpp"

namespace soak {

using Clock = std::chrono::steady_clock;

// How the viewers that joined fared, from the create request to their first decrypted RTP.
struct JoinFigures {
  std::vector<Clock::duration> initial;       // the first fill, all at once
  std::vector<Clock::duration> churn;         // joins judged against the one-second limit
  std::vector<Clock::duration> acrossSwitch;  // joins whose first second overlapped an encoder switch
  std::uint64_t late = 0;                     // churn joins over the limit
  std::uint64_t noMedia = 0;                  // any join with no media within the no-media bound
};

struct SwitchFigures {
  std::vector<Clock::duration> gaps;  // from the source request to media flowing again
  std::uint64_t switches = 0;
  std::uint64_t failedRequests = 0;
  std::uint64_t stalledViewers = 0;  // live across a switch, and a stream of theirs stopped at it
};

struct ChurnFigures {
  std::uint64_t created = 0;
  std::uint64_t replaced = 0;  // creates under a live id
  std::uint64_t closed = 0;
  std::uint64_t createErrors = 0;
  std::uint64_t closeErrors = 0;
  std::uint64_t decryptFailures = 0;  // summed over every viewer when it left
  std::string firstError;
};

// The viewers: our own answering stack on a shared event loop, joining and leaving through the
// service's API like a controlling application's clients. Thread-safe.
class Crowd {
 public:
  Crowd(Harness& harness, rtc::pc::EventLoop& loop, std::shared_ptr<const rtc::dtls::Certificate> certificate,
        std::chrono::milliseconds firstMediaLimit, std::chrono::milliseconds noMediaBound);

  // `count` viewers at once, waiting until each has media or has passed the no-media bound.
  void Fill(int count);
  // One round of churn: `leaving` viewers leave and as many join; every `replaceEvery`-th join takes
  // the id of a live viewer, which the service then replaces (so that viewer leaves too).
  void Churn(int leaving, int replaceEvery);
  // Judges the joins that have media or have waited past the bound.
  void Judge(Clock::time_point now);
  // Waits for every pending join to be judged.
  void JudgeAll();
  // Replaces the encoder and follows the viewers live across it.
  void SwitchSource(std::chrono::milliseconds resumeCheck);
  void CloseAll();

  int LiveCount() const;
  JoinFigures Joins() const;
  SwitchFigures Switches() const;
  ChurnFigures Churned() const;

 private:
  struct Member {
    std::string id;
    std::shared_ptr<rtc::viewer::Viewer> viewer;
    Clock::time_point createSent{};
    bool initial = false;
    bool judged = false;  // guarded by mu_
    std::atomic<bool> left{false};
  };
  using MemberPtr = std::shared_ptr<Member>;
  struct SwitchWindow {
    Clock::time_point start;
    std::optional<Clock::time_point> resumed;  // open while the new encoder has not sent yet
  };

  // Joins under `id`; on success the member is live. `replacing` leaves once its id is taken over.
  void Join(const std::string& id, bool initial, const MemberPtr& replacing);
  void Leave(const MemberPtr& member);
  void Retire(const MemberPtr& member);
  std::vector<MemberPtr> PickLeavers(std::size_t count);
  bool OverlapsSwitchLocked(Clock::time_point from, Clock::time_point to) const;
  void NoteError(std::uint64_t ChurnFigures::*counter, const std::string& text);
  std::string NextId();

  Harness& harness_;
  rtc::pc::EventLoop& loop_;
  const std::shared_ptr<const rtc::dtls::Certificate> certificate_;
  const std::chrono::milliseconds firstMediaLimit_;
  const std::chrono::milliseconds noMediaBound_;

  mutable std::mutex mu_;
  std::vector<MemberPtr> live_;
  std::uint64_t nextId_ = 0;
  std::mt19937_64 random_;
  std::vector<SwitchWindow> switchWindows_;
  JoinFigures joins_;
  SwitchFigures switches_;
  ChurnFigures churn_;
};

}  // namespace soak
