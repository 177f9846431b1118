#include "common/bytes.hpp"

#include <gtest/gtest.h>

#include <array>

namespace common {
namespace {

TEST(ByteReader, ReadsBigEndianAndRefusesToRunPastTheEnd) {
  const std::array<std::uint8_t, 7> data{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde};
  ByteReader r(data);
  EXPECT_EQ(r.U16(), 0x1234);
  EXPECT_EQ(r.U32(), 0x56789abcu);
  EXPECT_EQ(r.U16(), std::nullopt);  // one byte left
  EXPECT_EQ(r.Position(), 6u);
  EXPECT_EQ(r.U8(), 0xde);
  EXPECT_FALSE(r.Skip(1));
}

TEST(ByteWriter, FlagsOverflowAndWritesNothingPastTheEnd) {
  std::array<std::uint8_t, 5> out{};
  ByteWriter w(out);
  w.U32(0x01020304);
  w.U16(0xffff);
  EXPECT_FALSE(w.Ok());
  EXPECT_EQ(w.Position(), 4u);
  EXPECT_EQ(out[4], 0);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
}

}  // namespace
}  // namespace common
