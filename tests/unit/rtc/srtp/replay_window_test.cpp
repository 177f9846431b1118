#include "rtc/srtp/replay_window.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace rtc::srtp {
namespace {

using Verdict = ReplayWindow::Verdict;

struct Step {
  std::uint64_t index;
  Verdict expected;
};

struct WindowCase {
  const char* name;
  std::vector<Step> steps;  // each fresh index is accepted before the next step
};

class ReplayWindowCases : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ReplayWindowCases, ClassifiesEachIndex) {
  ReplayWindow window;
  for (const Step& step : GetParam().steps) {
    EXPECT_EQ(window.Check(step.index), step.expected) << "index " << step.index;
    if (step.expected == Verdict::kFresh) window.Accept(step.index);
  }
}

constexpr std::uint64_t kW = ReplayWindow::kSize;

INSTANTIATE_TEST_SUITE_P(
    Sequences, ReplayWindowCases,
    ::testing::Values(
        WindowCase{
            "InOrderThenRepeat",
            {{5, Verdict::kFresh}, {6, Verdict::kFresh}, {6, Verdict::kReplayed}, {5, Verdict::kReplayed}}},
        WindowCase{"ReorderedWithinWindow",
                   {{100, Verdict::kFresh},
                    {98, Verdict::kFresh},
                    {99, Verdict::kFresh},
                    {98, Verdict::kReplayed},
                    {100, Verdict::kReplayed},
                    {101, Verdict::kFresh}}},
        WindowCase{"WindowEdge",
                   {{1000, Verdict::kFresh},
                    {1000 - (kW - 1), Verdict::kFresh},
                    {1000 - kW, Verdict::kTooOld},
                    {1000 - (kW - 1), Verdict::kReplayed}}},
        WindowCase{"ShiftKeepsHistory",
                   {{10, Verdict::kFresh},
                    {11, Verdict::kFresh},
                    {10 + 64, Verdict::kFresh},
                    {10, Verdict::kReplayed},
                    {11, Verdict::kReplayed},
                    {12, Verdict::kFresh}}},
        WindowCase{"JumpPastWholeWindowForgetsIt",
                   {{10, Verdict::kFresh},
                    {10 + kW + 5, Verdict::kFresh},
                    {10 + kW + 4, Verdict::kFresh},
                    {10, Verdict::kTooOld},
                    {10 + 6, Verdict::kFresh}}},
        WindowCase{"JumpOfExactlyTheWindow",
                   {{10, Verdict::kFresh},
                    {10 + kW, Verdict::kFresh},
                    {10, Verdict::kTooOld},
                    {11, Verdict::kFresh},
                    {11, Verdict::kReplayed}}},
        WindowCase{"FirstIndexMayBeAnything", {{0xffffffffffffull, Verdict::kFresh}, {0, Verdict::kTooOld}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplayWindow, CheckAloneChangesNothing) {
  ReplayWindow window;
  window.Accept(50);
  EXPECT_EQ(window.Check(60), Verdict::kFresh);
  EXPECT_EQ(window.Highest(), 50u);
  EXPECT_EQ(window.Check(49), Verdict::kFresh);
  EXPECT_EQ(window.Check(49), Verdict::kFresh);
}

}  // namespace
}  // namespace rtc::srtp
