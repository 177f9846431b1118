#include "sidecar/metrics.hpp"

#include <map>

#include "http/prometheus_text.hpp"
#include "rtc/media/local_rtp_track.hpp"
#include "sidecar/settings.hpp"
#include "sidecar/state.hpp"

namespace sidecar {
namespace {

constexpr rtc::pc::IceConnectionState kIceStates[] = {
    rtc::pc::IceConnectionState::kNew,          rtc::pc::IceConnectionState::kChecking,
    rtc::pc::IceConnectionState::kConnected,    rtc::pc::IceConnectionState::kCompleted,
    rtc::pc::IceConnectionState::kDisconnected, rtc::pc::IceConnectionState::kFailed,
    rtc::pc::IceConnectionState::kClosed,
};

using ViewerStats = std::vector<std::pair<std::string, rtc::pc::ConnectionStats>>;

std::uint64_t load(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

void writeIngest(http::PrometheusText& out, Sidecar& sidecar) {
  out.Family("sidecar_ingest_packets_total", "counter", "RTP packets ingested from the encoder.");
  out.Sample("sidecar_ingest_packets_total", {{"stream", "video"}}, load(sidecar.videoPktCount));
  out.Sample("sidecar_ingest_packets_total", {{"stream", "audio"}}, load(sidecar.audioPktCount));
  out.Family("sidecar_ingest_bytes_total", "counter", "RTP payload bytes ingested from the encoder.");
  out.Sample("sidecar_ingest_bytes_total", {{"stream", "video"}}, load(sidecar.videOctetCount));
  out.Sample("sidecar_ingest_bytes_total", {{"stream", "audio"}}, load(sidecar.audioOctetCount));
  out.Family("sidecar_ingest_dropped_datagrams_total", "counter",
             "Datagrams on the ingest ports not forwarded.");
  for (const auto& [stream, drops] :
       {std::pair{"video", &sidecar.metrics.videoDrops}, std::pair{"audio", &sidecar.metrics.audioDrops}}) {
    out.Sample("sidecar_ingest_dropped_datagrams_total", {{"stream", stream}, {"cause", "oversized"}},
               load(drops->oversized));
    out.Sample("sidecar_ingest_dropped_datagrams_total", {{"stream", stream}, {"cause", "not_rtp"}},
               load(drops->notRtp));
    out.Sample("sidecar_ingest_dropped_datagrams_total", {{"stream", stream}, {"cause", "foreign_sender"}},
               load(drops->foreignSender));
  }
  out.Family("sidecar_fanout_duration_seconds", "histogram",
             "Time to hand one ingested packet to every viewer.");
  out.Histogram("sidecar_fanout_duration_seconds", {}, sidecar.fanOut.Durations().Read());
}

void writeEncoder(http::PrometheusText& out, const ServiceMetrics& metrics) {
  out.Family("sidecar_encoder_starts_total", "counter", "Encoder start attempts, by outcome.");
  out.Sample("sidecar_encoder_starts_total", {{"outcome", "success"}}, load(metrics.encoderStarts));
  out.Sample("sidecar_encoder_starts_total", {{"outcome", "failure"}}, load(metrics.encoderStartFailures));
  out.Family("sidecar_encoder_exits_total", "counter",
             "Encoder exits, by outcome: stopped by the service, else success (exit status 0) or failure.");
  out.Sample("sidecar_encoder_exits_total", {{"outcome", "success"}}, load(metrics.encoderExits->clean));
  out.Sample("sidecar_encoder_exits_total", {{"outcome", "failure"}}, load(metrics.encoderExits->failed));
  out.Sample("sidecar_encoder_exits_total", {{"outcome", "stopped"}}, load(metrics.encoderExits->stopped));
}

void writeViewers(http::PrometheusText& out, const ViewerStats& peers, const TrafficTotals& totals) {
  std::map<rtc::pc::IceConnectionState, std::uint64_t> byState;
  for (const auto& [id, stats] : peers) ++byState[stats.iceState];
  out.Family("sidecar_peers", "gauge", "Registered peers, by ICE connection state.");
  for (auto state : kIceStates)
    out.Sample("sidecar_peers", {{"state", rtc::pc::ToString(state)}}, byState[state]);
  out.Family("sidecar_sent_packets_total", "counter",
             "RTP packets sent to viewers, retransmissions included.");
  out.Sample("sidecar_sent_packets_total", {}, totals.packetsSent);
  out.Family("sidecar_sent_bytes_total", "counter", "SRTP bytes of the RTP packets sent to viewers.");
  out.Sample("sidecar_sent_bytes_total", {}, totals.bytesSent);
  out.Family("sidecar_nacked_packets_received_total", "counter",
             "Packets that viewers' NACKs asked for again.");
  out.Sample("sidecar_nacked_packets_received_total", {}, totals.nackedPackets);
  out.Family("sidecar_retransmitted_packets_total", "counter", "Packets resent in answer to NACKs.");
  out.Sample("sidecar_retransmitted_packets_total", {}, totals.packetsResent);
  out.Family("sidecar_resends_refused_total", "counter",
             "NACKed packets not resent because the viewer's resend budget could not pay for them.");
  out.Sample("sidecar_resends_refused_total", {}, totals.resendsRefused);
  out.Family("sidecar_plis_received_total", "counter", "Picture loss indications received from viewers.");
  out.Sample("sidecar_plis_received_total", {}, totals.plis);
}

// Viewers by the video they are sent, and how often a viewer was switched between the two.
void writeVideoModes(http::PrometheusText& out, Sidecar& sidecar) {
  std::array<std::uint64_t, rtc::media::kVideoModes.size()> byMode{};
  for (const auto& peer : sidecar.PeersById()) {
    if (peer->VideoTrack) ++byMode[static_cast<std::size_t>(peer->VideoTrack->CurrentVideoMode())];
  }
  out.Family("sidecar_peers_by_video_mode", "gauge",
             "Registered peers by the video they are sent: the whole stream, or key frames only.");
  for (auto mode : rtc::media::kVideoModes) {
    out.Sample("sidecar_peers_by_video_mode", {{"mode", rtc::media::VideoModeText(mode)}},
               byMode[static_cast<std::size_t>(mode)]);
  }
  out.Family("sidecar_video_mode_switches_total", "counter",
             "Viewers switched to a video mode, by that mode, after their receiver reports.");
  for (auto mode : rtc::media::kVideoModes) {
    out.Sample("sidecar_video_mode_switches_total", {{"to", rtc::media::VideoModeText(mode)}},
               load(sidecar.metrics.videoModeSwitches[static_cast<std::size_t>(mode)]));
  }
}

void writePerPeer(http::PrometheusText& out, const ViewerStats& peers) {
  out.Family("sidecar_peer_sent_packets_total", "counter", "RTP packets sent to one viewer.");
  for (const auto& [id, stats] : peers)
    out.Sample("sidecar_peer_sent_packets_total", {{"peer", id}}, stats.packetsSent);
  out.Family("sidecar_peer_sent_bytes_total", "counter", "SRTP bytes sent to one viewer.");
  for (const auto& [id, stats] : peers)
    out.Sample("sidecar_peer_sent_bytes_total", {{"peer", id}}, stats.bytesSent);
  out.Family("sidecar_peer_lost_packets_total", "counter", "Packets a viewer reports lost, per stream.");
  for (const auto& [id, stats] : peers) {
    for (const auto& s : stats.streams) {
      out.Sample("sidecar_peer_lost_packets_total",
                 {{"peer", id}, {"stream", rtc::media::MediaKindText(s.kind)}},
                 static_cast<std::uint64_t>(s.cumulativeLost));
    }
  }
  out.Family("sidecar_peer_fraction_lost", "gauge",
             "Fraction lost in a viewer's last receiver report, per stream.");
  for (const auto& [id, stats] : peers) {
    for (const auto& s : stats.streams) {
      out.Sample("sidecar_peer_fraction_lost", {{"peer", id}, {"stream", rtc::media::MediaKindText(s.kind)}},
                 s.fractionLost);
    }
  }
  out.Family("sidecar_peer_jitter_seconds", "gauge", "Interarrival jitter a viewer reports, per stream.");
  for (const auto& [id, stats] : peers) {
    for (const auto& s : stats.streams) {
      out.Sample("sidecar_peer_jitter_seconds", {{"peer", id}, {"stream", rtc::media::MediaKindText(s.kind)}},
                 s.jitterSeconds);
    }
  }
  out.Family("sidecar_peer_round_trip_seconds", "gauge",
             "Round-trip time from a viewer's last receiver report.");
  for (const auto& [id, stats] : peers) {
    for (const auto& s : stats.streams) {
      if (!s.roundTripSeconds) continue;
      out.Sample("sidecar_peer_round_trip_seconds",
                 {{"peer", id}, {"stream", rtc::media::MediaKindText(s.kind)}}, *s.roundTripSeconds);
    }
  }
}

}  // namespace

void TrafficTotals::Add(const rtc::pc::ConnectionStats& stats) {
  packetsSent += stats.packetsSent;
  bytesSent += stats.bytesSent;
  nackedPackets += stats.nackedPacketsReceived;
  packetsResent += stats.packetsResent;
  resendsRefused += stats.resendsRefused;
  plis += stats.plisReceived;
}

bool metricsPerPeerFromEnvironment() { return envIntOrDefault("SIDECAR_METRICS_PER_PEER", 0) == 1; }

std::string renderMetrics(Sidecar& sidecar, bool perPeer) {
  ViewerStats peers;
  TrafficTotals totals;
  {
    common::MutexLock retired(sidecar.metrics.retiredMu);
    for (const auto& peer : sidecar.PeersById()) peers.emplace_back(peer->ID, peer->PC->GetStats());
    totals = sidecar.metrics.retired;
  }
  for (const auto& [id, stats] : peers) totals.Add(stats);

  http::PrometheusText out;
  writeIngest(out, sidecar);
  writeEncoder(out, sidecar.metrics);
  writeViewers(out, peers, totals);
  writeVideoModes(out, sidecar);
  if (perPeer) writePerPeer(out, peers);
  return out.Text();
}

}  // namespace sidecar
