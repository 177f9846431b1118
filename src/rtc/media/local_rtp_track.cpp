#include "rtc/media/local_rtp_track.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <thread>

#include "rtc/rtp/header_extension_writer.hpp"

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

// Every video packet carries the viewer's playout delay, so that it holds however the frame's
// packets arrive. A packet too large for it goes without; the viewer keeps the last delay it read.
std::size_t AddPlayoutDelay(const TrackBinding& binding, std::span<std::uint8_t> packetArea,
                            std::size_t length) {
  if (binding.playoutDelayId == 0) return length;
  return rtp::AddOneByteExtension(packetArea, length, binding.playoutDelayId,
                                  binding.roundTrip->PlayoutDelay());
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
      bindings_(std::make_unique<const BindingList>()) {
  published_.list.store(bindings_.get(), std::memory_order_release);
  if (kind_ == MediaKind::kVideo) {
    auto shifts = std::make_shared<ThinningShifts>();
    thinning_.emplace(shifts);
    shifts_ = std::move(shifts);
  }
}

common::Status LocalRtpTrack::WriteRtp(const rtp::RtpPacket& packet) {
  return WriteRtp(packet, common::Clock::now());
}

common::Status LocalRtpTrack::WriteRtp(const rtp::RtpPacket& packet, common::TimePoint now) {
  const rtp::RtpPacket* const one[] = {&packet};
  return WriteRtp(one, now);
}

common::Status LocalRtpTrack::WriteRtp(std::span<const rtp::RtpPacket* const> packets,
                                       common::TimePoint now) {
  // Counted in before the list is loaded (both sequentially consistent, like the swap and the
  // count check in Replace): a write that loaded the old list is still counted when Replace looks.
  published_.writes.fetch_add(1, std::memory_order_seq_cst);
  struct CountOut {
    std::atomic<std::uint32_t>& writes;
    ~CountOut() { writes.fetch_sub(1, std::memory_order_release); }
  } countOut{published_.writes};
  const BindingList& bindings = *published_.list.load(std::memory_order_seq_cst);
  if (bindings.empty()) return {};

  std::optional<common::Error> failure;
  // Only a video track is ever asked for another mode.
  if (thinning_ &&
      (published_.wantedMode.load(std::memory_order_relaxed) != VideoMode::kFull || published_.thinned)) {
    WriteThinned(bindings, packets, now, failure);
  } else {
    for (const KeyedBinding& entry : bindings) {
      for (const rtp::RtpPacket* packet : packets) WriteOne(entry.binding, *packet, nullptr, now, failure);
    }
  }
  if (const std::uint32_t until = published_.writesUntilNote.load(std::memory_order_relaxed); until != 0) {
    published_.writesUntilNote.store(until - 1, std::memory_order_relaxed);
  } else {
    published_.writesUntilNote.store(kWritesPerNote - 1, std::memory_order_relaxed);
    NoteHotAddresses(bindings);
  }
  if (failure) return common::Fail(std::move(*failure));
  return {};
}

void LocalRtpTrack::WriteOne(const TrackBinding& binding, const rtp::RtpPacket& packet,
                             const KeyFrameThinning::Renumbering* renumbering, common::TimePoint now,
                             std::optional<common::Error>& failure) {
  // One buffer per writing thread, reused for every packet and binding; the trailer room lets
  // the transport protect in place.
  thread_local std::array<std::uint8_t, kMaxRtpPacketSize + kSrtpTrailerRoom> buffer;
  const std::span<std::uint8_t> packetArea = std::span(buffer).first(kMaxRtpPacketSize);
  std::size_t length = rtp::WriteRewritten(packet, binding.ssrc, binding.payloadType, packetArea);
  if (length == 0) {
    AddFailure(failure, common::Error(fmt::format("RTP packet of {} bytes exceeds {}", packet.raw.size(),
                                                  kMaxRtpPacketSize)));
    return;
  }
  length = AddPlayoutDelay(binding, packetArea, length);
  std::uint16_t sequenceNumber = packet.sequenceNumber;
  if (renumbering) {
    ApplyRenumbering(std::span(buffer).first(length), packet.payload.size() + packet.paddingSize,
                     *renumbering);
    sequenceNumber = renumbering->sequenceNumber;
  }
  if (binding.chain) {
    OutgoingRtp outgoing{std::span<const std::uint8_t>(buffer.data(), length), sequenceNumber,
                         packet.timestamp, packet.payload.size()};
    if (auto status = binding.chain->OnRtp(outgoing, now); !status) {
      AddFailure(failure, std::move(status.error()));
      return;
    }
  }
  binding.transport->SendRtp(buffer, length);
}

void LocalRtpTrack::WriteThinned(const BindingList& bindings, std::span<const rtp::RtpPacket* const> packets,
                                 common::TimePoint now, std::optional<common::Error>& failure) {
  const VideoMode wanted = published_.wantedMode.load(std::memory_order_relaxed);
  // Each packet is decided once, then sent to every binding, a few at a time so that each binding
  // still gets its packets as one run.
  constexpr std::size_t kChunk = 8;
  std::array<std::optional<KeyFrameThinning::Renumbering>, kChunk> decided;
  for (std::size_t start = 0; start < packets.size(); start += kChunk) {
    const auto chunk = packets.subspan(start, std::min(kChunk, packets.size() - start));
    for (std::size_t i = 0; i < chunk.size(); ++i) decided[i] = thinning_->Next(*chunk[i], wanted);
    // Shown before what it decided is sent: a reader that still sees the old mode has been sent
    // nothing of the new one.
    currentMode_.store(thinning_->Mode(), std::memory_order_relaxed);
    for (const KeyedBinding& entry : bindings) {
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (decided[i]) WriteOne(entry.binding, *chunk[i], &*decided[i], now, failure);
      }
    }
  }
  published_.thinned = !thinning_->Unchanged();
}

void LocalRtpTrack::RequestVideoMode(VideoMode mode) {
  if (kind_ == MediaKind::kVideo) published_.wantedMode.store(mode, std::memory_order_relaxed);
}

void LocalRtpTrack::NoteHotAddresses(const BindingList& bindings) const {
  common::HotAddresses noted;
  noted.Add(bindings.data());
  const TrackBinding& first = bindings.front().binding;
  if (first.chain) first.chain->NoteHotAddresses(noted);
  first.transport->NoteHotAddresses(first.ssrc, noted);
  published_.hotAddresses.Publish(noted);
}

std::uint64_t LocalRtpTrack::Bind(TrackBinding binding) {
  common::MutexLock lock(bindMutex_);
  auto next = std::make_unique<BindingList>(*bindings_);
  std::uint64_t key = nextKey_++;
  next->push_back(KeyedBinding{key, std::move(binding)});
  Replace(std::move(next));
  return key;
}

void LocalRtpTrack::Unbind(std::uint64_t key) {
  common::MutexLock lock(bindMutex_);
  auto next = std::make_unique<BindingList>(*bindings_);
  std::erase_if(*next, [key](const KeyedBinding& b) { return b.key == key; });
  Replace(std::move(next));
}

void LocalRtpTrack::Replace(std::unique_ptr<const BindingList> next) {
  published_.list.store(next.get(), std::memory_order_seq_cst);
  // A write lasts one packet batch per binding; the writer of a track runs on, so this ends soon.
  while (published_.writes.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  bindings_ = std::move(next);
}

std::size_t LocalRtpTrack::BindingCount() const {
  common::MutexLock lock(bindMutex_);
  return bindings_->size();
}

}  // namespace rtc::media
