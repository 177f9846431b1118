// RTCP compound datagrams from viewers: the split, then every packet kind the stack reads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_input.hpp"
#include "rtc/rtcp/compound.hpp"

namespace {

using rtc::rtcp::PacketView;

constexpr std::size_t kMaxDatagram = 65536;
// More than a compound datagram in practice holds, as the receive paths size it.
constexpr std::size_t kMaxPackets = 16;

// A packet that parsed and can be written again must survive the split and its own parse.
template <typename T, typename ParseFn>
void CheckRewrite(const T& packet, ParseFn parse) {
  const std::size_t size = packet.Size();
  if (size == 0) return;
  std::vector<std::uint8_t> buffer(size);
  fuzz::Require(packet.Write(buffer) == size, "Write writes Size() bytes");
  std::array<PacketView, 1> views;
  fuzz::Require(rtc::rtcp::ParseCompound(buffer, views) == 1, "written packet splits");
  fuzz::Require(parse(views[0]).has_value(), "written packet parses again");
}

void ParseEveryKind(const PacketView& view) {
  if (const auto sr = rtc::rtcp::SenderReport::Parse(view)) {
    CheckRewrite(*sr, rtc::rtcp::SenderReport::Parse);
  }
  if (const auto rr = rtc::rtcp::ReceiverReport::Parse(view)) {
    CheckRewrite(*rr, rtc::rtcp::ReceiverReport::Parse);
  }
  if (const auto sdes = rtc::rtcp::SourceDescription::Parse(view)) {
    for (const rtc::rtcp::SdesChunk& chunk : sdes->Chunks()) {
      fuzz::Require(chunk.cname.size() <= rtc::rtcp::kMaxSdesTextSize, "CNAME within an item");
    }
    CheckRewrite(*sdes, rtc::rtcp::SourceDescription::Parse);
  }
  if (const auto nack = rtc::rtcp::GenericNack::Parse(view)) {
    unsigned lost = 0;
    nack->ForEachLost([&lost](std::uint16_t) { ++lost; });
    CheckRewrite(*nack, rtc::rtcp::GenericNack::Parse);
  }
  if (const auto pli = rtc::rtcp::PictureLossIndication::Parse(view)) {
    CheckRewrite(*pli, rtc::rtcp::PictureLossIndication::Parse);
  }
  std::vector<rtc::rtcp::PacketArrival> arrivals(rtc::rtcp::kMaxFeedbackStatusCount);
  if (const auto twcc = rtc::rtcp::TransportWideFeedback::Parse(view, arrivals)) {
    fuzz::Require(twcc->received.size() <= twcc->statusCount, "no more arrivals than statuses");
    std::vector<rtc::rtcp::PacketArrival> reparsed(rtc::rtcp::kMaxFeedbackStatusCount);
    CheckRewrite(*twcc, [&reparsed](const PacketView& v) {
      return rtc::rtcp::TransportWideFeedback::Parse(v, reparsed);
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxDatagram) return 0;
  std::array<PacketView, kMaxPackets> views;
  const std::size_t count = rtc::rtcp::ParseCompound(std::span(data, size), views);
  for (const PacketView& view : std::span(views).first(count)) {
    fuzz::Require(view.body.size() + rtc::rtcp::kCommonHeaderSize <= view.bytes.size(), "body within packet");
    ParseEveryKind(view);
  }
  return 0;
}
