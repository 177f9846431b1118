#include "rtc/rtp/sequence_number.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace rtc::rtp {
namespace {

TEST(SequenceNumber, ComparesAcrossTheWrap) {
  struct Case {
    std::uint16_t a, b;
    int delta;
  };
  const Case cases[] = {
      {1, 0, 1}, {0, 65535, 1}, {65535, 0, -1}, {5, 65530, 11}, {100, 100, 0}, {32767, 0, 32767},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SequenceDelta(c.a, c.b), c.delta) << c.a << " vs " << c.b;
    EXPECT_EQ(SequenceNewer(c.a, c.b), c.delta > 0) << c.a << " vs " << c.b;
  }
}

TEST(SequenceNumber, UnwrapperCountsWrapsAndPlacesReorderedPacketsBelow) {
  SequenceUnwrapper u;
  const std::vector<std::uint16_t> in = {65534, 65535, 0, 65533, 1, 2, 65535, 3};
  std::vector<std::int64_t> out;
  for (std::uint16_t s : in) out.push_back(u.Unwrap(s));
  const std::vector<std::int64_t> expected = {65534, 65535, 65536, 65533, 65537, 65538, 65535, 65539};
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace rtc::rtp
