#include "sidecar/api.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "http/error_reply.hpp"
#include "http/json_body.hpp"
#include "http/json_value.hpp"
#include "http/json_writer.hpp"
#include "http/prometheus_text.hpp"
#include "rtc/media/local_rtp_track.hpp"
#include "sidecar/state.hpp"
#include "sidecar/whep.hpp"

namespace sidecar {
namespace {

void writeStatusOk(http::Response& response) {
  response.body = http::EncodeJson(http::JsonObject{{"status", "ok"}});
}

// Decodes the body into `fields`; on failure writes the 400 reply and returns false.
bool decodeOrReject(const http::Request& request, http::Response& response,
                    std::initializer_list<http::JsonField> fields) {
  common::Status decoded = http::DecodeJsonBody(request.body, fields);
  if (!decoded) {
    http::WriteError(response, 400, decoded.error().Text());
    return false;
  }
  return true;
}

// Far beyond any id a controlling application chooses; a longer one would only inflate every
// snapshot and log line that names it.
constexpr std::size_t kMaxIdBytes = 4096;

// Far beyond any path or URL; a longer source would be logged in full, kill the running encoder
// and then fail to start the next one (an argument over the kernel's limit cannot be passed).
constexpr std::size_t kMaxSourceBytes = 8192;

// Writes the 400 reply and returns false for a `field` longer than `maxBytes`.
bool shortEnoughOrReject(std::string_view field, const std::string& value, std::size_t maxBytes,
                         http::Response& response) {
  if (value.size() <= maxBytes) return true;
  http::WriteError(response, 400,
                   fmt::format("{} too long: {} bytes (at most {})", field, value.size(), maxBytes));
  return false;
}

bool acceptableIdOrReject(const std::string& id, http::Response& response) {
  return shortEnoughOrReject("id", id, kMaxIdBytes, response);
}

http::JsonObject statsJson(const StatsSnapshot& s) {
  http::JsonObject peers;
  for (const auto& [id, peer] : s.peers) {
    peers.Set(id, http::JsonObject{{"active", peer.active}, {"state", peer.state}});
  }
  return http::JsonObject{{"videoPort", s.videoPort},
                          {"audioPort", s.audioPort},
                          {"peerCount", s.peerCount},
                          {"peers", std::move(peers)},
                          {"source", s.source}};
}

void handleCreatePeer(Sidecar& sidecar, const http::Request& request, http::Response& response) {
  std::string id;
  if (!decodeOrReject(request, response, {{"id", &id}}) || !acceptableIdOrReject(id, response)) return;
  common::Log("[API] Creating peer: {}", id);
  auto offer = sidecar.CreatePeer(id);
  if (!offer) {
    common::Log("[API] CreatePeer error: {}", offer.error().Text());
    http::WriteError(response, 500, offer.error().Text());
    return;
  }
  response.headers.Set("Content-Type", "application/json");
  response.body = http::EncodeJson(http::JsonObject{{"sdp", *offer}});
}

void handleSetAnswer(Sidecar& sidecar, const http::Request& request, http::Response& response) {
  std::string id;
  std::string sdp;
  if (!decodeOrReject(request, response, {{"id", &id}, {"sdp", &sdp}}) ||
      !acceptableIdOrReject(id, response)) {
    return;
  }
  common::Log("[API] Setting answer for peer: {} ({} bytes)", id, sdp.size());
  if (common::Status applied = sidecar.SetAnswer(id, sdp); !applied) {
    common::Log("[API] SetAnswer error: {}", applied.error().Text());
    http::WriteError(response, 500, applied.error().Text());
    return;
  }
  writeStatusOk(response);
}

void handleAddCandidate(Sidecar& sidecar, const http::Request& request, http::Response& response) {
  std::string id;
  std::string candidate;
  std::string sdpMid;
  std::uint16_t sdpMLineIndex = 0;
  if (!decodeOrReject(
          request, response,
          {{"id", &id}, {"candidate", &candidate}, {"sdpMid", &sdpMid}, {"sdpMLineIndex", &sdpMLineIndex}}) ||
      !acceptableIdOrReject(id, response)) {
    return;
  }
  if (common::Status added = sidecar.AddICECandidate(id, candidate, sdpMid, sdpMLineIndex); !added) {
    common::Log("[API] AddICE error: {}", added.error().Text());
    http::WriteError(response, 500, added.error().Text());
    return;
  }
  writeStatusOk(response);
}

void handleClosePeer(Sidecar& sidecar, const http::Request& request, http::Response& response) {
  std::string id;
  if (!decodeOrReject(request, response, {{"id", &id}}) || !acceptableIdOrReject(id, response)) return;
  sidecar.ClosePeer(id);
  writeStatusOk(response);
}

void handleSetSource(Sidecar& sidecar, const http::Request& request, http::Response& response) {
  std::string source;
  if (!decodeOrReject(request, response, {{"source", &source}}) ||
      !shortEnoughOrReject("source", source, kMaxSourceBytes, response)) {
    return;
  }
  common::Log("[API] Setting source: {}", source);
  sidecar.StartFFmpeg(source);
  writeStatusOk(response);
}

void handleStopSource(Sidecar& sidecar, const http::Request&, http::Response& response) {
  {
    common::MutexLock lock(sidecar.ffmpegLock);
    sidecar.StopFFmpegLocked();
  }
  writeStatusOk(response);
}

void handleStats(Sidecar& sidecar, const http::Request&, http::Response& response) {
  response.body = http::EncodeJson(statsJson(sidecar.GetStats()));
}

http::JsonValue candidateJson(const std::optional<rtc::pc::CandidateStats>& candidate) {
  if (!candidate) return nullptr;
  return http::JsonObject{
      {"type", candidate->type}, {"address", candidate->address}, {"port", candidate->port}};
}

http::JsonValue optionalNumber(const std::optional<double>& value) {
  if (!value) return nullptr;
  return *value;
}

http::JsonObject peerJson(const Peer& peer, const rtc::pc::ConnectionStats& stats) {
  http::JsonObject streams;
  for (const auto& s : stats.streams) {
    streams.Set(std::string(rtc::media::MediaKindText(s.kind)),
                http::JsonObject{{"ssrc", s.ssrc},
                                 {"reported", s.reported},
                                 {"fractionLost", s.fractionLost},
                                 {"cumulativeLost", s.cumulativeLost},
                                 {"jitter", s.jitterSeconds},
                                 {"roundTripTime", optionalNumber(s.roundTripSeconds)}});
  }
  return http::JsonObject{
      {"id", peer.ID},
      {"active", peer.Active.load(std::memory_order_acquire)},
      {"videoMode",
       std::string(rtc::media::VideoModeText(peer.VideoTrack ? peer.VideoTrack->CurrentVideoMode()
                                                             : rtc::media::VideoMode::kFull))},
      {"iceState", rtc::pc::ToString(stats.iceState)},
      {"packetsSent", stats.packetsSent},
      {"bytesSent", stats.bytesSent},
      {"sendBitrate", static_cast<std::uint64_t>(stats.sendBitrate)},
      {"nackedPackets", stats.nackedPacketsReceived},
      {"retransmittedPackets", stats.packetsResent},
      {"resendsRefused", stats.resendsRefused},
      {"plis", stats.plisReceived},
      {"selectedCandidatePair",
       stats.localCandidate && stats.remoteCandidate
           ? http::JsonValue(http::JsonObject{{"local", candidateJson(stats.localCandidate)},
                                              {"remote", candidateJson(stats.remoteCandidate)}})
           : http::JsonValue(nullptr)},
      {"srtpProfile", stats.srtpProfile},
      {"streams", std::move(streams)},
  };
}

// Each peer's statistics are read with no service lock held.
void handlePeers(Sidecar& sidecar, const http::Request&, http::Response& response) {
  http::JsonArray peers;
  for (const auto& peer : sidecar.PeersById()) peers.Add(peerJson(*peer, peer->PC->GetStats()));
  response.body = http::EncodeJson(std::move(peers));
}

void handleMetrics(Sidecar& sidecar, const http::Request&, http::Response& response) {
  response.headers.Set("Content-Type", std::string(http::kPrometheusContentType));
  response.body = renderMetrics(sidecar, sidecar.metricsPerPeer);
}

void handleHealth(Sidecar& sidecar, const http::Request&, http::Response& response) {
  response.body = http::EncodeJson(
      http::JsonObject{{"status", "ok"}, {"videoPort", sidecar.videoPort}, {"audioPort", sidecar.audioPort}});
}

}  // namespace

void registerRoutes(http::Router& router, Sidecar& sidecar) {
  auto bind = [&sidecar](void (*handler)(Sidecar&, const http::Request&, http::Response&)) {
    return [&sidecar, handler](const http::Request& request, http::Response& response) {
      handler(sidecar, request, response);
    };
  };
  // A creation waits up to 5 s for ICE gathering: however many do, the other routes answer at once.
  router.Handle("POST", "/peer/create", bind(handleCreatePeer), http::Lane::kSlow);
  router.Handle("POST", "/peer/answer", bind(handleSetAnswer));
  router.Handle("POST", "/peer/ice", bind(handleAddCandidate));
  router.Handle("POST", "/peer/close", bind(handleClosePeer));
  router.Handle("POST", "/source", bind(handleSetSource));
  router.Handle("POST", "/source/stop", bind(handleStopSource));
  router.Handle("GET", "/stats", bind(handleStats));
  router.Handle("GET", "/health", bind(handleHealth));
  router.Handle("GET", "/peers", bind(handlePeers));
  router.Handle("GET", "/metrics", bind(handleMetrics));
  registerWhepRoutes(router, sidecar, whepSettingsFromEnvironment());
}

}  // namespace sidecar
