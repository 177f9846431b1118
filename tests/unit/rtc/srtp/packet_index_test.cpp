#include "rtc/srtp/packet_index.hpp"

#include <gtest/gtest.h>

namespace rtc::srtp {
namespace {

struct IndexCase {
  std::uint64_t highest;
  std::uint16_t seq;
  std::optional<std::uint64_t> expected;
};

class EstimateRtpIndexCases : public ::testing::TestWithParam<IndexCase> {};

TEST_P(EstimateRtpIndexCases, PicksTheClosestRolloverCounter) {
  const IndexCase c = GetParam();
  EXPECT_EQ(EstimateRtpIndex(c.highest, c.seq), c.expected)
      << std::hex << "highest 0x" << c.highest << " seq 0x" << c.seq;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EstimateRtpIndexCases,
    ::testing::Values(IndexCase{0x0'0010, 0x0011, 0x0'0011},      // next packet
                      IndexCase{0x0'0010, 0x0005, 0x0'0005},      // late packet, same ROC
                      IndexCase{0x0'fff0, 0x0005, 0x1'0005},      // wrap: ROC + 1
                      IndexCase{0x0'ffff, 0x0000, 0x1'0000},      // wrap by one
                      IndexCase{0x1'0005, 0xfff0, 0x0'fff0},      // late packet from before the wrap: ROC - 1
                      IndexCase{0x7'8000, 0x0000, 0x7'0000},      // exactly half behind stays on ROC
                      IndexCase{0x7'8001, 0x0000, 0x8'0000},      // more than half behind: next ROC
                      IndexCase{0x7'7fff, 0xffff, 0x7'ffff},      // exactly half ahead stays on ROC
                      IndexCase{0x7'0000, 0x8001, 0x6'8001},      // more than half ahead: previous ROC
                      IndexCase{0x0'0005, 0xfff0, std::nullopt},  // ROC - 1 would be negative
                      IndexCase{0xffff'ffff'fff0, 0x0005, std::nullopt},  // ROC + 1 would overflow 32 bits
                      IndexCase{0xffff'ffff'fff0, 0xfff5, 0xffff'ffff'fff5}));  // last index still usable

}  // namespace
}  // namespace rtc::srtp
