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

// Loss between reports, from their counts: a window too short stays open, a report that goes
// back starts a new one, the count wraps, and no claim makes it more than everything.
TEST(LossWindow, JudgesTheLossBetweenReportsFromTheirCounts) {
  struct Step {
    std::int64_t cumulativeLost;
    std::uint32_t highest;
    std::optional<double> judged;
  };
  const std::vector<std::vector<Step>> runs = {
      {{0, 1000, std::nullopt},  // opens
       {2, 1010, std::nullopt},  // 10 packets: stays open
       {5, 1100, 0.05},          // 5 of 100
       {5, 1090, std::nullopt},  // went back: opens anew here
       {35, 1190, 0.30}},
      {{7, 0xfffffff0u, std::nullopt}, {15, 0x40, 0.10}},  // 80 packets across the wrap
      {{0, 500, std::nullopt}, {900, 600, 1.0}},           // more lost than expected
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    LossWindow window;
    for (std::size_t i = 0; i < runs[r].size(); ++i) {
      const Step& step = runs[r][i];
      const auto judged = window.Close(step.cumulativeLost, step.highest);
      ASSERT_EQ(judged.has_value(), step.judged.has_value()) << "run " << r << ", report " << i;
      if (judged) {
        EXPECT_DOUBLE_EQ(*judged, *step.judged) << "run " << r << ", report " << i;
      }
    }
  }
}

}  // namespace
}  // namespace sidecar
