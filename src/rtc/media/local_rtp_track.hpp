#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/hot_addresses.hpp"
#include "common/mutex.hpp"
#include "common/result.hpp"
#include "rtc/media/interceptor_chain.hpp"
#include "rtc/media/key_frame_thinning.hpp"
#include "rtc/media/media_kind.hpp"
#include "rtc/media/retransmission_buffer.hpp"
#include "rtc/media/round_trip_estimate.hpp"
#include "rtc/media/rtp_codec.hpp"
#include "rtc/media/rtp_transport.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace rtc::media {

// One sender that a track writes through: the SSRC and payload type its packets go out under,
// the stream's sending chain and the connection's transport; for video, the id the viewer gave
// the playout-delay extension and the round trip its value follows.
struct TrackBinding {
  std::uint32_t ssrc = 0;
  std::uint8_t payloadType = 0;
  std::shared_ptr<const LocalStreamChain> chain;  // nullptr: no interceptor acts on sent packets
  std::shared_ptr<RtpTransport> transport;
  std::uint8_t playoutDelayId = 0;                               // 0: not negotiated, packets go without it
  std::shared_ptr<const RoundTripEstimate> roundTrip = nullptr;  // set when playoutDelayId is
};

// A track that sends already-packetised RTP through every sender it is bound to.
//
// Retransmission: a track may carry the buffer in which its source keeps the stream's sent
// packets, shared by all the tracks (one per connection) that the source writes the same packets
// to. The source stores each packet there once; the track does not, it hands the buffer to the
// connections' retransmission responders.
//
// Threads: WriteRtp may run on any thread (one per track in practice); it reads the binding list
// through a plain pointer and takes no lock and no reference of its own. Bind and Unbind are rare:
// they replace the list copy-on-write under a mutex and free the old one only once no write is in
// flight, so they may wait for a write to end (a write takes only the locks of the binding's chain
// and transport, never one held around Bind or Unbind). A write that raced an Unbind may still
// reach the removed binding once; once Unbind has returned, none does.
//
// A video track can be thinned to key frames (RequestVideoMode): its writes then need to come from
// one thread at a time, as the fan-out's do, since the thinning numbers the packets in their order.
// A track that was never thinned costs each write one relaxed load for it.
class LocalRtpTrack {
 public:
  // Fails when the MIME type names neither "video/" nor "audio/".
  static common::Result<std::shared_ptr<LocalRtpTrack>> Create(
      RtpCodecCapability capability, std::string id, std::string streamId,
      std::shared_ptr<const RetransmissionBuffer> sentPackets = nullptr);

  LocalRtpTrack(MediaKind kind, RtpCodecCapability capability, std::string id, std::string streamId,
                std::shared_ptr<const RetransmissionBuffer> sentPackets = nullptr);

  MediaKind Kind() const { return kind_; }
  const RtpCodecCapability& Codec() const { return capability_; }
  const std::string& Id() const { return id_; }
  const std::string& StreamId() const { return streamId_; }
  // The source's kept packets of this stream, or nullptr.
  const std::shared_ptr<const RetransmissionBuffer>& SentPackets() const { return sentPackets_; }

  // For every binding: copies the packet into a per-thread buffer with SSRC and payload type
  // rewritten, runs the binding's sending chain and hands the bytes to its transport. `packet` is
  // neither changed nor referred to after the return. No binding: success without effect. The
  // failures of several bindings are combined into one error; a failing binding does not keep the
  // packet from the others.
  common::Status WriteRtp(const rtp::RtpPacket& packet);
  common::Status WriteRtp(const rtp::RtpPacket& packet, common::TimePoint now);
  // The same for several packets in their order, each binding sent all of them before the next;
  // the binding list is read once for the lot.
  common::Status WriteRtp(std::span<const rtp::RtpPacket* const> packets, common::TimePoint now);

  // Asks for the whole stream or key frames only; the change is made at the next key frame's
  // first packet. Ignored by audio tracks. Any thread.
  void RequestVideoMode(VideoMode mode);
  // The mode packets are being sent in.
  VideoMode CurrentVideoMode() const { return currentMode_.load(std::memory_order_relaxed); }
  // Video tracks: the renumbering of what was skipped, for the connection's NACKs; else nullptr.
  const std::shared_ptr<const ThinningShifts>& Shifts() const { return shifts_; }

  // Adds a binding; the returned key removes it again.
  std::uint64_t Bind(TrackBinding binding);
  void Unbind(std::uint64_t key);
  std::size_t BindingCount() const;

  // For a caller about to write to many tracks in turn: starts loading what WriteRtp reads first
  // (the track's first line: counter, list pointer, the first noted addresses), or, once that is
  // loaded, the list and what an earlier write read behind it.
  void PrefetchState() const { __builtin_prefetch(&published_, 1); }
  void PrefetchBindings() const {
    __builtin_prefetch(published_.list.load(std::memory_order_relaxed));
    published_.hotAddresses.Prefetch();
  }

 private:
  struct KeyedBinding {
    std::uint64_t key;
    TrackBinding binding;
  };
  using BindingList = std::vector<KeyedBinding>;

  MediaKind kind_;
  RtpCodecCapability capability_;
  std::string id_;
  std::string streamId_;
  std::shared_ptr<const RetransmissionBuffer> sentPackets_;

  // Puts `next` in place of the current list and frees that one once no write can be reading it.
  void Replace(std::unique_ptr<const BindingList> next) REQUIRES(bindMutex_);
  // Every so many writes, what the first binding's send reads is noted again: it changes only
  // when the connection's path or keys do.
  static constexpr std::uint32_t kWritesPerNote = 16;
  void NoteHotAddresses(const BindingList& bindings) const;
  // The writes of a thinned track: the packets its thinning sends, renumbered, a few at a time.
  void WriteThinned(const BindingList& bindings, std::span<const rtp::RtpPacket* const> packets,
                    common::TimePoint now, std::optional<common::Error>& failure);
  // Copies one packet for one binding (renumbered unless `renumbering` is null), runs the
  // binding's chain and sends it.
  static void WriteOne(const TrackBinding& binding, const rtp::RtpPacket& packet,
                       const KeyFrameThinning::Renumbering* renumbering, common::TimePoint now,
                       std::optional<common::Error>& failure);

  // What WriteRtp reads, on lines of its own: a write counts itself in before it loads the list
  // and out when it is done with it, so a list swapped out is unused once the count is zero.
  struct alignas(64) Published {
    std::atomic<std::uint32_t> writes{0};
    std::atomic<std::uint32_t> writesUntilNote{0};
    std::atomic<const BindingList*> list{nullptr};
    std::atomic<VideoMode> wantedMode{VideoMode::kFull};
    // Writer only: once thinned, every later packet is renumbered.
    bool thinned = false;
    common::PublishedHotAddresses hotAddresses;
  };
  mutable Published published_;
  mutable common::Mutex bindMutex_;  // serialises Bind/Unbind
  std::unique_ptr<const BindingList> bindings_ GUARDED_BY(bindMutex_);
  std::uint64_t nextKey_ GUARDED_BY(bindMutex_) = 1;

  // Video only; the writer's, like `thinned`.
  std::shared_ptr<const ThinningShifts> shifts_;
  std::optional<KeyFrameThinning> thinning_;
  std::atomic<VideoMode> currentMode_{VideoMode::kFull};
};

}  // namespace rtc::media
