#include "rtc/stun/mapped_address.hpp"

namespace rtc::stun {
namespace {

// The XOR mask: the magic cookie followed by the transaction id, as RFC 8489 section 14.2 lays out.
std::array<std::uint8_t, 16> XorMask(const TransactionId& id) {
  std::array<std::uint8_t, 16> mask{};
  common::ByteWriter::StoreU32(mask.data(), kMagicCookie);
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  return mask;
}

Address Xored(Address address, const TransactionId& id) {
  const auto mask = XorMask(id);
  address.port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  for (std::size_t i = 0; i < address.AddressLength(); ++i) address.bytes[i] ^= mask[i];
  return address;
}

}  // namespace

std::optional<Address> DecodeMappedAddress(std::span<const std::uint8_t> value) {
  common::ByteReader in(value);
  auto reserved = in.U8();
  auto family = in.U8();
  auto port = in.U16();
  if (!reserved || !family || !port) return std::nullopt;
  Address address;
  address.port = *port;
  if (*family == static_cast<std::uint8_t>(Address::Family::kIPv4)) {
    address.family = Address::Family::kIPv4;
  } else if (*family == static_cast<std::uint8_t>(Address::Family::kIPv6)) {
    address.family = Address::Family::kIPv6;
  } else {
    return std::nullopt;
  }
  if (in.Remaining() != address.AddressLength()) return std::nullopt;
  auto bytes = in.Bytes(address.AddressLength());
  std::copy(bytes->begin(), bytes->end(), address.bytes.begin());
  return address;
}

std::optional<Address> DecodeXorMappedAddress(std::span<const std::uint8_t> value, const TransactionId& id) {
  auto masked = DecodeMappedAddress(value);
  if (!masked) return std::nullopt;
  return Xored(*masked, id);
}

std::size_t MappedAddressValueSize(const Address& address) { return 4 + address.AddressLength(); }

void WriteXorMappedAddressValue(common::ByteWriter& out, const Address& address, const TransactionId& id) {
  const Address masked = Xored(address, id);
  out.U8(0);
  out.U8(static_cast<std::uint8_t>(masked.family));
  out.U16(masked.port);
  out.Bytes(masked.AddressBytes());
}

}  // namespace rtc::stun
