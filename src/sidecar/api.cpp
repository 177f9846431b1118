#include "sidecar/api.hpp"

#include <mutex>

#include "common/log.hpp"
#include "http/error_reply.hpp"
#include "http/json_body.hpp"
#include "http/json_value.hpp"
#include "http/json_writer.hpp"
#include "sidecar/state.hpp"

namespace sidecar {
namespace {

void writeStatusOk(http::Response& response) { response.body = http::EncodeJson(http::JsonObject{{"status", "ok"}}); }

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

void handleSetSource(Sidecar& sidecar, const http::Request& request, http::Response& response) {
  std::string source;
  if (!decodeOrReject(request, response, {{"source", &source}})) return;
  common::Log("[API] Setting source: {}", source);
  sidecar.StartFFmpeg(source);
  writeStatusOk(response);
}

void handleStopSource(Sidecar& sidecar, const http::Request&, http::Response& response) {
  {
    std::lock_guard lock(sidecar.ffmpegLock);
    sidecar.StopFFmpegLocked();
  }
  writeStatusOk(response);
}

void handleStats(Sidecar& sidecar, const http::Request&, http::Response& response) {
  response.body = http::EncodeJson(statsJson(sidecar.GetStats()));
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
  router.Handle("POST", "/source", bind(handleSetSource));
  router.Handle("POST", "/source/stop", bind(handleStopSource));
  router.Handle("GET", "/stats", bind(handleStats));
  router.Handle("GET", "/health", bind(handleHealth));
}

}  // namespace sidecar
