#include "rtc/mux/datagram_class.hpp"

namespace rtc::mux {

DatagramClass ClassifyDatagram(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return DatagramClass::kUnknown;
  const std::uint8_t first = datagram[0];
  if (first <= 3) return DatagramClass::kStun;
  if (first >= 20 && first <= 63) return DatagramClass::kDtls;
  if (first >= 128 && first <= 191) {
    if (datagram.size() < 2) return DatagramClass::kUnknown;
    const std::uint8_t packetType = datagram[1];
    return packetType >= 192 && packetType <= 223 ? DatagramClass::kRtcp : DatagramClass::kRtp;
  }
  return DatagramClass::kUnknown;
}

}  // namespace rtc::mux
