// Sustained churn against the built service: a crowd of viewers of our own answering stack joins
// and leaves every second, some under a live id (replacement), while the encoder is replaced every
// minute and a dashboard polls GET /stats. Afterwards the service must hold its memory, give back
// its descriptors and threads, still run, and its output must hold no sanitizer report.
//
//   soak [--minutes=10] [--viewers=200] [--warmup-seconds=60] [--sidecar=PATH]
//
// SOAK_MINUTES, SOAK_VIEWERS and SOAK_SIDECAR set the defaults. Prints a table and one JSON line;
// exits 1 when a check fails, 2 when the run could not start.
#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crowd.hpp"
#include "harness.hpp"
#include "latencies.hpp"
#include "process_probe.hpp"
#include "stats_poller.hpp"

namespace soak {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The load and its checks, as the soak is defined.
constexpr int kChurnPerSecond = 10;  // viewers leaving and joining each second
constexpr int kReplaceEvery = 5;     // every 5th join takes a live viewer's id
constexpr auto kSourceSwitchInterval = 60s;
constexpr auto kFirstMediaLimit = 1000ms;
constexpr double kRssTolerance = 0.10;
// With every viewer gone the service must hand back what they took. Not quite to the footprint it
// had before them: after the trim, heap pages that still hold a few small blocks allocated during
// the churn stay resident, about +13 % after 2,000 viewers. Memory kept in the arenas untrimmed
// was +290 %; freed blocks kept in glibc's thread caches, which the trim cannot reach, +40 %.
constexpr double kIdleRssTolerance = 0.25;
constexpr std::size_t kRssWindow = 10;  // one-second samples per median
// A replaced encoder's watcher thread ends when its waitpid returns, which can trail the check.
constexpr int kThreadTolerance = 1;
constexpr auto kStatsInterval = 200ms;  // five polls a second
// Bounds on waiting, not measurements.
constexpr auto kNoMediaBound = 5000ms;       // a join without media by then has failed
constexpr auto kSwitchResumeCheck = 5000ms;  // viewers across a switch must have new media by then
constexpr auto kSettle = 5s;                 // after the last close, before counting fds and threads
constexpr auto kSourceWarmup = 3s;           // ffmpeg opens the clip and sends its first packets
constexpr int kPrimingViewers = 10;  // serve a few peers before the baseline, so one-time set-up is in it
constexpr unsigned kViewerThreads = 4;

struct Options {
  double minutes = 10;
  int viewers = 200;
  int warmupSeconds = 60;
  std::string sidecar = SIDECAR_BINARY;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  if (const char* v = std::getenv("SOAK_MINUTES"); v != nullptr && *v != '\0') options.minutes = std::atof(v);
  if (const char* v = std::getenv("SOAK_VIEWERS"); v != nullptr && *v != '\0') options.viewers = std::atoi(v);
  if (const char* v = std::getenv("SOAK_SIDECAR"); v != nullptr && *v != '\0') options.sidecar = v;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--minutes=")) {
      options.minutes = std::atof(std::string(arg.substr(10)).c_str());
    } else if (arg.starts_with("--viewers=")) {
      options.viewers = std::atoi(std::string(arg.substr(10)).c_str());
    } else if (arg.starts_with("--warmup-seconds=")) {
      options.warmupSeconds = std::atoi(std::string(arg.substr(17)).c_str());
    } else if (arg.starts_with("--sidecar=")) {
      options.sidecar = std::string(arg.substr(10));
    } else {
      return std::nullopt;
    }
  }
  const bool valid = options.minutes > 0 && options.viewers >= kChurnPerSecond &&
                     options.warmupSeconds >= 0 && options.warmupSeconds < options.minutes * 60;
  if (!valid) return std::nullopt;
  return options;
}

void Progress(const std::string& what) {
  static const auto start = Clock::now();
  fmt::print(stderr, "[{:7.1f} s] {}\n", std::chrono::duration<double>(Clock::now() - start).count(), what);
}

