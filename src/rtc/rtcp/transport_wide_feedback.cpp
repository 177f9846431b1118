#include "rtc/rtcp/transport_wide_feedback.hpp"

#include <array>
#include <limits>

#include "rtc/rtp/sequence_number.hpp"

namespace rtc::rtcp {

namespace {

constexpr std::size_t kFixedBodySize = 16;  // two SSRCs, base/count, reference time/fb count
constexpr std::uint8_t kNotReceived = 0;
constexpr std::uint8_t kSmallDelta = 1;
constexpr std::uint8_t kLargeDelta = 2;
constexpr std::size_t kOneBitSymbols = 14;
constexpr std::size_t kTwoBitSymbols = 7;
constexpr std::size_t kMaxRunLength = 0x1fff;
constexpr std::size_t kOneBitVectorThreshold = 14;  // shortest run worth a run-length chunk

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int32_t SignExtend24(std::uint32_t v) {
  return static_cast<std::int32_t>(v ^ 0x800000u) - static_cast<std::int32_t>(0x800000u);
}

// Symbols and receive deltas of a feedback, laid out for writing.
struct Layout {
  std::array<std::uint8_t, kMaxFeedbackStatusCount> symbols{};
  std::array<std::int16_t, kMaxFeedbackStatusCount> deltas{};  // per received packet
  std::size_t receivedCount = 0;
  std::size_t chunkBytes = 0;
  std::size_t deltaBytes = 0;
};

std::size_t RunLength(const Layout& l, std::size_t from, std::size_t count) {
  std::size_t i = from;
  while (i < count && i - from < kMaxRunLength && l.symbols[i] == l.symbols[from]) ++i;
  return i - from;
}

bool AllAtMostSmall(const Layout& l, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + kOneBitSymbols && i < count; ++i) {
    if (l.symbols[i] > kSmallDelta) return false;
  }
  return true;
}

// Calls emit(chunk) for each 16-bit chunk covering the statuses.
template <typename Emit>
void ForEachChunk(const Layout& l, std::size_t count, Emit&& emit) {
  std::size_t i = 0;
  while (i < count) {
    const std::size_t run = RunLength(l, i, count);
    if (run >= kOneBitVectorThreshold || i + run == count) {
      emit(static_cast<std::uint16_t>(l.symbols[i] << 13 | run));
      i += run;
    } else if (AllAtMostSmall(l, i, count)) {
      std::uint16_t chunk = 0x8000;
      for (std::size_t k = 0; k < kOneBitSymbols; ++k) {
        if (i + k < count && l.symbols[i + k] == kSmallDelta)
          chunk |= static_cast<std::uint16_t>(1u << (13 - k));
      }
      emit(chunk);
      i += kOneBitSymbols;
    } else {
      std::uint16_t chunk = 0xc000;
      for (std::size_t k = 0; k < kTwoBitSymbols; ++k) {
        if (i + k < count) chunk |= static_cast<std::uint16_t>(l.symbols[i + k] << (12 - 2 * k));
      }
      emit(chunk);
      i += kTwoBitSymbols;
    }
  }
}

bool BuildLayout(const TransportWideFeedback& f, Layout& l) {
  if (f.statusCount > kMaxFeedbackStatusCount || f.received.size() > f.statusCount) return false;
  std::int64_t previous = std::int64_t{f.referenceTime} * kReferenceTimeUnitUs;
  std::size_t next = 0;
  for (std::size_t i = 0; i < f.statusCount; ++i) {
    const auto seq = static_cast<std::uint16_t>(f.baseSequence + i);
    if (next == f.received.size() || f.received[next].sequence != seq) {
      l.symbols[i] = kNotReceived;
      continue;
    }
    const std::int64_t ticks = FloorDiv(f.received[next].arrivalUs - previous, kReceiveDeltaUnitUs);
    if (ticks < std::numeric_limits<std::int16_t>::min() ||
        ticks > std::numeric_limits<std::int16_t>::max()) {
      return false;
    }
    previous += ticks * kReceiveDeltaUnitUs;
    const bool small = ticks >= 0 && ticks <= 0xff;
    l.symbols[i] = small ? kSmallDelta : kLargeDelta;
    l.deltas[l.receivedCount++] = static_cast<std::int16_t>(ticks);
    l.deltaBytes += small ? 1 : 2;
    ++next;
  }
  if (next != f.received.size()) return false;  // a packet outside the range or out of order
  ForEachChunk(l, f.statusCount, [&](std::uint16_t) { l.chunkBytes += 2; });
  return true;
}

std::size_t PaddedSize(const Layout& l) {
  return (kCommonHeaderSize + kFixedBodySize + l.chunkBytes + l.deltaBytes + 3) / 4 * 4;
}

// Reads the chunks at the reader, calling on_symbol(symbol) for each of the `count` statuses.
template <typename OnSymbol>
bool ReadChunks(common::ByteReader& r, std::size_t count, OnSymbol&& on_symbol) {
  std::size_t seen = 0;
  while (seen < count) {
    std::optional<std::uint16_t> chunk = r.U16();
    if (!chunk) return false;
    if ((*chunk & 0x8000) == 0) {
      const std::uint8_t symbol = (*chunk >> 13) & 0x3;
      const std::size_t run = *chunk & 0x1fff;
      for (std::size_t k = 0; k < run && seen < count; ++k, ++seen) {
        if (!on_symbol(symbol)) return false;
      }
    } else if ((*chunk & 0x4000) == 0) {
      for (std::size_t k = 0; k < kOneBitSymbols && seen < count; ++k, ++seen) {
        if (!on_symbol(static_cast<std::uint8_t>((*chunk >> (13 - k)) & 0x1))) return false;
      }
    } else {
      for (std::size_t k = 0; k < kTwoBitSymbols && seen < count; ++k, ++seen) {
        if (!on_symbol(static_cast<std::uint8_t>((*chunk >> (12 - 2 * k)) & 0x3))) return false;
      }
    }
  }
  return true;
}

}  // namespace

