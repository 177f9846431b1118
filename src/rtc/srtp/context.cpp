#include "rtc/srtp/context.hpp"

#include <algorithm>
#include <array>

#include "common/bytes.hpp"
#include "rtc/srtp/key_derivation.hpp"
#include "rtc/srtp/packet_index.hpp"
#include "rtc/srtp/rtp_header.hpp"
#include "rtc/srtp/transform.hpp"

namespace rtc::srtp {

namespace {

// Packet-path error texts stay within libstdc++'s 15-character small-string buffer, so rejecting
// a flood of bad packets allocates nothing.
constexpr const char* kMalformed = "SRTP malformed";
constexpr const char* kNoRoom = "SRTP no room";
constexpr const char* kReplayed = "SRTP replayed";
constexpr const char* kTooOld = "SRTP too old";
constexpr const char* kAuthFailed = "SRTP auth fail";
constexpr const char* kCipherFailed = "SRTP cipher err";
constexpr const char* kTooManySsrcs = "SRTP SSRC limit";
constexpr const char* kIndexExhausted = "SRTCP index end";
constexpr const char* kUnencrypted = "SRTCP E=0";

// SRTCP packet (RFC 3711 section 3.4):
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|    RC   |   PT=SR or RR   |             length          |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                         SSRC of sender                        |
//   +>+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   | ~                     encrypted remainder                     ~
//   +>+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |E|                         SRTCP index                         |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   ~                     authentication tag                        ~
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// AEAD profiles move the tag before the E || index word (RFC 7714 section 9.1).
constexpr std::size_t kRtcpHeader = 8;
constexpr std::size_t kIndexWord = kSrtcpIndexLength;
constexpr std::uint32_t kEncryptedFlag = 0x80000000;

struct RtcpTrailer {
  std::size_t indexOffset;
  std::size_t tagOffset;
};

RtcpTrailer RtcpTrailerAt(std::size_t bodyEnd, const ProfileParams& params) {
  if (params.aead) return {.indexOffset = bodyEnd + params.rtcpTagLength, .tagOffset = bodyEnd};
  return {.indexOffset = bodyEnd, .tagOffset = bodyEnd + kIndexWord};
}

common::Result<std::size_t> RejectReplay(ReplayWindow::Verdict verdict) {
  return common::Fail(verdict == ReplayWindow::Verdict::kReplayed ? kReplayed : kTooOld);
}

}  // namespace

common::Result<std::unique_ptr<Context>> Context::Create(Profile profile, const MasterKey& master) {
  auto rtpKeys = DeriveSessionKeys(profile, master, Protocol::kRtp);
  if (!rtpKeys) return common::FailWrapped("create SRTP context", rtpKeys.error());
  auto rtcpKeys = DeriveSessionKeys(profile, master, Protocol::kRtcp);
  if (!rtcpKeys) return common::FailWrapped("create SRTP context", rtcpKeys.error());
  return CreateFromSessionKeys(profile, *rtpKeys, *rtcpKeys);
}

common::Result<std::unique_ptr<Context>> Context::CreateFromSessionKeys(Profile profile,
                                                                        const SessionKeys& rtp,
                                                                        const SessionKeys& rtcp) {
  auto transform = CreateTransform(profile, rtp, rtcp);
  if (!transform) return common::FailWrapped("create SRTP context", transform.error());
  return std::unique_ptr<Context>(new Context(profile, std::move(*transform)));
}

Context::Context(Profile profile, std::unique_ptr<Transform> transform)
    : profile_(profile), params_(ParamsOf(profile)), transform_(std::move(transform)) {}

Context::~Context() = default;

common::Result<std::size_t> Context::ProtectRtp(std::span<std::uint8_t> buffer, std::size_t length) {
  if (length > buffer.size()) return common::Fail(kMalformed);
  if (buffer.size() - length < params_.rtpTagLength) return common::Fail(kNoRoom);
  const auto header = ReadRtpHeader(buffer.first(length));
  if (!header) return common::Fail(kMalformed);

  RtpSendState* state = rtpSend_.FindOrInsert(header->ssrc);
  if (state == nullptr) return common::Fail(kTooManySsrcs);
  // A stream's first packet has ROC 0 (RFC 3711 section 3.3.1).
  const auto index =
      state->started ? EstimateRtpIndex(state->highestIndex, header->sequenceNumber) : header->sequenceNumber;
  if (!index) return common::Fail(kTooOld);

  const RtpUnit unit{
      .packet = buffer.first(length), .headerLength = header->length, .ssrc = header->ssrc, .index = *index};
  if (!transform_->ProtectRtp(unit, buffer.subspan(length, params_.rtpTagLength))) {
    return common::Fail(kCipherFailed);
  }
  if (!state->started || *index > state->highestIndex) {
    state->started = true;
    state->highestIndex = *index;
  }
  return length + params_.rtpTagLength;
}

void Context::NoteHotAddresses(std::uint32_t ssrc, common::HotAddresses& noted) const {
  noted.Add(this);
  noted.Add(rtpSend_.Find(ssrc));
  transform_->NoteHotAddresses(noted);
}

common::Result<std::size_t> Context::UnprotectRtp(std::span<std::uint8_t> buffer, std::size_t length) {
  if (length > buffer.size() || length < params_.rtpTagLength) return common::Fail(kMalformed);
  const std::size_t bodyEnd = length - params_.rtpTagLength;
  const auto header = ReadRtpHeader(buffer.first(bodyEnd));
  if (!header) return common::Fail(kMalformed);

  // A stream is entered in the table only once a packet of it authenticates, so forged SSRCs
  // cannot fill it.
  ReplayWindow* window = rtpReceive_.Find(header->ssrc);
  const auto index = window != nullptr ? EstimateRtpIndex(window->Highest(), header->sequenceNumber)
                                       : std::optional<std::uint64_t>(header->sequenceNumber);
  if (!index) return common::Fail(kTooOld);
  if (window != nullptr) {
    if (const auto verdict = window->Check(*index); verdict != ReplayWindow::Verdict::kFresh) {
      return RejectReplay(verdict);
    }
  }

  const RtpUnit unit{
      .packet = buffer.first(bodyEnd), .headerLength = header->length, .ssrc = header->ssrc, .index = *index};
  if (!transform_->UnprotectRtp(unit, buffer.subspan(bodyEnd, params_.rtpTagLength))) {
    // AEAD decryption has already run in place; never hand back unauthenticated plaintext.
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(header->length),
              buffer.begin() + static_cast<std::ptrdiff_t>(bodyEnd), std::uint8_t{0});
    return common::Fail(kAuthFailed);
  }
  if (window == nullptr) window = rtpReceive_.FindOrInsert(header->ssrc);
  if (window == nullptr) return common::Fail(kTooManySsrcs);
  window->Accept(*index);
  return bodyEnd;
}

