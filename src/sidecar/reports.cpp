#include "sidecar/reports.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "common/bind_weak.hpp"
#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/thread_check.hpp"
#include "rtc/media/local_rtp_track.hpp"
#include "rtc/pc/event_loop.hpp"
#include "rtc/rtcp/sender_report.hpp"
#include "rtc/rtcp/source_description.hpp"
#include "sidecar/media_constants.hpp"
#include "sidecar/state.hpp"

namespace sidecar {
namespace {

constexpr auto kReportInterval = std::chrono::seconds(1);
// While a viewer is probed with the whole stream, its reports are read this often: a path that
// cannot take the stream loses a fifth of a second of it, not a second.
constexpr auto kProbeReadInterval = std::chrono::milliseconds(200);
// Reports 1 to 5 are logged, then every 30th.
constexpr std::int64_t kVerboseReports = 5;
constexpr std::int64_t kReportLogEvery = 30;

void setActive(Peer& peer, bool active) {
  common::MutexLock lock(peer.mu);
  peer.Active.store(active, std::memory_order_release);
}

void resolveSsrcs(Peer& peer) {
  for (const auto& sender : peer.PC->GetSenders()) {
    auto params = sender->GetParameters();
    if (params.encodings.empty()) continue;
    std::uint32_t ssrc = params.encodings.front().ssrc;
    auto track = sender->Track();
    if (track == peer.VideoTrack) {
      peer.VideoSSRC.store(ssrc, std::memory_order_release);
      common::Log("[Peer {}] Video SSRC resolved: {}", peer.ID, ssrc);
    } else if (track == peer.AudioTrack) {
      peer.AudioSSRC.store(ssrc, std::memory_order_release);
      common::Log("[Peer {}] Audio SSRC resolved: {}", peer.ID, ssrc);
    }
  }
}

struct StreamReport {
  const char* kind;  // "video" / "audio"
  std::uint32_t ssrc;
  std::uint32_t rtpTimestamp;
  std::uint32_t packets;
  std::uint32_t octets;
};

void sendStreamReport(Peer& peer, const StreamReport& stream, rtc::rtcp::NtpTime ntp, std::int64_t counter,
                      bool verbose) {
  if (stream.ssrc == 0) {
    if (verbose) common::Log("[SR] Peer {} {} SSRC still 0 \u2014 skipping SR", peer.ID, stream.kind);
    return;
  }
  std::array<std::uint8_t, 128> packet;
  std::size_t length =
      buildSenderReportCompound(stream.ssrc, ntp, stream.rtpTimestamp, stream.packets, stream.octets, packet);
  common::Status written = peer.PC->WriteRtcp(std::span(packet.data(), length));
  if (verbose || counter % kReportLogEvery == 0) {
    common::Log("[SR] Peer {} {} SR #{} ssrc={} rtpTs={} err={}", peer.ID, stream.kind, counter, stream.ssrc,
                stream.rtpTimestamp, common::OutcomeText(written));
  }
}

// One peer's report task: a 1 s timer on the service loop (200 ms while a probe of its video is on
// trial), ended at once by the peer's stopSR.
class SenderReportTask : public std::enable_shared_from_this<SenderReportTask> {
 public:
  SenderReportTask(Sidecar& sidecar, std::shared_ptr<Peer> peer)
      : sidecar_(sidecar), peer_(std::move(peer)), timer_(sidecar.serviceLoop->Context()) {}

  void Start() {
    const auto now = std::chrono::steady_clock::now();
    next_ = common::CoalescedDeadline(now + kReportInterval, now);
    boost::asio::io_context* context = &sidecar_.serviceLoop->Context();
    auto cancel = common::BindWeak(weak_from_this(), [](SenderReportTask& task) { task.timer_.cancel(); });
    peer_->stopSR.OnRaise([context, cancel] { boost::asio::post(*context, auto(cancel)); });
    // The timer is touched only on the service loop's one thread: a stop raised right now cancels
    // it there, and must not meet this first wait being set up on the caller's thread.
    boost::asio::post(*context, [self = shared_from_this()] {
      if (!self->peer_->stopSR.Raised()) self->Arm();
    });
  }

 private:
  void Arm() {
    ASSERT_RUNNING_IN(sidecar_.serviceLoop->Context().get_executor());
    const auto now = common::Clock::now();
    const bool probing = videoMode_.controller.Probing(now);
    timer_.expires_at(probing ? std::min(next_, now + kProbeReadInterval) : next_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->OnTimer(); });
  }

  void OnTimer() {
    ASSERT_RUNNING_IN(sidecar_.serviceLoop->Context().get_executor());
    if (peer_->stopSR.Raised()) return;  // the task ends; its last reference goes with this handler
    if (std::chrono::steady_clock::now() >= next_) {
      senderReportTick(sidecar_, *peer_, counter_, ntpNow());
      next_ += kReportInterval;
      // A late tick is not made up for, as a ticker drops ticks a slow reader misses.
      auto now = std::chrono::steady_clock::now();
      if (next_ <= now) next_ = common::CoalescedDeadline(now + kReportInterval, now);
    }
    // At every sender report, and between them while a probe is on trial.
    videoModeTick(sidecar_, *peer_, videoMode_, common::Clock::now());
    Arm();
  }

