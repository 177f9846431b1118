#include "rtc/media/retransmission_responder.hpp"

#include <algorithm>

#include "rtc/media/header_extension_uris.hpp"
#include "rtc/rtcp/common_header.hpp"
#include "rtc/rtcp/compound.hpp"
#include "rtc/rtcp/generic_nack.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace rtc::media {
namespace {

// A first send in one word, so the writer publishes it with one store and the strand never reads
// half of it: a flag that the slot holds one, the clock's microseconds modulo 2^47 (four years;
// ages are taken modulo the same), and the sequence number.
constexpr std::uint64_t kFirstSendPresent = std::uint64_t{1} << 63;
constexpr int kFirstSendTimeBits = 47;
constexpr std::uint64_t kFirstSendTimeMask = (std::uint64_t{1} << kFirstSendTimeBits) - 1;

std::int64_t Microseconds(common::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::int64_t Microseconds(common::Duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

std::uint64_t PackFirstSend(std::uint16_t sequenceNumber, common::TimePoint sentAt) {
  const auto time = static_cast<std::uint64_t>(Microseconds(sentAt)) & kFirstSendTimeMask;
  return kFirstSendPresent | time << 16 | sequenceNumber;
}

bool IsFirstSendOf(std::uint64_t firstSend, std::uint16_t sequenceNumber) {
  return (firstSend & kFirstSendPresent) != 0 && (firstSend & 0xffff) == sequenceNumber;
}

// Microseconds from the first send to `now`; 0 when the writer's clock read a little later than
// the strand's.
std::int64_t AgeOf(std::uint64_t firstSend, common::TimePoint now) {
  const std::uint64_t sentAt = firstSend >> 16 & kFirstSendTimeMask;
  const std::uint64_t age = (static_cast<std::uint64_t>(Microseconds(now)) - sentAt) & kFirstSendTimeMask;
  return age >> (kFirstSendTimeBits - 1) ? 0 : static_cast<std::int64_t>(age);
}

}  // namespace

RetransmissionResponder::Stream::Stream(const StreamInfo& stream, common::TimePoint now)
    : ssrc_(stream.ssrc),
      payloadType_(stream.payloadType),
      sentPackets_(stream.sentPackets),
      roundTrip_(stream.roundTrip),
      thinningShifts_(stream.thinningShifts),
      sendsPlayoutDelay_(roundTrip_ && stream.HeaderExtensionId(kPlayoutDelayUri).has_value()),
      rateSampleAt_(now) {}

common::Status RetransmissionResponder::Stream::OnRtp(const OutgoingRtp& packet, common::TimePoint now) {
  if (auto status = RetransmissionBuffer::CheckKeepable(packet.bytes.size(), packet.payloadSize); !status) {
    return status;
  }
  firstSends_.slots[packet.sequenceNumber % kSlots].store(PackFirstSend(packet.sequenceNumber, now),
                                                          std::memory_order_relaxed);
  // One writer per track in practice; two racing would lose a count, which only tightens the
  // budget.
  firstSends_.bytes.store(firstSends_.bytes.load(std::memory_order_relaxed) + packet.bytes.size(),
                          std::memory_order_relaxed);
  return {};
}

common::Duration RetransmissionResponder::Stream::RoundTrip() const {
  const auto measured = roundTrip_ ? roundTrip_->Smoothed() : std::nullopt;
  return std::max(measured.value_or(kDefaultRoundTrip), kMinRoundTrip);
}

common::Duration RetransmissionResponder::Stream::PlayoutAllowance() const {
  if (!sendsPlayoutDelay_) return kAssumedPlayoutAllowance;
  return std::max(roundTrip_->PlayoutDelayMinimum(), kAssumedPlayoutAllowance);
}

void RetransmissionResponder::Stream::EarnResendCredit() {
  const std::uint64_t sent = firstSends_.bytes.load(std::memory_order_relaxed);
  if (sent <= creditedBytes_) return;  // nothing new, or two racing writers set the count back
  const double earned = kResendShare * static_cast<double>(sent - creditedBytes_);
  creditedBytes_ = sent;
  resendCredit_ = std::min(resendCredit_ + earned, static_cast<double>(kResendBurstBytes));
}

void RetransmissionResponder::Stream::MeasureRate(common::TimePoint now) {
  const common::Duration elapsed = now - rateSampleAt_;
  if (elapsed < kRateWindow) return;
  const std::uint64_t sent = firstSends_.bytes.load(std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  firstSendsPerSecond_ = sent > rateSampleBytes_ ? static_cast<double>(sent - rateSampleBytes_) / seconds : 0;
  rateSampleAt_ = now;
  rateSampleBytes_ = sent;
}

std::optional<std::pair<std::uint64_t, std::int64_t>> RetransmissionResponder::Stream::PlayableFirstSend(
    std::uint16_t sequenceNumber, common::TimePoint now) const {
  const std::uint64_t firstSend = firstSends_.slots[sequenceNumber % kSlots].load(std::memory_order_relaxed);
  if (!IsFirstSendOf(firstSend, sequenceNumber)) return std::nullopt;  // never sent on this connection
  const std::int64_t age = AgeOf(firstSend, now);
  if (age > Microseconds(PlayoutAllowance()) + Microseconds(RoundTrip())) return std::nullopt;
  return std::pair{firstSend, age};
}

void RetransmissionResponder::Stream::QueueResend(std::uint16_t sequenceNumber, common::TimePoint now) {
  if (!sentPackets_ || queuedCount_ == kMaxQueuedResends) return;
  const auto playable = PlayableFirstSend(sequenceNumber, now);
  if (!playable) return;
  const auto [firstSend, age] = *playable;
  ResendRecord& record = resends_[sequenceNumber % kSlots];
  if (record.firstSend != firstSend) record = ResendRecord{firstSend};
  if (record.queued || record.resends >= kMaxResends) return;
  const auto spacing =
      static_cast<std::int64_t>(kRepeatSpacing * static_cast<double>(Microseconds(RoundTrip())));
  if (record.resends > 0 && age - record.lastResentAtAge < spacing) return;
  record.queued = true;
  queued_[(queuedFirst_ + queuedCount_++) % kMaxQueuedResends] = sequenceNumber;
}

void RetransmissionResponder::Stream::SendDueResends(common::TimePoint now, std::span<std::uint8_t> out,
                                                     InterceptorOutput& output) {
  MeasureRate(now);
  while (queuedCount_ > 0 && now >= drainedAt_) {
    std::size_t chunkBytes = 0;
    while (queuedCount_ > 0 && chunkBytes < kPacedChunkBytes) {
      const std::uint16_t sequenceNumber = queued_[queuedFirst_];
      queuedFirst_ = (queuedFirst_ + 1) % kMaxQueuedResends;
      --queuedCount_;
      const Taken taken = TakeResend(sequenceNumber, now, out.first(kMaxRtpPacketSize));
      if (taken.refusedByBudget) output.NoteResendRefused();
      if (taken.length == 0) continue;
      output.SendRtp(out, taken.length);
      chunkBytes += taken.length;
    }
    if (firstSendsPerSecond_ <= 0) continue;  // rate unknown: nothing is held
    const double pacedRate = kPacedRateFactor * firstSendsPerSecond_;
    drainedAt_ = now + std::chrono::duration_cast<common::Duration>(
                           std::chrono::duration<double>(static_cast<double>(chunkBytes) / pacedRate));
  }
}

std::optional<common::TimePoint> RetransmissionResponder::Stream::NextChunkAt() const {
  if (queuedCount_ == 0) return std::nullopt;
  return drainedAt_;
}

RetransmissionResponder::Stream::Taken RetransmissionResponder::Stream::TakeResend(
    std::uint16_t sequenceNumber, common::TimePoint now, std::span<std::uint8_t> out) {
  const auto playable = PlayableFirstSend(sequenceNumber, now);
  if (!playable) return {};  // waited past its use
  const auto [firstSend, age] = *playable;
  ResendRecord& record = resends_[sequenceNumber % kSlots];
  if (record.firstSend != firstSend) return {};
  record.queued = false;
  const auto length = FindAsSent(sequenceNumber, out);
  if (!length) return {};
  EarnResendCredit();
  if (resendCredit_ < static_cast<double>(*length)) return {.refusedByBudget = true};
  resendCredit_ -= static_cast<double>(*length);
  ++record.resends;
  record.lastResentAtAge = static_cast<std::uint32_t>(age);
  // The buffer holds the packet under the source's SSRC and payload type; the marker bit stays.
  // It goes without the playout-delay extension: the viewer keeps the delay it last read.
  rtp::RewriteSsrcAndPayloadType(out.first(*length), ssrc_, payloadType_);
  return {.length = *length};
}

std::optional<std::size_t> RetransmissionResponder::Stream::FindAsSent(std::uint16_t sequenceNumber,
                                                                       std::span<std::uint8_t> out) const {
  const auto shift =
      thinningShifts_ ? thinningShifts_->Find(sequenceNumber) : std::optional<ThinningShifts::Shift>{};
  if (thinningShifts_ && !shift) return std::nullopt;  // sent too long ago to say what it was
  if (!shift || (shift->sequenceNumbers == 0 && shift->pictureIds == 0)) {
    return sentPackets_->Find(sequenceNumber, out);
  }
  const auto length =
      sentPackets_->Find(static_cast<std::uint16_t>(sequenceNumber + shift->sequenceNumbers), out);
  if (!length) return std::nullopt;
  rtp::RtpPacket kept;
  if (!rtp::ParseRtp(out.first(*length), kept)) return std::nullopt;
  ApplyRenumbering(out.first(*length), kept.payload.size() + kept.paddingSize,
                   {sequenceNumber, shift->pictureIds});
  return length;
}

std::shared_ptr<LocalStreamHook> RetransmissionResponder::BindLocalStream(const StreamInfo& stream,
                                                                          common::TimePoint now) {
  if (!stream.HasFeedback("nack")) return nullptr;
  UnbindLocalStream(stream.ssrc);
  auto state = std::make_shared<Stream>(stream, now);
  streams_.push_back(state);
  return state;
}

void RetransmissionResponder::UnbindLocalStream(std::uint32_t ssrc) {
  std::erase_if(streams_, [ssrc](const auto& s) { return s->Ssrc() == ssrc; });
}

void RetransmissionResponder::OnRemoteRtcp(std::span<const std::uint8_t> compound, common::TimePoint now,
                                           InterceptorOutput& output) {
  if (streams_.empty()) return;
  std::array<rtcp::PacketView, kMaxCompoundPackets> packets;
  std::size_t count = rtcp::ParseCompound(compound, packets);
  for (const auto& packet : std::span(packets).first(count)) {
    if (packet.header.packetType != static_cast<std::uint8_t>(rtcp::PacketType::kTransportFeedback) ||
        packet.header.count != rtcp::kGenericNackFormat) {
      continue;
    }
    auto nack = rtcp::GenericNack::Parse(packet);
    if (!nack) continue;
    Stream* stream = FindStream(nack->mediaSsrc);
    if (stream == nullptr) continue;
    nack->ForEachLost([&](std::uint16_t sequenceNumber) { stream->QueueResend(sequenceNumber, now); });
    stream->SendDueResends(now, resendBuffer_, output);
  }
}

void RetransmissionResponder::OnTimer(common::TimePoint now, WallClock::time_point,
                                      InterceptorOutput& output) {
  for (const auto& stream : streams_) stream->SendDueResends(now, resendBuffer_, output);
}

std::optional<common::TimePoint> RetransmissionResponder::NextDeadline() const {
  std::optional<common::TimePoint> next;
  for (const auto& stream : streams_) {
    const auto due = stream->NextChunkAt();
    if (due && (!next || *due < *next)) next = due;
  }
  return next;
}

RetransmissionResponder::Stream* RetransmissionResponder::FindStream(std::uint32_t ssrc) const {
  auto it = std::ranges::find_if(streams_, [ssrc](const auto& s) { return s->Ssrc() == ssrc; });
  return it == streams_.end() ? nullptr : it->get();
}

common::Result<std::unique_ptr<Interceptor>> RetransmissionResponderFactory::NewInterceptor() const {
  return std::make_unique<RetransmissionResponder>();
}

}  // namespace rtc::media
