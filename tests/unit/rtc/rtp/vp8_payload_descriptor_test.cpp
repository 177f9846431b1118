#include "rtc/rtp/vp8_payload_descriptor.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace rtc::rtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Vp8PayloadDescriptor, ReadsAndRewritesEachIndexInPlace) {
  struct Case {
    const char* name;
    Bytes payload;
    Vp8Indices read;
    Vp8Indices written;
    Bytes after;
  };
  const Case cases[] = {
      {"no extension byte", {0x10, 0x9d}, {}, {0x1234, true, 7, 3}, {0x10, 0x9d}},
      {"15-bit picture ID",
       {0x90, 0x80, 0x81, 0x23, 0x9d},  // X S | I | M, ID 0x0123
       {0x0123, true, {}, {}},
       {0x7fff, true, {}, {}},
       {0x90, 0x80, 0xff, 0xff, 0x9d}},
      {"7-bit picture ID keeps its width",
       {0x90, 0x80, 0x45, 0x9d},
       {0x45, false, {}, {}},
       {0x1281, false, {}, {}},
       {0x90, 0x80, 0x01, 0x9d}},
      {"picture ID, TL0PICIDX and KEYIDX; TID and Y kept",
       {0x90, 0xd0, 0x80, 0x07, 0x20, 0xe5, 0x9d},  // I L K | ID 7 | TL0 0x20 | TID 3 Y 1 KEYIDX 5
       {7, true, 0x20, 5},
       {8, true, 0x21, 0x26},
       {0x90, 0xd0, 0x80, 0x08, 0x21, 0xe6, 0x9d}},
      {"T without K has no KEYIDX", {0x90, 0x20, 0xe5}, {}, {{}, false, {}, 9}, {0x90, 0x20, 0xe5}},
  };
  for (const auto& c : cases) {
    auto read = ReadVp8Indices(c.payload);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->pictureId, c.read.pictureId) << c.name;
    EXPECT_EQ(read->longPictureId, c.read.longPictureId) << c.name;
    EXPECT_EQ(read->tl0PicIdx, c.read.tl0PicIdx) << c.name;
    EXPECT_EQ(read->keyIdx, c.read.keyIdx) << c.name;
    Bytes payload = c.payload;
    ASSERT_TRUE(WriteVp8Indices(payload, c.written)) << c.name;
    EXPECT_EQ(payload, c.after) << c.name;
  }
}

TEST(Vp8PayloadDescriptor, RefusesADescriptorThatRunsPastThePayload) {
  const Bytes truncated[] = {{}, {0x90}, {0x90, 0x80}, {0x90, 0x80, 0x81}, {0x90, 0xd0, 0x80, 0x07, 0x20}};
  for (const auto& payload : truncated) {
    EXPECT_FALSE(ReadVp8Indices(payload)) << payload.size();
    Bytes copy = payload;
    EXPECT_FALSE(WriteVp8Indices(copy, {1, true, 1, 1}));
    EXPECT_EQ(copy, payload);
  }
}

}  // namespace
}  // namespace rtc::rtp