  Sidecar& sidecar_;
  std::shared_ptr<Peer> peer_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point next_;
  std::int64_t counter_ = 0;
  VideoModeWatch videoMode_;
};

}  // namespace

void onConnectionStateChange(const std::string& id, const std::weak_ptr<Peer>& weakPeer,
                             rtc::pc::IceConnectionState state) {
  common::Log("[Peer {}] ICE: {}", id, rtc::pc::ToString(state));
  auto peer = weakPeer.lock();
  if (!peer) return;
  switch (state) {
    case rtc::pc::IceConnectionState::kConnected:
      setActive(*peer, true);
      resolveSsrcs(*peer);
      break;
    case rtc::pc::IceConnectionState::kDisconnected:
    case rtc::pc::IceConnectionState::kFailed:
    case rtc::pc::IceConnectionState::kClosed:
      setActive(*peer, false);
      break;
    default:
      break;
  }
}

std::size_t buildSenderReportCompound(std::uint32_t ssrc, rtc::rtcp::NtpTime ntp, std::uint32_t rtpTimestamp,
                                      std::uint32_t packetCount, std::uint32_t octetCount,
                                      std::span<std::uint8_t> out) {
  rtc::rtcp::SenderReport report;
  report.ssrc = ssrc;
  report.ntpTime = ntp;
  report.rtpTimestamp = rtpTimestamp;
  report.packetCount = packetCount;
  report.octetCount = octetCount;
  std::size_t reportSize = report.Write(out);
  if (reportSize == 0) return 0;
  auto description = rtc::rtcp::SourceDescription::WithCname(ssrc, kStreamId);
  std::size_t descriptionSize = description.Write(out.subspan(reportSize));
  if (descriptionSize == 0) return 0;
  return reportSize + descriptionSize;
}

rtc::rtcp::NtpTime ntpNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return rtc::rtcp::NtpTime::FromUnix(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

void senderReportTick(Sidecar& sidecar, Peer& peer, std::int64_t& counter, rtc::rtcp::NtpTime ntp) {
  if (!peer.Active.load(std::memory_order_acquire)) return;
  auto low32 = [](const std::atomic<std::uint64_t>& v) { return static_cast<std::uint32_t>(v.load()); };
  std::uint32_t videoTs = low32(sidecar.lastVideoRTPTs);
  std::uint32_t audioTs = low32(sidecar.lastAudioRTPTs);
  std::uint32_t videoPackets = low32(sidecar.videoPktCount);
  std::uint32_t videoOctets = low32(sidecar.videOctetCount);
  std::uint32_t audioPackets = low32(sidecar.audioPktCount);
  std::uint32_t audioOctets = low32(sidecar.audioOctetCount);
  if (videoTs == 0 && audioTs == 0) return;  // nothing ingested yet
  ++counter;
  bool verbose = counter <= kVerboseReports;
  sendStreamReport(peer, {"video", peer.VideoSSRC.load(), videoTs, videoPackets, videoOctets}, ntp, counter,
                   verbose);
  sendStreamReport(peer, {"audio", peer.AudioSSRC.load(), audioTs, audioPackets, audioOctets}, ntp, counter,
                   verbose);
}

void videoModeTick(Sidecar& sidecar, Peer& peer, VideoModeWatch& watch, common::TimePoint now) {
  if (!peer.Active.load(std::memory_order_acquire) || !peer.VideoTrack) return;
  const auto stats = peer.PC->GetStats();
  const auto video = std::ranges::find(stats.streams, rtc::media::MediaKind::kVideo,
                                       &rtc::media::RemoteReceptionStats::kind);
  if (video == stats.streams.end() || video->reports == watch.reportsSeen) return;
  watch.reportsSeen = video->reports;
  const auto lost = watch.loss.Close(video->cumulativeLost, video->extendedHighestSequence);
  if (!lost) return;
  const bool resendsRefused = stats.resendsRefused > watch.resendsRefused;
  watch.resendsRefused = stats.resendsRefused;
  const auto mode = watch.controller.OnReport(*lost, resendsRefused, now);
  if (!mode) return;
  peer.VideoTrack->RequestVideoMode(*mode);
  sidecar.metrics.videoModeSwitches[static_cast<std::size_t>(*mode)].fetch_add(1, std::memory_order_relaxed);
  common::Log("[Peer {}] video: {} from the next {} (loss {:.0f} %{}, hold {} s)", peer.ID,
              rtc::media::VideoModeText(*mode), *mode == rtc::media::VideoMode::kFull ? "key frame" : "frame",
              *lost * 100, resendsRefused ? ", resends refused" : "",
              std::chrono::duration_cast<std::chrono::seconds>(watch.controller.Hold()).count());
}

void Sidecar::sendSenderReports(std::shared_ptr<Peer> peer) {
  std::make_shared<SenderReportTask>(*this, std::move(peer))->Start();
}

}  // namespace sidecar
