#pragma once

#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "rtc/stun/address.hpp"
#include "rtc/stun/message_header.hpp"

namespace rtc::stun {

// MAPPED-ADDRESS and XOR-MAPPED-ADDRESS values (RFC 8489 sections 14.1 and 14.2):
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |0 0 0 0 0 0 0 0|    Family     |         (X-)Port              |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                                                               |
//  |             (X-)Address (32 bits or 128 bits)                 |
//  |                                                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// The XOR form masks the port with the cookie's top 16 bits and the address with the cookie
// (IPv4) or the cookie followed by the transaction id (IPv6).

// nullopt for an unknown family or a length that does not match the family.
std::optional<Address> DecodeMappedAddress(std::span<const std::uint8_t> value);
std::optional<Address> DecodeXorMappedAddress(std::span<const std::uint8_t> value, const TransactionId& id);

// Writes the value only (no attribute header); 8 bytes for IPv4, 20 for IPv6.
void WriteXorMappedAddressValue(common::ByteWriter& out, const Address& address, const TransactionId& id);
std::size_t MappedAddressValueSize(const Address& address);

}  // namespace rtc::stun
