#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "rtc/rtcp/common_header.hpp"
#include "rtc/rtcp/generic_nack.hpp"
#include "rtc/rtcp/picture_loss_indication.hpp"
#include "rtc/rtcp/receiver_report.hpp"
#include "rtc/rtcp/sender_report.hpp"
#include "rtc/rtcp/source_description.hpp"
#include "rtc/rtcp/transport_wide_feedback.hpp"

namespace rtc::rtcp {

// Splits a compound datagram (RFC 3550 section 6.1) into its packets, each refering into the
// datagram. Rejects the whole datagram (returns 0) when it is empty, a header is cut short, a
// version is not 2, a length field runs past the end, a padding count is 0 or larger than its
// packet's body, or there are more packets than `out` holds. Reduced-size datagrams (RFC 5506,
// not starting with a report) are accepted; padding is accepted on any packet.
std::size_t ParseCompound(std::span<const std::uint8_t> datagram, std::span<PacketView> out);

using Packet = std::variant<SenderReport, ReceiverReport, SourceDescription, GenericNack,
                            PictureLossIndication, TransportWideFeedback>;

// Writes the packets back to back into `out`, one compound datagram. Returns the bytes written,
// 0 when `out` is too small or a packet cannot be encoded.
std::size_t SerializeCompound(std::span<const Packet> packets, std::span<std::uint8_t> out);

}  // namespace rtc::rtcp
