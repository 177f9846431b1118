#include "sidecar/video_mode_controller.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sidecar {
namespace {

using rtc::media::VideoMode;
using std::chrono::seconds;

struct Report {
  int atSecond;
  double fractionLost;
  std::optional<VideoMode> expected;
  bool resendsRefused = false;
};

void Feed(VideoModeController& controller, const std::vector<Report>& reports) {
  const common::TimePoint start{};
  for (const Report& r : reports) {
    EXPECT_EQ(controller.OnReport(r.fractionLost, r.resendsRefused, start + seconds(r.atSecond)), r.expected)
        << "report at " << r.atSecond << " s";
  }
}

constexpr auto kKeyFrames = VideoMode::kKeyFrames;
constexpr auto kFull = VideoMode::kFull;

TEST(VideoModeController, FallsBackOnlyOnSustainedHeavyLoss) {
  VideoModeController controller;
  Feed(controller, {
                       {1, 0.30, std::nullopt},  // one heavy report is no trend
                       {2, 0.05, std::nullopt},
                       {3, 0.12, std::nullopt},
                       {4, 0.09, std::nullopt},  // below the threshold: counting starts again
                       {5, 0.10, std::nullopt},
                       {6, 0.40, kKeyFrames},
                   });
  EXPECT_EQ(controller.Mode(), kKeyFrames);
}

// Repairs that arrive in time count as received, so a viewer that needs more of them than its
// budget pays for may report little loss: a refusal before each of two reports in a row counts as
// heavy loss, and keeps it from being probed.
TEST(VideoModeController, AResendBudgetThatRunsOutCountsAsHeavyLoss) {
  VideoModeController controller;
  Feed(controller, {
                       {1, 0.01, std::nullopt, true},
                       {2, 0.01, std::nullopt},  // one report is no trend
                       {3, 0.01, std::nullopt, true},
                       {4, 0.12, kKeyFrames},  // either signal, twice in a row
                       {12, 0.0, std::nullopt, true},
                       {13, 0.0, kFull},
                       {14, 0.0, kKeyFrames, true},  // a probe ends at its first refusal
                   });
}

// Past its first seconds a probe that held is judged like any full stream: two reports in a row.
TEST(VideoModeController, AProbeThatHeldIsJudgedLikeAnyFullStream) {
  VideoModeController controller;
  Feed(controller, {
                       {1, 0.3, std::nullopt},
                       {2, 0.3, kKeyFrames},
                       {10, 0.0, kFull},
                       {11, 0.01, std::nullopt},
                       {14, 0.3, std::nullopt},
                       {15, 0.3, kKeyFrames},
                   });
}

TEST(VideoModeController, ProbesAfterTheHoldWhenLossHasFallen) {
  VideoModeController controller;
  Feed(controller, {
                       {1, 0.3, std::nullopt},
                       {2, 0.3, kKeyFrames},
                       {9, 0.0, std::nullopt},    // hold of 8 s not over
                       {10, 0.05, std::nullopt},  // over, but still losing
                       {11, 0.0, kFull},
                   });
  // On trial for its first seconds, when the report task reads its reports more often.
  EXPECT_TRUE(controller.Probing(common::TimePoint{} + seconds(11)));
  EXPECT_TRUE(controller.Probing(common::TimePoint{} + seconds(14)));
  EXPECT_FALSE(controller.Probing(common::TimePoint{} + seconds(15)));
}

// Each fall back within a minute of a probe doubles the hold, up to a minute; a minute without
// one starts again from the first hold.
TEST(VideoModeController, HoldDoublesOnRepeatedFallBacksUpToItsBound) {
  VideoModeController controller;
  std::vector<Report> reports;
  int t = 0;
  const std::vector<int> holds = {8, 16, 32, 60, 60};
  for (std::size_t i = 0; i < holds.size(); ++i) {
    const int hold = holds[i];
    // The first fall back takes two heavy reports; a probe ends at its first.
    if (i == 0) reports.push_back({++t, 0.5, std::nullopt});
    reports.push_back({++t, 0.5, kKeyFrames});
    const int fellBack = t;
    reports.push_back({fellBack + hold - 1, 0.0, std::nullopt});
    reports.push_back({fellBack + hold, 0.0, kFull});
    t = fellBack + hold;
  }
  Feed(controller, reports);
  EXPECT_EQ(controller.Hold(), seconds(60));
  t += 61;
  Feed(controller, {{t, 0.5, std::nullopt}, {t + 1, 0.5, kKeyFrames}});
  EXPECT_EQ(controller.Hold(), seconds(8));
}

}  // namespace
}  // namespace sidecar