double MiB(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

struct Check {
  std::string name;
  std::string value;
  std::string limit;
  bool passed = false;
};

// The service's footprint over the run.
struct Footprints {
  ProcessFootprint baseline;       // no viewers, after priming
  std::vector<std::uint64_t> rss;  // one sample a second from the start of the churn
  std::size_t warmupSamples = 0;   // how many of them fell in the warm-up
  int fdsMax = 0;
  int threadsMax = 0;
  ProcessFootprint end;  // no viewers, after the settle
};

// Instantaneous RSS swings with the age mix of the churned peers (each is at a different stage of
// its handshakes and buffers), so the level is judged on medians of kRssWindow samples: the last
// window of the warm-up is the baseline, every later window must stay near it.
struct RssSummary {
  std::uint64_t baseline = 0;
  std::uint64_t windowMin = 0;
  std::uint64_t windowMax = 0;
  std::uint64_t sampleMin = 0;
  std::uint64_t sampleMax = 0;
  std::vector<std::uint64_t> windowMedians;
};

std::uint64_t Median(std::vector<std::uint64_t> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                   values.end());
  return values[values.size() / 2];
}

RssSummary SummariseRss(const Footprints& f) {
  RssSummary summary;
  const auto& all = f.rss;
  if (f.warmupSamples == 0 || f.warmupSamples >= all.size()) return summary;
  const std::size_t from = f.warmupSamples > kRssWindow ? f.warmupSamples - kRssWindow : 0;
  summary.baseline = Median({all.begin() + static_cast<std::ptrdiff_t>(from),
                             all.begin() + static_cast<std::ptrdiff_t>(f.warmupSamples)});
  for (std::size_t i = f.warmupSamples; i < all.size(); i += kRssWindow) {
    const std::size_t to = std::min(all.size(), i + kRssWindow);
    summary.windowMedians.push_back(Median(
        {all.begin() + static_cast<std::ptrdiff_t>(i), all.begin() + static_cast<std::ptrdiff_t>(to)}));
  }
  summary.windowMin = *std::min_element(summary.windowMedians.begin(), summary.windowMedians.end());
  summary.windowMax = *std::max_element(summary.windowMedians.begin(), summary.windowMedians.end());
  summary.sampleMin =
      *std::min_element(all.begin() + static_cast<std::ptrdiff_t>(f.warmupSamples), all.end());
  summary.sampleMax =
      *std::max_element(all.begin() + static_cast<std::ptrdiff_t>(f.warmupSamples), all.end());
  return summary;
}

Json ToJson(const LatencySummary& s) {
  return {{"count", s.count}, {"p50_ms", s.p50Ms}, {"p99_ms", s.p99Ms}, {"max_ms", s.maxMs}};
}

std::string Figures(const LatencySummary& s) {
  return fmt::format("{} | p50 {:.1f} p99 {:.1f} max {:.1f} ms", s.count, s.p50Ms, s.p99Ms, s.maxMs);
}

class Soak {
 public:
  Soak(const Options& options, Harness& harness, rtc::pc::EventLoop& loop,
       std::shared_ptr<const rtc::dtls::Certificate> certificate)
      : options_(options),
        harness_(harness),
        loop_(loop),
        certificate_(certificate),
        crowd_(harness, loop, std::move(certificate), kFirstMediaLimit, kNoMediaBound) {}

  int Run() {
    Prime();
    Churn();
    Finish();
    return Report();
  }

 private:
  // The baseline is the service with no viewers after it has served a few, so that one-time set-up
  // is part of it and anything left behind later is not.
  void Prime() {
    Crowd priming(harness_, loop_, certificate_, kFirstMediaLimit, kNoMediaBound);
    priming.Fill(kPrimingViewers);
    priming.CloseAll();
    std::this_thread::sleep_for(kSettle);
    if (auto sample = ProbeProcess(harness_.SidecarPid()); sample) footprints_.baseline = *sample;
    Progress(fmt::format("baseline: {} fds, {} threads, RSS {:.1f} MiB", footprints_.baseline.openFds,
                         footprints_.baseline.threads, MiB(footprints_.baseline.rssBytes)));
  }