common::Result<std::size_t> Context::ProtectRtcp(std::span<std::uint8_t> buffer, std::size_t length) {
  const std::size_t trailer = kIndexWord + params_.rtcpTagLength;
  if (length > buffer.size() || length < kRtcpHeader) return common::Fail(kMalformed);
  if (buffer.size() - length < trailer) return common::Fail(kNoRoom);
  const std::uint32_t ssrc = common::ByteReader::LoadU32(buffer.data() + 4);

  RtcpSendState* state = rtcpSend_.FindOrInsert(ssrc);
  if (state == nullptr) return common::Fail(kTooManySsrcs);
  if (state->nextIndex > kMaxRtcpIndex) return common::Fail(kIndexExhausted);
  const std::uint32_t index = state->nextIndex;

  const RtcpTrailer at = RtcpTrailerAt(length, params_);
  common::ByteWriter::StoreU32(buffer.data() + at.indexOffset, kEncryptedFlag | index);
  const RtcpUnit unit{.packet = buffer.first(length),
                      .ssrc = ssrc,
                      .index = index,
                      .indexWord = buffer.subspan(at.indexOffset).first<kIndexWord>()};
  if (!transform_->ProtectRtcp(unit, buffer.subspan(at.tagOffset, params_.rtcpTagLength))) {
    return common::Fail(kCipherFailed);
  }
  ++state->nextIndex;
  return length + trailer;
}

common::Result<std::size_t> Context::UnprotectRtcp(std::span<std::uint8_t> buffer, std::size_t length) {
  const std::size_t trailer = kIndexWord + params_.rtcpTagLength;
  if (length > buffer.size() || length < kRtcpHeader + trailer) return common::Fail(kMalformed);
  const std::size_t bodyEnd = length - trailer;
  const RtcpTrailer at = RtcpTrailerAt(bodyEnd, params_);
  const std::uint32_t indexWord = common::ByteReader::LoadU32(buffer.data() + at.indexOffset);
  // This stack always encrypts SRTCP; an unencrypted packet is not one of ours.
  if ((indexWord & kEncryptedFlag) == 0) return common::Fail(kUnencrypted);
  const std::uint32_t index = indexWord & kMaxRtcpIndex;
  const std::uint32_t ssrc = common::ByteReader::LoadU32(buffer.data() + 4);

  ReplayWindow* window = rtcpReceive_.Find(ssrc);
  if (window != nullptr) {
    if (const auto verdict = window->Check(index); verdict != ReplayWindow::Verdict::kFresh) {
      return RejectReplay(verdict);
    }
  }
  const RtcpUnit unit{.packet = buffer.first(bodyEnd),
                      .ssrc = ssrc,
                      .index = index,
                      .indexWord = buffer.subspan(at.indexOffset).first<kIndexWord>()};
  if (!transform_->UnprotectRtcp(unit, buffer.subspan(at.tagOffset, params_.rtcpTagLength))) {
    std::fill(buffer.begin() + kRtcpHeader, buffer.begin() + static_cast<std::ptrdiff_t>(bodyEnd),
              std::uint8_t{0});
    return common::Fail(kAuthFailed);
  }
  if (window == nullptr) window = rtcpReceive_.FindOrInsert(ssrc);
  if (window == nullptr) return common::Fail(kTooManySsrcs);
  window->Accept(index);
  return bodyEnd;
}

}  // namespace rtc::srtp
