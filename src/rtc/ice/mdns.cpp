#include "rtc/ice/mdns.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "common/bytes.hpp"

namespace rtc::ice {
namespace {

// RFC 1035 section 4.1.1, the header of every DNS message:
//                                   1  1  1  1  1  1
//     0  1  2  3  4  5  6  7  8  9  0  1  2  3  4  5
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//   |                      ID                       |
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//   |QR|   Opcode  |AA|TC|RD|RA|   Z    |   RCODE   |
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//   |                    QDCOUNT                    |
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//   |                    ANCOUNT                    |
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//   |                    NSCOUNT                    |
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//   |                    ARCOUNT                    |
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
constexpr std::uint16_t kFlagResponse = 0x8000;
constexpr std::uint16_t kOpcodeMask = 0x7800;
constexpr std::uint16_t kRcodeMask = 0x000F;

constexpr std::uint16_t kTypeA = 1;      // RFC 1035 section 3.2.2
constexpr std::uint16_t kTypeAaaa = 28;  // RFC 3596 section 2.1
constexpr std::uint16_t kClassIn = 1;
// RFC 6762 section 10.2: the top bit of a record's class is the cache-flush bit.
constexpr std::uint16_t kClassMask = 0x7FFF;

constexpr std::size_t kMaxNameLength = 255;  // RFC 1035 section 2.3.4
constexpr std::size_t kMaxLabelLength = 63;
constexpr std::uint8_t kPointerTag = 0xC0;  // RFC 1035 section 4.1.4
// Compression pointers must point backwards; this also caps the work a hostile chain causes.
constexpr int kMaxPointerHops = 32;

constexpr std::string_view kLocalSuffix = ".local";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view WithoutTrailingDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

// Writes `name` as a sequence of length-prefixed labels ending in the root label.
common::Status WriteName(common::ByteWriter& out, std::string_view name) {
  name = WithoutTrailingDot(name);
  if (name.size() + 2 > kMaxNameLength) return common::Fail("mdns: name too long");
  while (!name.empty()) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelLength) return common::Fail("mdns: invalid label");
    out.U8(static_cast<std::uint8_t>(label.size()));
    out.Bytes({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()});
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (dot != std::string_view::npos && name.empty()) return common::Fail("mdns: invalid label");
  }
  out.U8(0);
  return {};
}

// RFC 1035 section 4.1.4: a name is labels, ending in a zero byte or in a pointer
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//   | 1  1|                OFFSET                   |
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
// to an earlier name. Reads the name at the reader's position into `out` (dot-separated) and
// leaves the reader after the name's bytes in place (not after any pointed-to labels).
common::Status ReadName(std::span<const std::uint8_t> message, common::ByteReader& reader, std::string& out) {
  out.clear();
  std::size_t pos = reader.Position();
  std::optional<std::size_t> resumeAt;  // where the reader continues after the first pointer
  int hops = 0;
  while (true) {
    if (pos >= message.size()) return common::Fail("mdns: name runs past the message");
    std::uint8_t length = message[pos];
    if ((length & kPointerTag) == kPointerTag) {
      if (pos + 1 >= message.size()) return common::Fail("mdns: name runs past the message");
      std::size_t target = static_cast<std::size_t>(length & ~kPointerTag) << 8 | message[pos + 1];
      if (target >= pos || ++hops > kMaxPointerHops) return common::Fail("mdns: bad compression pointer");
      if (!resumeAt) resumeAt = pos + 2;
      pos = target;
      continue;
    }
    if ((length & kPointerTag) != 0) return common::Fail("mdns: unknown label type");
    if (length == 0) {
      if (!resumeAt) resumeAt = pos + 1;
      break;
    }
    if (pos + 1 + length > message.size()) return common::Fail("mdns: name runs past the message");
    if (out.size() + length + 1 > kMaxNameLength) return common::Fail("mdns: name too long");
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(message.data() + pos + 1), length);
    pos += 1 + length;
  }
  reader.Skip(*resumeAt - reader.Position());
  return {};
}

struct Record {
  std::uint16_t type = 0;
  std::uint16_t recordClass = 0;
  std::span<const std::uint8_t> data;
};