std::optional<TransportWideFeedback> TransportWideFeedback::FromArrivals(
    std::uint32_t senderSsrc, std::uint32_t mediaSsrc, std::uint8_t feedbackCount,
    std::span<const PacketArrival> arrivals) {
  if (arrivals.empty()) return std::nullopt;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    if (!rtp::SequenceNewer(arrivals[i].sequence, arrivals[i - 1].sequence)) return std::nullopt;
  }
  const std::size_t range =
      static_cast<std::uint16_t>(arrivals.back().sequence - arrivals.front().sequence) + 1u;
  if (range > kMaxFeedbackStatusCount) return std::nullopt;
  TransportWideFeedback f;
  f.senderSsrc = senderSsrc;
  f.mediaSsrc = mediaSsrc;
  f.baseSequence = arrivals.front().sequence;
  f.statusCount = static_cast<std::uint16_t>(range);
  f.referenceTime = static_cast<std::int32_t>(FloorDiv(arrivals.front().arrivalUs, kReferenceTimeUnitUs));
  f.feedbackCount = feedbackCount;
  f.received = arrivals;
  return f;
}

std::optional<TransportWideFeedback> TransportWideFeedback::Parse(const PacketView& packet,
                                                                  std::span<PacketArrival> storage) {
  if (packet.header.packetType != static_cast<std::uint8_t>(PacketType::kTransportFeedback) ||
      packet.header.count != kTransportWideFeedbackFormat || packet.body.size() < kFixedBodySize) {
    return std::nullopt;
  }
  common::ByteReader r(packet.body);
  TransportWideFeedback f;
  f.senderSsrc = *r.U32();
  f.mediaSsrc = *r.U32();
  f.baseSequence = *r.U16();
  f.statusCount = *r.U16();
  f.referenceTime = SignExtend24(*r.U24());
  f.feedbackCount = *r.U8();

  // First pass: find where the deltas start and check the symbols.
  common::ByteReader chunks = r;
  std::size_t received = 0;
  const bool chunks_ok = ReadChunks(chunks, f.statusCount, [&](std::uint8_t s) {
    if (s == kSmallDelta || s == kLargeDelta) ++received;
    return s <= kLargeDelta;
  });
  if (!chunks_ok || received > storage.size()) return std::nullopt;

  // Second pass: pair each received status with its delta.
  common::ByteReader deltas = chunks;
  std::int64_t time = std::int64_t{f.referenceTime} * kReferenceTimeUnitUs;
  std::size_t index = 0;
  std::size_t filled = 0;
  const bool deltas_ok = ReadChunks(r, f.statusCount, [&](std::uint8_t s) {
    const auto seq = static_cast<std::uint16_t>(f.baseSequence + index++);
    if (s == kNotReceived) return true;
    std::int64_t ticks = 0;
    if (s == kSmallDelta) {
      std::optional<std::uint8_t> d = deltas.U8();
      if (!d) return false;
      ticks = *d;
    } else {
      std::optional<std::uint16_t> d = deltas.U16();
      if (!d) return false;
      ticks = static_cast<std::int16_t>(*d);
    }
    time += ticks * kReceiveDeltaUnitUs;
    storage[filled++] = {seq, time};
    return true;
  });
  if (!deltas_ok) return std::nullopt;
  f.received = storage.first(filled);
  return f;
}

std::size_t TransportWideFeedback::Size() const {
  Layout l;
  return BuildLayout(*this, l) ? PaddedSize(l) : 0;
}

std::size_t TransportWideFeedback::Write(std::span<std::uint8_t> out) const {
  Layout l;
  if (!BuildLayout(*this, l)) return 0;
  const std::size_t size = PaddedSize(l);
  const std::size_t unpadded = kCommonHeaderSize + kFixedBodySize + l.chunkBytes + l.deltaBytes;
  const auto padding = static_cast<std::uint8_t>(size - unpadded);

  common::ByteWriter w(out);
  CommonHeader h = HeaderFor(PacketType::kTransportFeedback, kTransportWideFeedbackFormat, size);
  h.padding = padding > 0;
  WriteCommonHeader(h, w);
  w.U32(senderSsrc);
  w.U32(mediaSsrc);
  w.U16(baseSequence);
  w.U16(statusCount);
  w.U24(static_cast<std::uint32_t>(referenceTime) & 0xffffff);
  w.U8(feedbackCount);
  ForEachChunk(l, statusCount, [&](std::uint16_t chunk) { w.U16(chunk); });
  for (std::size_t i = 0; i < l.receivedCount; ++i) {
    if (l.deltas[i] >= 0 && l.deltas[i] <= 0xff) {
      w.U8(static_cast<std::uint8_t>(l.deltas[i]));
    } else {
      w.U16(static_cast<std::uint16_t>(l.deltas[i]));
    }
  }
  if (padding > 0) {
    w.Zeros(padding - 1u);
    w.U8(padding);
  }
  return w.Ok() ? w.Position() : 0;
}

}  // namespace rtc::rtcp
