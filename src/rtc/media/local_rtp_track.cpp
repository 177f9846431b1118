#include "rtc/media/local_rtp_track.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace rtc::media {
namespace {

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Joins the texts of failed bindings, one per line; a single failure stays as it is.
void AddFailure(std::optional<common::Error>& combined, common::Error error) {
  if (!combined) {
    combined = std::move(error);
    return;
  }
  combined = common::Error(combined->Text() + "\n" + error.Text());
}

}  // namespace

common::Result<std::shared_ptr<LocalRtpTrack>> LocalRtpTrack::Create(
    RtpCodecCapability capability, std::string id, std::string streamId,
    std::shared_ptr<const RetransmissionBuffer> sentPackets) {
  MediaKind kind;
  if (StartsWithIgnoreCase(capability.mimeType, "video/")) {
    kind = MediaKind::kVideo;
  } else if (StartsWithIgnoreCase(capability.mimeType, "audio/")) {
    kind = MediaKind::kAudio;
  } else {
    return common::Fail(fmt::format("unknown media kind of MIME type {}", capability.mimeType));
  }
  return std::make_shared<LocalRtpTrack>(kind, std::move(capability), std::move(id), std::move(streamId),
                                         std::move(sentPackets));
}

LocalRtpTrack::LocalRtpTrack(MediaKind kind, RtpCodecCapability capability, std::string id,
                             std::string streamId, std::shared_ptr<const RetransmissionBuffer> sentPackets)
    : kind_(kind),
      capability_(std::move(capability)),
      id_(std::move(id)),
      streamId_(std::move(streamId)),
      sentPackets_(std::move(sentPackets)),
      bindings_(std::make_shared<const BindingList>()) {}

common::Status LocalRtpTrack::WriteRtp(const rtp::RtpPacket& packet) {
  return WriteRtp(packet, common::Clock::now());
}

common::Status LocalRtpTrack::WriteRtp(const rtp::RtpPacket& packet, common::TimePoint now) {
  const rtp::RtpPacket* const one[] = {&packet};
  return WriteRtp(one, now);
}

common::Status LocalRtpTrack::WriteRtp(std::span<const rtp::RtpPacket* const> packets,
                                       common::TimePoint now) {
  std::shared_ptr<const BindingList> bindings = bindings_.load(std::memory_order_acquire);
  if (bindings->empty()) return {};

  // One buffer per writing thread, reused for every packet and binding; the trailer room lets
  // the transport protect in place.
  thread_local std::array<std::uint8_t, kMaxRtpPacketSize + kSrtpTrailerRoom> buffer;
  std::span<std::uint8_t> packetArea = std::span(buffer).first(kMaxRtpPacketSize);

  std::optional<common::Error> failure;
  for (const KeyedBinding& entry : *bindings) {
    const TrackBinding& binding = entry.binding;
    for (const rtp::RtpPacket* packet : packets) {
      std::size_t length = rtp::WriteRewritten(*packet, binding.ssrc, binding.payloadType, packetArea);
      if (length == 0) {
        AddFailure(failure, common::Error(fmt::format("RTP packet of {} bytes exceeds {}", packet->raw.size(),
                                                      kMaxRtpPacketSize)));
        continue;
      }
      if (binding.chain) {
        OutgoingRtp outgoing{std::span<const std::uint8_t>(buffer.data(), length), packet->sequenceNumber,
                             packet->timestamp, packet->payload.size()};
        if (auto status = binding.chain->OnRtp(outgoing, now); !status) {
          AddFailure(failure, std::move(status.error()));
          continue;
        }
      }
      binding.transport->SendRtp(buffer, length);
    }
  }
  if (failure) return common::Fail(std::move(*failure));
  return {};
}

std::uint64_t LocalRtpTrack::Bind(TrackBinding binding) {
  common::MutexLock lock(bindMutex_);
  auto next = std::make_shared<BindingList>(*bindings_.load());
  std::uint64_t key = nextKey_++;
  next->push_back(KeyedBinding{key, std::move(binding)});
  bindings_.store(std::move(next), std::memory_order_release);
  return key;
}

void LocalRtpTrack::Unbind(std::uint64_t key) {
  common::MutexLock lock(bindMutex_);
  auto next = std::make_shared<BindingList>(*bindings_.load());
  std::erase_if(*next, [key](const KeyedBinding& b) { return b.key == key; });
  bindings_.store(std::move(next), std::memory_order_release);
}

std::size_t LocalRtpTrack::BindingCount() const { return bindings_.load()->size(); }

}  // namespace rtc::media
