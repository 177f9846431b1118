#include "rtc/media/receive_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace rtc::media {
namespace {

std::vector<std::uint16_t> Missing(const ReceiveLog& log) {
  std::array<std::uint16_t, ReceiveLog::kSize> out{};
  return std::vector<std::uint16_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(log.Missing(out)));
}

struct Case {
  const char* name;
  std::vector<std::uint16_t> arrivals;
  std::vector<std::uint16_t> missing;
};

class ReceiveLogTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReceiveLogTest, ReportsGapsBetweenFirstAndNewest) {
  ReceiveLog log;
  for (auto s : GetParam().arrivals) log.Add(s);
  EXPECT_EQ(Missing(log), GetParam().missing);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveLogTest,
                         ::testing::Values(Case{"Empty", {}, {}}, Case{"Contiguous", {10, 11, 12}, {}},
                                           Case{"Gap", {10, 13}, {11, 12}},
                                           Case{"GapFilledLate", {10, 13, 11}, {12}},
                                           Case{"NothingBeforeTheFirst", {500, 501}, {}},
                                           Case{"AcrossTheWrap", {65534, 1}, {65535, 0}},
                                           Case{"DuplicateChangesNothing", {7, 9, 9}, {8}},
                                           // A jump past the whole log is a restart, not 511 losses.
                                           Case{"JumpBeyondTheLog", {1, 2, 1000, 1002}, {1001}}),
                         [](const auto& info) { return info.param.name; });

TEST(ReceiveLogWindowTest, RemembersOnly512Numbers) {
  ReceiveLog log;
  log.Add(0);
  log.Add(300);
  log.Add(600);  // of 1..599 only the 511 numbers before 600 are remembered, 300 among them
  auto missing = Missing(log);
  ASSERT_EQ(missing.size(), 510u);
  EXPECT_EQ(missing.front(), 89);
  EXPECT_EQ(missing.back(), 599);
  EXPECT_EQ(std::count(missing.begin(), missing.end(), 300), 0);
  log.Add(50);  // older than the log: ignored
  EXPECT_EQ(Missing(log).size(), 510u);
}

}  // namespace
}  // namespace rtc::media
