#include "crowd.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/random.hpp"

namespace soak {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Parallel requests while filling, as many clients of a controlling application would make.
constexpr int kFillWorkers = 16;
// How often the switch probe looks for media from the new encoder.
constexpr auto kResumePoll = 5ms;
// Viewers whose packet counts show the new encoder's media.
constexpr std::size_t kResumeWitnesses = 8;

std::uint64_t Packets(const rtc::viewer::ViewerStats& stats) {
  std::uint64_t total = stats.untrackedPackets;
  for (const auto& s : stats.streams) total += s.packets;
  return total;
}

// Whether some stream that was arriving in `before` has had nothing since: audio flowing on does
// not hide a video stream that stopped.
bool AnyStreamStalled(const std::vector<rtc::viewer::StreamCounters>& before,
                      const std::vector<rtc::viewer::StreamCounters>& now) {
  return std::any_of(before.begin(), before.end(), [&](const rtc::viewer::StreamCounters& b) {
    const auto it = std::find_if(now.begin(), now.end(), [&](const auto& n) { return n.ssrc == b.ssrc; });
    return it == now.end() || it->packets <= b.packets;
  });
}

void RunInParallel(std::vector<std::function<void()>> jobs, int workers) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  const int count = std::min<int>(workers, static_cast<int>(jobs.size()));
  for (int w = 0; w < count; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < jobs.size();) jobs[i]();
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace

Crowd::Crowd(Harness& harness, rtc::pc::EventLoop& loop,
             std::shared_ptr<const rtc::dtls::Certificate> certificate,
             std::chrono::milliseconds firstMediaLimit, std::chrono::milliseconds noMediaBound)
    : harness_(harness),
      loop_(loop),
      certificate_(std::move(certificate)),
      firstMediaLimit_(firstMediaLimit),
      noMediaBound_(noMediaBound),
      random_(common::RandomU64()) {}

std::string Crowd::NextId() {
  std::lock_guard lock(mu_);
  return fmt::format("soak-{}", nextId_++);
}

void Crowd::NoteError(std::uint64_t ChurnFigures::*counter, const std::string& text) {
  std::lock_guard lock(mu_);
  ++(churn_.*counter);
  if (churn_.firstError.empty()) churn_.firstError = text;
}

void Crowd::Join(const std::string& id, bool initial, const MemberPtr& replacing) {
  rtc::viewer::ViewerOptions options;
  options.certificate = certificate_;
  auto viewer = rtc::viewer::Viewer::Create(loop_.Context(), boost::asio::ip::make_address("127.0.0.1"),
                                            std::move(options));
  if (!viewer) return NoteError(&ChurnFigures::createErrors, viewer.error().Text());
  auto member = std::make_shared<Member>();
  member->id = id;
  member->viewer = *viewer;
  member->initial = initial;
  member->createSent = Clock::now();
  auto offer = harness_.Post("/peer/create", Json{{"id", id}});
  // The service has closed the old peer under this id: its viewer is gone for good.
  if (replacing) Retire(replacing);
  const auto fail = [&](const std::string& text) {
    member->viewer->Close();
    NoteError(&ChurnFigures::createErrors, text);
  };
  if (!offer) return fail(offer.error().Text());
  std::string sdp;
  try {
    sdp = Json::parse(offer->body).at("sdp").get<std::string>();
  } catch (const Json::exception& e) {
    return fail(std::string("create reply: ") + e.what());
  }
  auto answer = member->viewer->AnswerOffer(sdp);
  if (!answer) return fail(answer.error().Text());
  if (auto applied = harness_.Post("/peer/answer", Json{{"id", id}, {"sdp", *answer}}); !applied) {
    return fail(applied.error().Text());
  }
  std::lock_guard lock(mu_);
  live_.push_back(std::move(member));
  ++churn_.created;
  if (replacing) ++churn_.replaced;
}

// The viewer side of leaving: silence the viewer and keep what it counted.
void Crowd::Retire(const MemberPtr& member) {
  member->left = true;
  member->viewer->Close();
  const auto stats = member->viewer->Stats();
  std::lock_guard lock(mu_);
  churn_.decryptFailures += stats.decryptFailures;
}

void Crowd::Leave(const MemberPtr& member) {
  auto closed = harness_.Post("/peer/close", Json{{"id", member->id}});
  Retire(member);
  if (!closed) return NoteError(&ChurnFigures::closeErrors, closed.error().Text());
  std::lock_guard lock(mu_);
  ++churn_.closed;
}

// Judged members only, so every join is judged before it can leave.
std::vector<Crowd::MemberPtr> Crowd::PickLeavers(std::size_t count) {
  std::lock_guard lock(mu_);
  std::vector<std::size_t> judged;
  for (std::size_t i = 0; i < live_.size(); ++i) {
    if (live_[i]->judged) judged.push_back(i);
  }
  std::shuffle(judged.begin(), judged.end(), random_);
  judged.resize(std::min(count, judged.size()));
  std::sort(judged.rbegin(), judged.rend());  // erase from the back so the indices stay valid
  std::vector<MemberPtr> picked;
  for (std::size_t i : judged) {
    picked.push_back(live_[i]);
    live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return picked;
}

void Crowd::Fill(int count) {
  std::vector<std::function<void()>> jobs;
  for (int i = 0; i < count; ++i) jobs.emplace_back([this] { Join(NextId(), true, nullptr); });
  RunInParallel(std::move(jobs), kFillWorkers);
  JudgeAll();
}

void Crowd::Churn(int leaving, int replaceEvery) {
  auto leavers = PickLeavers(static_cast<std::size_t>(leaving));
  std::vector<std::function<void()>> jobs;
  for (std::size_t i = 0; i < leavers.size(); ++i) {
    if (replaceEvery > 0 && (i + 1) % static_cast<std::size_t>(replaceEvery) == 0) {
      jobs.emplace_back([this, m = leavers[i]] { Join(m->id, false, m); });
    } else {
      jobs.emplace_back([this, m = leavers[i]] {
        Leave(m);
        Join(NextId(), false, nullptr);
      });
    }
  }
  RunInParallel(std::move(jobs), static_cast<int>(jobs.size()));
}

bool Crowd::OverlapsSwitchLocked(Clock::time_point from, Clock::time_point to) const {
  return std::any_of(switchWindows_.begin(), switchWindows_.end(), [&](const SwitchWindow& w) {
    return w.start <= to && (!w.resumed || *w.resumed >= from);
  });
}

void Crowd::Judge(Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (const auto& member : live_) {
    if (member->judged) continue;
    const auto stats = member->viewer->Stats();
    if (stats.firstPacketAt) {
      const auto took = *stats.firstPacketAt - member->createSent;
      member->judged = true;
      if (member->initial) {
        joins_.initial.push_back(took);
      } else if (OverlapsSwitchLocked(member->createSent, *stats.firstPacketAt)) {
        joins_.acrossSwitch.push_back(took);
      } else {
        joins_.churn.push_back(took);
        if (took > firstMediaLimit_) ++joins_.late;
      }
    } else if (now - member->createSent > noMediaBound_) {
      member->judged = true;
      ++joins_.noMedia;
    }
  }
}

void Crowd::JudgeAll() {
  const auto until = Clock::now() + noMediaBound_ + 1s;
  while (true) {
    const auto now = Clock::now();
    Judge(now);
    {
      std::lock_guard lock(mu_);
      if (std::all_of(live_.begin(), live_.end(), [](const MemberPtr& m) { return m->judged; })) return;
    }
    if (now > until) return;
    std::this_thread::sleep_for(20ms);
  }
}

void Crowd::SwitchSource(std::chrono::milliseconds resumeCheck) {
  std::vector<std::pair<MemberPtr, std::vector<rtc::viewer::StreamCounters>>> across;
  {
    std::lock_guard lock(mu_);
    for (const auto& m : live_) across.emplace_back(m, std::vector<rtc::viewer::StreamCounters>{});
  }
  for (auto& [member, streams] : across) streams = member->viewer->Stats().streams;
  const auto start = Clock::now();
  std::size_t window = 0;
  {
    std::lock_guard lock(mu_);
    switchWindows_.push_back({start, std::nullopt});
    window = switchWindows_.size() - 1;
    ++switches_.switches;
  }
  if (auto started = harness_.StartSource(); !started) {
    std::lock_guard lock(mu_);
    ++switches_.failedRequests;
    switchWindows_[window].resumed = Clock::now();
    if (churn_.firstError.empty()) churn_.firstError = started.error().Text();
    return;
  }
  // The request returns once the old encoder is gone and the new one started: media from then on
  // is the new encoder's. A few long-lived viewers show when it arrives.
  std::vector<std::pair<MemberPtr, std::uint64_t>> witnesses;
  // The newest viewers joined after the previous switch, so their streams were all flowing.
  for (auto it = across.rbegin(); it != across.rend() && witnesses.size() < kResumeWitnesses; ++it) {
    if (!it->first->left) witnesses.emplace_back(it->first, Packets(it->first->viewer->Stats()));
  }
  const auto until = Clock::now() + resumeCheck;
  std::optional<Clock::time_point> resumed;
  while (!resumed && Clock::now() < until) {
    for (const auto& [member, packets] : witnesses) {
      if (!member->left && Packets(member->viewer->Stats()) > packets) resumed = Clock::now();
    }
    if (!resumed) std::this_thread::sleep_for(kResumePoll);
  }
  {
    std::lock_guard lock(mu_);
    switchWindows_[window].resumed = resumed.value_or(Clock::now());
    if (resumed) switches_.gaps.push_back(*resumed - start);
  }
  std::this_thread::sleep_until(start + resumeCheck);
  std::uint64_t stalled = 0;
  for (const auto& [member, streams] : across) {
    if (!member->left && AnyStreamStalled(streams, member->viewer->Stats().streams)) ++stalled;
  }
  std::lock_guard lock(mu_);
  switches_.stalledViewers += stalled;
}

void Crowd::CloseAll() {
  std::vector<MemberPtr> everyone;
  {
    std::lock_guard lock(mu_);
    everyone.swap(live_);
  }
  std::vector<std::function<void()>> jobs;
  for (const auto& m : everyone) jobs.emplace_back([this, m] { Leave(m); });
  RunInParallel(std::move(jobs), kFillWorkers);
}

int Crowd::LiveCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(live_.size());
}

JoinFigures Crowd::Joins() const {
  std::lock_guard lock(mu_);
  return joins_;
}

SwitchFigures Crowd::Switches() const {
  std::lock_guard lock(mu_);
  return switches_;
}

ChurnFigures Crowd::Churned() const {
  std::lock_guard lock(mu_);
  return churn_;
}

}  // namespace soak