// RFC 1035 section 4.1.3, a resource record after its NAME:
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//   |                     TYPE                      |
//   |                     CLASS                     |
//   |                      TTL                      |
//   |                                               |
//   |                   RDLENGTH                    |
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--|
//   /                     RDATA                     /
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
common::Result<Record> ReadRecordBody(common::ByteReader& reader) {
  auto type = reader.U16();
  auto recordClass = reader.U16();
  auto ttl = reader.U32();
  auto length = reader.U16();
  if (!type || !recordClass || !ttl || !length) return common::Fail("mdns: truncated record");
  auto data = reader.Bytes(*length);
  if (!data) return common::Fail("mdns: truncated record data");
  return Record{*type, static_cast<std::uint16_t>(*recordClass & kClassMask), *data};
}

std::optional<boost::asio::ip::address> AddressOf(const Record& record) {
  if (record.recordClass != kClassIn) return std::nullopt;
  if (record.type == kTypeA && record.data.size() == 4) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::ranges::copy(record.data, bytes.begin());
    return boost::asio::ip::address_v4(bytes);
  }
  if (record.type == kTypeAaaa && record.data.size() == 16) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::ranges::copy(record.data, bytes.begin());
    return boost::asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

}  // namespace

bool IsMdnsName(std::string_view name) {
  name = WithoutTrailingDot(name);
  return name.size() > kLocalSuffix.size() &&
         EqualsIgnoreCase(name.substr(name.size() - kLocalSuffix.size()), kLocalSuffix);
}

common::Result<std::vector<std::uint8_t>> BuildMdnsQuery(std::string_view name) {
  if (!IsMdnsName(name)) return common::Fail("mdns: not a .local name");
  // Header, two questions of at most 255 name bytes plus type and class each.
  std::array<std::uint8_t, 12 + 2 * (kMaxNameLength + 4)> buffer{};
  common::ByteWriter out(buffer);
  out.U16(0);  // RFC 6762 section 18.1: multicast queries carry ID zero
  out.U16(0);  // standard query, no flags
  out.U16(2);  // QDCOUNT
  out.U16(0);
  out.U16(0);
  out.U16(0);
  for (std::uint16_t type : {kTypeA, kTypeAaaa}) {
    if (auto status = WriteName(out, name); !status) return std::unexpected(status.error());
    out.U16(type);
    out.U16(kClassIn);
  }
  if (!out.Ok()) return common::Fail("mdns: query too large");
  auto written = out.Written();
  return std::vector<std::uint8_t>(written.begin(), written.end());
}

common::Result<std::optional<boost::asio::ip::address>> ParseMdnsAnswer(std::span<const std::uint8_t> message,
                                                                        std::string_view name) {
  common::ByteReader reader(message);
  auto id = reader.U16();
  auto flags = reader.U16();
  auto questions = reader.U16();
  auto answers = reader.U16();
  auto authorities = reader.U16();
  auto additionals = reader.U16();
  if (!id || !flags || !questions || !answers || !authorities || !additionals) {
    return common::Fail("mdns: truncated header");
  }
  // RFC 6762 section 18: only standard responses with RCODE zero carry usable records.
  if ((*flags & kFlagResponse) == 0 || (*flags & kOpcodeMask) != 0 || (*flags & kRcodeMask) != 0) {
    return std::nullopt;
  }

  std::string recordName;
  for (unsigned i = 0; i < *questions; ++i) {
    if (auto status = ReadName(message, reader, recordName); !status) return std::unexpected(status.error());
    if (!reader.Skip(4)) return common::Fail("mdns: truncated question");
  }
  const unsigned records = unsigned{*answers} + *authorities + *additionals;
  const std::string_view wanted = WithoutTrailingDot(name);
  for (unsigned i = 0; i < records; ++i) {
    if (auto status = ReadName(message, reader, recordName); !status) return std::unexpected(status.error());
    auto record = ReadRecordBody(reader);
    if (!record) return std::unexpected(record.error());
    if (!EqualsIgnoreCase(recordName, wanted)) continue;
    if (auto address = AddressOf(*record)) return address;
  }
  return std::nullopt;
}

}  // namespace rtc::ice