  void Churn() {
    crowd_.Fill(options_.viewers);
    Progress(fmt::format("{} viewers joined; churning", crowd_.LiveCount()));
    poller_.emplace(harness_.Port(), kStatsInterval);
    const auto start = Clock::now();
    const auto warmupEnd = start + std::chrono::seconds(options_.warmupSeconds);
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(options_.minutes * 60.0));
    auto nextSwitch = start + kSourceSwitchInterval;
    auto nextProgress = start + 30s;
    std::thread switcher;
    bool warmedUp = false;
    for (auto tick = start; tick < end && harness_.SidecarRunning(); tick += 1s) {
      std::this_thread::sleep_until(tick);
      if (!warmedUp && tick >= warmupEnd) {
        warmedUp = true;
        Progress("warm-up done");
      }
      if (auto sample = ProbeProcess(harness_.SidecarPid()); sample) Record(*sample, warmedUp);
      if (tick >= nextSwitch) {
        if (switcher.joinable()) switcher.join();
        switcher = std::thread([this] { crowd_.SwitchSource(kSwitchResumeCheck); });
        nextSwitch += kSourceSwitchInterval;
        Progress(fmt::format("encoder replaced; {} viewers live", crowd_.LiveCount()));
      }
      crowd_.Judge(Clock::now());
      crowd_.Churn(kChurnPerSecond, kReplaceEvery);
      ++ticks_;
      if (Clock::now() > tick + 1s) ++overruns_;
      if (tick >= nextProgress) {
        nextProgress += 30s;
        const auto c = crowd_.Churned();
        Progress(fmt::format("{} live, {} created, {} replaced, RSS {:.1f} MiB", crowd_.LiveCount(),
                             c.created, c.replaced,
                             MiB(footprints_.rss.empty() ? 0 : footprints_.rss.back())));
      }
    }
    if (switcher.joinable()) switcher.join();
    crowd_.JudgeAll();
  }

  void Record(const ProcessFootprint& sample, bool warmedUp) {
    footprints_.fdsMax = std::max(footprints_.fdsMax, sample.openFds);
    footprints_.threadsMax = std::max(footprints_.threadsMax, sample.threads);
    footprints_.rss.push_back(sample.rssBytes);
    if (!warmedUp) footprints_.warmupSamples = footprints_.rss.size();
  }

  void Finish() {
    Progress("closing every viewer");
    crowd_.CloseAll();
    poller_->Stop();
    std::this_thread::sleep_for(kSettle);
    running_ = harness_.SidecarRunning();
    if (!running_) return;
    if (auto sample = ProbeProcess(harness_.SidecarPid()); sample) footprints_.end = *sample;
    if (auto stats = harness_.Stats(); stats) peersLeft_ = stats->value("peerCount", std::int64_t{-1});
    auto exit = harness_.StopSidecar();
    exitStatus_ = exit ? *exit : -1;
    if (!exit) shutdownError_ = exit.error().Text();
  }

  std::vector<Check> Checks(const JoinFigures& joins, const SwitchFigures& switches,
                            const ChurnFigures& churn, const LatencySummary& stats,
                            const std::vector<std::string>& reports) const {
    const auto& f = footprints_;
    const auto rss = SummariseRss(f);
    const double base = static_cast<double>(rss.baseline);
    const double low = base > 0 ? static_cast<double>(rss.windowMin) / base - 1 : 0;
    const double high = base > 0 ? static_cast<double>(rss.windowMax) / base - 1 : 0;
    std::vector<Check> checks;
    checks.push_back({"service running at the end", running_ ? "yes" : "no", "yes", running_});
    checks.push_back({"RSS, 10 s medians after warm-up (MiB)",
                      fmt::format("{:.1f}, then {:.1f}..{:.1f} ({:+.1f} %..{:+.1f} %)", MiB(rss.baseline),
                                  MiB(rss.windowMin), MiB(rss.windowMax), low * 100, high * 100),
                      "within 10 %", base > 0 && low >= -kRssTolerance && high <= kRssTolerance});
    const double idleGrowth =
        f.baseline.rssBytes > 0
            ? static_cast<double>(f.end.rssBytes) / static_cast<double>(f.baseline.rssBytes) - 1
            : 0;
    checks.push_back({"RSS with no viewers, baseline -> end (MiB)",
                      fmt::format("{:.1f} -> {:.1f} ({:+.1f} %)", MiB(f.baseline.rssBytes),
                                  MiB(f.end.rssBytes), idleGrowth * 100),
                      "at most +25 %",
                      running_ && f.baseline.rssBytes > 0 && idleGrowth <= kIdleRssTolerance});
    checks.push_back({"open fds, baseline -> end (max)",
                      fmt::format("{} -> {} ({})", f.baseline.openFds, f.end.openFds, f.fdsMax), "equal",
                      running_ && f.end.openFds == f.baseline.openFds});
    checks.push_back({"threads, baseline -> end (max)",
                      fmt::format("{} -> {} ({})", f.baseline.threads, f.end.threads, f.threadsMax),
                      fmt::format("within {}", kThreadTolerance),
                      running_ && std::abs(f.end.threads - f.baseline.threads) <= kThreadTolerance});
    checks.push_back(
        {"peers registered after closing all", std::to_string(peersLeft_), "0", peersLeft_ == 0});
    const auto churnJoins = Summarise(joins.churn);
    checks.push_back({"churn joins: create -> first RTP", Figures(churnJoins), "every one <= 1000 ms",
                      joins.late == 0 && churnJoins.count > 0});
    checks.push_back(
        {"joins with no media within 5 s", std::to_string(joins.noMedia), "0", joins.noMedia == 0});
    checks.push_back({"encoder switches (failed requests)",
                      fmt::format("{} ({})", switches.switches, switches.failedRequests), "0 failed",
                      switches.failedRequests == 0});
    checks.push_back({"viewers with a stream stalled by a switch", std::to_string(switches.stalledViewers),
                      "0", switches.stalledViewers == 0});
    checks.push_back({"SRTP/SRTCP decrypt failures", std::to_string(churn.decryptFailures), "0",
                      churn.decryptFailures == 0});
    checks.push_back({"create/answer/close errors",
                      fmt::format("{}/{}", churn.createErrors, churn.closeErrors), "0",
                      churn.createErrors == 0 && churn.closeErrors == 0});
    checks.push_back({"GET /stats unanswered", std::to_string(poller_->Unanswered()), "0",
                      poller_->Unanswered() == 0 && stats.count > 0});
    checks.push_back(
        {"sanitizer reports in the service's output", std::to_string(reports.size()), "0", reports.empty()});
    checks.push_back({"exit status after SIGTERM",
                      shutdownError_.empty() ? std::to_string(exitStatus_) : shutdownError_, "0",
                      exitStatus_ == 0});
    return checks;
  }

  int Report() {
    const auto joins = crowd_.Joins();
    const auto switches = crowd_.Switches();
    const auto churn = crowd_.Churned();
    const auto stats = poller_->Latencies();
    const auto reports = harness_.SanitizerReports();
    const auto checks = Checks(joins, switches, churn, stats, reports);

    fmt::print("\nsoak: {} viewers, {:.1f} min ({} s warm-up), {} leaving and joining per second\n",
               options_.viewers, options_.minutes, options_.warmupSeconds, kChurnPerSecond);
    fmt::print("{:<44} {:<48} {:<22} {}\n", "check", "value", "limit", "result");
    bool passed = true;
    for (const auto& c : checks) {
      fmt::print("{:<44} {:<48} {:<22} {}\n", c.name, c.value, c.limit, c.passed ? "ok" : "FAILED");
      passed = passed && c.passed;
    }
    const auto rss = SummariseRss(footprints_);
    fmt::print("{:<44} {:.1f}..{:.1f} MiB\n", "RSS, single samples after warm-up", MiB(rss.sampleMin),
               MiB(rss.sampleMax));
    fmt::print("{:<44} {}\n", "initial fill: create -> first RTP", Figures(Summarise(joins.initial)));
    fmt::print("{:<44} {}\n", "joins across a switch: create -> first RTP",
               Figures(Summarise(joins.acrossSwitch)));
    fmt::print("{:<44} {}\n", "switch: request -> media again", Figures(Summarise(switches.gaps)));
    fmt::print("{:<44} {}\n", "GET /stats latency", Figures(stats));
    fmt::print("{:<44} {} created, {} of them replacements, {} closed, {} of {} ticks over 1 s\n", "churn",
               churn.created, churn.replaced, churn.closed, overruns_, ticks_);
    if (!churn.firstError.empty()) fmt::print("first error: {}\n", churn.firstError);
    for (const auto& line : reports) fmt::print("sanitizer: {}\n", line);

    Json checkJson = Json::object();
    for (const auto& c : checks) checkJson[c.name] = {{"value", c.value}, {"passed", c.passed}};
    const auto& f = footprints_;
    const Json json{
        {"soak",
         {{"viewers", options_.viewers},
          {"minutes", options_.minutes},
          {"warmup_s", options_.warmupSeconds}}},
        {"passed", passed},
        {"rss_bytes",
         {{"baseline", f.baseline.rssBytes},
          {"after_warmup", rss.baseline},
          {"window_median_min", rss.windowMin},
          {"window_median_max", rss.windowMax},
          {"sample_min", rss.sampleMin},
          {"sample_max", rss.sampleMax},
          {"window_medians", rss.windowMedians},
          {"end", f.end.rssBytes}}},
        {"fds", {{"baseline", f.baseline.openFds}, {"end", f.end.openFds}, {"max", f.fdsMax}}},
        {"threads", {{"baseline", f.baseline.threads}, {"end", f.end.threads}, {"max", f.threadsMax}}},
        {"peers_after_close", peersLeft_},
        {"first_rtp",
         {{"initial", ToJson(Summarise(joins.initial))},
          {"churn", ToJson(Summarise(joins.churn))},
          {"across_switch", ToJson(Summarise(joins.acrossSwitch))},
          {"late", joins.late},
          {"no_media", joins.noMedia}}},
        {"switches",
         {{"count", switches.switches},
          {"failed", switches.failedRequests},
          {"stalled_viewers", switches.stalledViewers},
          {"gap", ToJson(Summarise(switches.gaps))}}},
        {"churn",
         {{"created", churn.created},
          {"replaced", churn.replaced},
          {"closed", churn.closed},
          {"create_errors", churn.createErrors},
          {"close_errors", churn.closeErrors},
          {"decrypt_failures", churn.decryptFailures},
          {"ticks", ticks_},
          {"overruns", overruns_}}},
        {"stats_latency", ToJson(stats)},
        {"stats_unanswered", poller_->Unanswered()},
        {"sanitizer_reports", reports.size()},
        {"exit_status", exitStatus_}};
    fmt::print("{}\n", json.dump());
    if (!passed) {
      harness_.Keep();
      fmt::print(stderr, "soak: a check failed; logs in {}\n", harness_.Dir());
    }
    return passed ? 0 : 1;
  }

  const Options& options_;
  Harness& harness_;
  rtc::pc::EventLoop& loop_;
  const std::shared_ptr<const rtc::dtls::Certificate> certificate_;
  Crowd crowd_;
  std::optional<StatsPoller> poller_;
  Footprints footprints_;
  std::uint64_t ticks_ = 0;
  std::uint64_t overruns_ = 0;
  bool running_ = false;
  std::int64_t peersLeft_ = -1;
  int exitStatus_ = -1;
  std::string shutdownError_;
};

int Run(const Options& options) {
  auto certificate = rtc::dtls::Certificate::Generate();
  if (!certificate) return fmt::print(stderr, "soak: {}\n", certificate.error().Text()), 2;
  auto harness = Harness::Start(options.sidecar);
  if (!harness) return fmt::print(stderr, "soak: {}\n", harness.error().Text()), 2;
  Progress("sidecar up: " + options.sidecar);
  if (auto started = (*harness)->StartSource(); !started) {
    return fmt::print(stderr, "soak: {}\n", started.error().Text()), 2;
  }
  std::this_thread::sleep_for(kSourceWarmup);
  rtc::pc::EventLoop loop(kViewerThreads);
  Soak soak(options, **harness, loop, *certificate);
  return soak.Run();
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
  const auto options = soak::ParseOptions(argc, argv);
  if (!options) {
    fmt::print(stderr, "usage: soak [--minutes=10] [--viewers=200] [--warmup-seconds=60] [--sidecar=PATH]\n");
    return 2;
  }
  return soak::Run(*options);
}
