#include "rtc/mux/datagram_class.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace rtc::mux {
namespace {

TEST(ClassifyDatagram, FirstByteRangesOfRfc7983AndRtcpPacketTypes) {
  const struct {
    std::vector<std::uint8_t> bytes;
    DatagramClass expected;
  } cases[] = {
      {{0x00, 0x01}, DatagramClass::kStun},    {{0x03, 0x00}, DatagramClass::kStun},
      {{0x04, 0x00}, DatagramClass::kUnknown}, {{19, 0xfe}, DatagramClass::kUnknown},
      {{20, 0xfe}, DatagramClass::kDtls},      {{22, 0xfe}, DatagramClass::kDtls},
      {{63, 0xfe}, DatagramClass::kDtls},      {{64, 0x00}, DatagramClass::kUnknown},
      {{0x80, 96}, DatagramClass::kRtp},       {{0x80, 96 | 0x80}, DatagramClass::kRtp},  // marker set
      {{0x80, 191}, DatagramClass::kRtp},      {{0x80, 192}, DatagramClass::kRtcp},
      {{0x81, 200}, DatagramClass::kRtcp},     {{0x80, 223}, DatagramClass::kRtcp},
      {{0x80, 224}, DatagramClass::kRtp},      {{0xbf, 201}, DatagramClass::kRtcp},
      {{0xc0, 200}, DatagramClass::kUnknown},  {{0x80}, DatagramClass::kUnknown},
      {{}, DatagramClass::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyDatagram(c.bytes), c.expected) << int(c.bytes.empty() ? -1 : c.bytes[0]);
  }
}

}  // namespace
}  // namespace rtc::mux
