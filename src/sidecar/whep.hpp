#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.hpp"
#include "common/result.hpp"
#include "http/headers.hpp"
#include "http/router.hpp"
#include "sidecar/whep_input.hpp"

// WHEP (WebRTC-HTTP Egress Protocol): standard players watch without a controlling application.
// POST /whep with the player's offer answers it (201); an empty POST is answered 406 with the
// service's own offer, which the player answers with a PATCH. PATCH /whep/<session> also carries
// trickled candidates (RFC 8840 fragments), DELETE ends the session. Sessions are peers of the
// same registry; unlike the controlling application's peers they are removed on their own when
// their ICE fails or closes, or when a counter-offer is not answered in time.
namespace sidecar {

class Sidecar;

// An answer to the service's counter-offer must come within this (the counter-offer's validity).
inline constexpr std::chrono::seconds kCounterOfferLifetime{30};

// Sessions open at once by default: the audience the pinned benchmark serves on four cores.
inline constexpr std::int64_t kDefaultWhepMaxSessions = 1000;

struct WhepSettings {
  bool enabled = true;
  std::string token;  // empty: every player may watch
  std::string allowOrigin = "*";
  std::int64_t maxSessions = kDefaultWhepMaxSessions;
};

// SIDECAR_WHEP (0 turns the endpoint off), SIDECAR_WHEP_TOKEN, SIDECAR_WHEP_ALLOW_ORIGIN and
// SIDECAR_WHEP_MAX_SESSIONS (a positive count, else the default).
WhepSettings whepSettingsFromEnvironment();

// One place under the session cap, given back when the last holder lets go of it.
class SessionSlot {
 public:
  explicit SessionSlot(std::shared_ptr<std::atomic<std::int64_t>> open) : open_(std::move(open)) {}
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;
  ~SessionSlot() { open_->fetch_sub(1, std::memory_order_acq_rel); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> open_;
};

// Counts the sessions that hold resources against the cap.
class SessionLimit {
 public:
  explicit SessionLimit(std::int64_t cap) : cap_(cap) {}
  // A slot, or null at the cap.
  std::unique_ptr<SessionSlot> Reserve();

 private:
  std::int64_t cap_;
  std::shared_ptr<std::atomic<std::int64_t>> open_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

// What a WHEP session adds to its peer record (Peer::Whep).
struct WhepSession {
  WhepSession(std::string etag, std::unique_ptr<SessionSlot> slot)
      : ETag(std::move(etag)), slot_(std::move(slot)) {}

  const std::string ETag;  // quoted, as sent in the ETag field
  common::Mutex mu;
  // The player's ICE username fragment once its description is in; a fragment with another one
  // asks for an ICE restart.
  std::string playerUfrag GUARDED_BY(mu);

 private:
  std::unique_ptr<SessionSlot> slot_;
};

// The headers every WHEP reply carries: CORS for players in pages of other origins.
http::Headers whepReplyHeaders(std::string_view allowOrigin);

// A fresh session id: 128 random bits as 32 lowercase hex digits.
std::string newSessionId();

// Registers the WHEP routes and their scope (own token, CORS on every reply); does nothing when
// the endpoint is off.
void registerWhepRoutes(http::Router& router, Sidecar& sidecar, const WhepSettings& settings);

}  // namespace sidecar
