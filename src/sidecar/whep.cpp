/*
 * Serves WHEP players over HTTP: a POST reserves a place under the session cap, creates a peer and
 * negotiates SDP with it, either answering the player's offer or making one of its own. Later
 * PATCH and DELETE requests find that peer by the id in their path. The slot, entity tag and
 * player's ufrag live in the peer's WhepSession, so the place is given back when that record is
 * destroyed. Sessions end by DELETE, by a failed or closed ICE connection, or by a timer when the
 * service's offer stays unanswered. Those last two run on the service loop rather than in a
 * request.
 */
#include "sidecar/whep.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/log.hpp"
#include "common/random.hpp"
#include "http/error_reply.hpp"
#include "rtc/pc/event_loop.hpp"
#include "sidecar/reports.hpp"
#include "sidecar/settings.hpp"
#include "sidecar/state.hpp"

namespace sidecar {
namespace {

constexpr std::string_view kRoot = "/whep";
// The trailing slash matters: session ids are cut from the path by this length, and Location is
// built from the same prefix.
constexpr std::string_view kSessionPrefix = "/whep/";
constexpr std::string_view kSdp = "application/sdp";
constexpr std::string_view kSdpFragment = "application/trickle-ice-sdpfrag";
// Sessions free up as players leave; a minute is long enough not to hammer a full service.
constexpr std::string_view kRetryAfterFull = "60";
// A browser's offer is a few kilobytes. A session keeps its parsed offer, so under the service's
// 1 MiB body cap a thousand padded offers would hold gigabytes.
constexpr std::size_t kMaxBodyBytes = 64 << 10;

// Refuses (413) a body over kMaxBodyBytes.
bool refusedAsTooLarge(const http::Request& request, http::Response& response) {
  if (request.body.size() <= kMaxBodyBytes) return false;
  http::WriteError(response, 413, "a WHEP description or fragment is at most 64 KiB");
  return true;
}

std::string randomHex(std::size_t bytes) {
  std::vector<std::uint8_t> random(bytes);
  common::RandomBytes(random);
  std::string hex;
  hex.reserve(bytes * 2);
  // The zero padding keeps two digits for each byte, so 16 bytes give exactly 32 characters.
  for (std::uint8_t b : random) hex += fmt::format("{:02x}", b);
  return hex;
}

// Browsers send an OPTIONS preflight before a cross-origin PATCH or DELETE, and go on only if the
// method and headers are listed here. They may reuse the result for 600 seconds.
void addPreflight(http::Response& response) {
  response.headers.Set("Access-Control-Allow-Methods", "POST, PATCH, DELETE, OPTIONS");
  response.headers.Set("Access-Control-Allow-Headers", "Content-Type, Authorization, If-Match");
  response.headers.Set("Access-Control-Max-Age", "600");
}

// The session's peer, or nothing (after a 404) for an unknown id or a peer of the controlling
// application.
std::shared_ptr<Peer> sessionOrReject(Sidecar& sidecar, const http::Request& request,
                                      http::Response& response) {
  // substr needs a path at least as long as the prefix, so call this only from routes under
  // kSessionPrefix.
  auto peer = sidecar.FindPeer(request.path.substr(kSessionPrefix.size()));
  if (peer && (*peer)->Whep) return *peer;
  http::WriteError(response, 404, "no such WHEP session");
  return nullptr;
}

// Holds the request handlers and the one session count they share. The state of a single session
// is kept in its Peer, not here.
class WhepEndpoint {
 public:
  WhepEndpoint(Sidecar& sidecar, const WhepSettings& settings)
      : sidecar_(sidecar), limit_(settings.maxSessions) {}

  void Post(const http::Request& request, http::Response& response) {
    // An empty body asks for the service's offer, so its Content-Type is not checked.
    bool counterOffer = request.body.empty();
    if (!counterOffer && !http::EqualFoldAscii(http::MediaType(request.headers.Get("Content-Type")), kSdp)) {
      response.headers.Set("Accept-Post", std::string(kSdp));
      http::WriteError(response, 415, "a WHEP offer is sent as application/sdp");
      return;
    }
    if (refusedAsTooLarge(request, response)) return;
    // Reserved before the peer is created, so a full service refuses without building a
    // connection. Until WhepSession takes the slot over, a return from here destroys it and lowers
    // the count again.
    std::unique_ptr<SessionSlot> slot = limit_.Reserve();
    if (!slot) {
      response.headers.Set("Retry-After", std::string(kRetryAfterFull));
      http::WriteError(response, 503, "too many WHEP sessions; retry later");
      return;
    }
    auto peer = sidecar_.NewPeer(newSessionId());
    if (!peer) {
      http::WriteError(response, 503, peer.error().Text());
      return;
    }
    (*peer)->Whep = std::make_shared<WhepSession>(fmt::format("\"{}\"", randomHex(16)), std::move(slot));
    // Registered before negotiation starts, so that no later change of the ICE state is missed.
    removeWhenDone(*peer);
    if (counterOffer) {
      CounterOffer(*peer, response);
    } else {
      Answer(*peer, request.body, response);
    }
  }

  void Patch(const http::Request& request, http::Response& response) {
    std::shared_ptr<Peer> peer = sessionOrReject(sidecar_, request, response);
    // sessionOrReject has already written the 404 when there is no peer; the short circuit keeps a
    // second error from overwriting it.
    if (!peer || refusedAsTooLarge(request, response)) return;
    std::string_view type = http::MediaType(request.headers.Get("Content-Type"));
    // The media type alone decides what the body means: a fragment carries candidates, a full
    // description answers the service's offer.
    if (http::EqualFoldAscii(type, kSdpFragment)) return Trickle(*peer, request, response);
    if (http::EqualFoldAscii(type, kSdp)) return TakeAnswer(*peer, request.body, response);
    response.headers.Set("Accept-Patch", std::string(kSdpFragment));
    http::WriteError(response, 415,
                     "a WHEP session takes application/trickle-ice-sdpfrag or application/sdp");
  }

  void Delete(const http::Request& request, http::Response& response) {
    std::shared_ptr<Peer> peer = sessionOrReject(sidecar_, request, response);
    if (!peer) return;
    common::Log("[WHEP] Session {} deleted by the player", peer->ID);
    sidecar_.RemovePeerIfCurrent(peer);
  }

 private:
  static void Links(http::Response& response) {
    for (const std::string& url : getStunServers()) {
      // Add rather than Set, so that each server gets a Link field of its own.
      if (!url.empty()) response.headers.Add("Link", fmt::format("<{}>; rel=\"ice-server\"", url));
    }
  }

  // Until the peer is published, a failure only has to close the connection; afterwards the peer
  // must be taken out of the registry instead. A description the player sent that cannot be
  // applied or answered gives 400, later failures give 500.
  void Answer(const std::shared_ptr<Peer>& peer, const std::string& offer, http::Response& response) {
    rtc::pc::PeerConnection& connection = *peer->PC;
    if (auto applied = connection.SetRemoteDescription({rtc::pc::SdpType::kOffer, offer}); !applied) {
      (void)connection.Close();
      http::WriteError(response, 400, applied.error().Text());
      return;
    }
    auto answer = connection.CreateAnswer();
    if (!answer) {
      (void)connection.Close();
      http::WriteError(response, 400, answer.error().Text());
      return;
    }
    if (auto set = connection.SetLocalDescription(*answer); !set) {
      (void)connection.Close();
      http::WriteError(response, 500, set.error().Text());
      return;
    }
    // Stored before publishing, so whoever finds the session in the registry can already compare
    // ufrags.
    notePlayerUfrag(*peer, offer);
    sidecar_.PublishPeer(peer);
    auto local = sidecar_.GatheredLocalDescription(peer);
    if (!local) {
      sidecar_.RemovePeerIfCurrent(peer);
      http::WriteError(response, 500, local.error().Text());
      return;
    }
    common::Log("[WHEP] Session {} answered the player's offer", peer->ID);
    WriteSession(*peer, 201, std::move(*local), response);
  }

  // Publishes the peer first, unlike Answer, so each failure below is undone in the same way, by
  // removing it from the registry.
  void CounterOffer(const std::shared_ptr<Peer>& peer, http::Response& response) {
    rtc::pc::PeerConnection& connection = *peer->PC;
    sidecar_.PublishPeer(peer);
    auto offer = connection.CreateOffer();
    // An error from CreateOffer or SetLocalDescription is carried on into `local`, which leaves a
    // single failure branch for all three steps.
    common::Status set =
        offer ? connection.SetLocalDescription(*offer) : common::Status(common::Fail(offer.error()));
    auto local = set ? sidecar_.GatheredLocalDescription(peer)
                     : common::Result<std::string>(common::Fail(set.error()));
    if (!local) {
      sidecar_.RemovePeerIfCurrent(peer);
      http::WriteError(response, 500, local.error().Text());
      return;
    }
    // Started only after gathering, so the time spent there does not shorten the player's 30
    // seconds.
    expireIfUnanswered(peer);
    common::Log("[WHEP] Session {} sent the service's offer", peer->ID);
    WriteSession(*peer, 406, std::move(*local), response);
  }

  void TakeAnswer(Peer& peer, const std::string& answer, http::Response& response) {
    // Also refuses a second answer, and an answer to a session that began with the player's own
    // offer, since neither has a local offer pending.
    if (peer.PC->GetSignalingState() != rtc::pc::SignalingState::kHaveLocalOffer) {
      http::WriteError(response, 409, "this WHEP session is not waiting for an answer");
      return;
    }
    // A refused answer does not remove the session here; the expiry timer still does if the local
    // offer stays pending.
    if (auto applied = peer.PC->SetRemoteDescription({rtc::pc::SdpType::kAnswer, answer}); !applied) {
      http::WriteError(response, 400, applied.error().Text());
      return;
    }
    notePlayerUfrag(peer, answer);
    common::Log("[WHEP] Session {} took the player's answer", peer.ID);
    response.status = 204;
    response.headers.Set("ETag", peer.Whep->ETag);
  }

  void Trickle(Peer& peer, const http::Request& request, http::Response& response) {
    // The precondition is checked before the body is parsed, so a wrong entity tag gives 412 even
    // with a malformed fragment.
    IfMatch precondition = compareIfMatch(request.headers.Get("If-Match"), peer.Whep->ETag);
    if (precondition == IfMatch::kDiffers) {
      http::WriteError(response, 412, "If-Match does not name this session's entity tag");
      return;
    }
    auto fragment = parseTrickleFragment(request.body);
    if (!fragment) {
      http::WriteError(response, 400, fragment.error().Text());
      return;
    }
    if (precondition == IfMatch::kAny || asksForRestart(peer, *fragment)) {
      http::WriteError(response, 422, "ICE restarts are not supported; start a new session");
      return;
    }
    // Stops at the first candidate refused; those added before it stay. If the third of three
    // fails, the reply is 400 but two are in use. A fragment without candidates gives 204.
    for (const std::string& candidate : fragment->candidates) {
      common::Status added = peer.PC->AddIceCandidate({candidate, fragment->mid, std::nullopt, std::nullopt});
      if (!added) {
        http::WriteError(response, 400, added.error().Text());
        return;
      }
    }
    response.status = 204;
  }

  static bool asksForRestart(Peer& peer, const TrickleFragment& fragment) {
    // A fragment may leave the ufrag out, and before the player's description is in there is
    // nothing to compare with. Neither case counts as a restart.
    if (fragment.iceUfrag.empty()) return false;
    common::MutexLock lock(peer.Whep->mu);
    return !peer.Whep->playerUfrag.empty() && fragment.iceUfrag != peer.Whep->playerUfrag;
  }

  static void notePlayerUfrag(Peer& peer, std::string_view description) {
    // The fragment parser is used on a whole description just for its ufrag. If it fails,
    // playerUfrag keeps its value and the negotiation goes on.
    auto lines = parseTrickleFragment(description);
    if (!lines) return;
    common::MutexLock lock(peer.Whep->mu);
    peer.Whep->playerUfrag = lines->iceUfrag;
  }

  void WriteSession(const Peer& peer, int status, std::string sdp, http::Response& response) const {
    response.status = status;
    // The player needs Location for its later PATCH and DELETE, and ETag for If-Match.
    response.headers.Set("Content-Type", std::string(kSdp));
    response.headers.Set("Location", fmt::format("{}{}", kSessionPrefix, peer.ID));
    response.headers.Set("ETag", peer.Whep->ETag);
    response.headers.Set("Accept-Patch", std::string(kSdpFragment));
    Links(response);
    response.body = std::move(sdp);
  }

  // A player is a stranger: once its connection has failed or closed, nobody may come to end the
  // session, so it ends itself. Removal takes the peer map's write lock, which the notify strand
  // must not: it is posted to the service loop.
  void removeWhenDone(const std::shared_ptr<Peer>& peer) {
    // Lets the callback capture the Sidecar instead of this endpoint; the Sidecar must outlive the
    // callbacks.
    Sidecar& sidecar = sidecar_;
    // The peer is held weakly because the callback belongs to the peer's own connection; a shared
    // pointer there could keep the peer alive for good.
    peer->PC->OnIceConnectionStateChange(
        [&sidecar, id = peer->ID, weak = std::weak_ptr<Peer>(peer)](rtc::pc::IceConnectionState state) {
          onConnectionStateChange(id, weak, state);
          // A merely disconnected state is left alone, as ICE can recover from it.
          if (state != rtc::pc::IceConnectionState::kFailed && state != rtc::pc::IceConnectionState::kClosed)
            return;
          boost::asio::post(sidecar.serviceLoop->Context(), [&sidecar, weak] {
            // The peer may be gone by the time the posted work runs, hence the second look through
            // the weak pointer.
            if (auto peer = weak.lock()) sidecar.RemovePeerIfCurrent(peer);
          });
        });
  }

  void expireIfUnanswered(const std::shared_ptr<Peer>& peer) {
    auto timer =
        std::make_shared<boost::asio::steady_timer>(sidecar_.serviceLoop->Context(), kCounterOfferLifetime);
    Sidecar& sidecar = sidecar_;
    // The handler holds the timer itself, since destroying a steady_timer cancels its wait. The
    // peer is held weakly, so a session that ended early is not kept for the full 30 seconds.
    timer->async_wait([timer, &sidecar, weak = std::weak_ptr<Peer>(peer)](const boost::system::error_code&) {
      auto peer = weak.lock();
      // Nothing cancels the timer when an answer arrives; the signaling state has then moved on
      // and the handler does nothing.
      if (!peer || peer->PC->GetSignalingState() != rtc::pc::SignalingState::kHaveLocalOffer) return;
      common::Log("[WHEP] Session {} expired: its offer was not answered", peer->ID);
      sidecar.RemovePeerIfCurrent(peer);
    });
  }

  Sidecar& sidecar_;
  SessionLimit limit_;
};

}  // namespace

WhepSettings whepSettingsFromEnvironment() {
  WhepSettings settings;
  // Only the exact text "0" turns the endpoint off; "false" leaves it on.
  settings.enabled = envTextOrDefault("SIDECAR_WHEP", "1") != "0";
  settings.token = envTextOrDefault("SIDECAR_WHEP_TOKEN", "");
  settings.allowOrigin = envTextOrDefault("SIDECAR_WHEP_ALLOW_ORIGIN", "*");
  std::int64_t cap = envIntOrDefault("SIDECAR_WHEP_MAX_SESSIONS", kDefaultWhepMaxSessions);
  // Zero and negative counts fall back to the default, so 0 means 1000 sessions, not none and not
  // unlimited.
  settings.maxSessions = cap > 0 ? cap : kDefaultWhepMaxSessions;
  return settings;
}

std::unique_ptr<SessionSlot> SessionLimit::Reserve() {
  // Counts first and checks the value from before: with a cap of 1000, a previous 999 gets the
  // last place, while a previous 1000 is undone and refused. Separate load and add steps would let
  // two requests take the same last place.
  if (open_->fetch_add(1, std::memory_order_acq_rel) >= cap_) {
    open_->fetch_sub(1, std::memory_order_acq_rel);
    return nullptr;
  }
  // The slot shares ownership of the counter, so it can still lower it after the SessionLimit is
  // gone.
  return std::make_unique<SessionSlot>(open_);
}

http::Headers whepReplyHeaders(std::string_view allowOrigin) {
  http::Headers headers;
  headers.Set("Access-Control-Allow-Origin", std::string(allowOrigin));
  // Scripts in pages of other origins can read these reply headers only when they are listed here.
  headers.Set("Access-Control-Expose-Headers", "Location, ETag, Link, Accept-Patch, Accept-Post");
  return headers;
}

std::string newSessionId() { return randomHex(16); }

void registerWhepRoutes(http::Router& router, Sidecar& sidecar, const WhepSettings& settings) {
  if (!settings.enabled) {
    common::Log("[WHEP] Endpoint off (SIDECAR_WHEP=0)");
    return;
  }
  // Lives as long as the router, that is the process.
  auto endpoint = std::make_shared<WhepEndpoint>(sidecar, settings);
  router.AddScope(
      http::Scope{std::string(kRoot), settings.token, true, whepReplyHeaders(settings.allowOrigin)});
  // Waits for ICE gathering like a peer creation.
  router.Handle(
      "POST", std::string(kRoot),
      [endpoint](const http::Request& request, http::Response& response) {
        endpoint->Post(request, response);
      },
      http::Lane::kSlow);
  router.Handle("OPTIONS", std::string(kRoot), [](const http::Request&, http::Response& response) {
    response.status = 204;
    response.headers.Set("Accept-Post", std::string(kSdp));
    addPreflight(response);
  });
  // PATCH and DELETE do not wait for ICE gathering, so they are not put in the slow lane.
  router.HandlePrefix("PATCH", std::string(kSessionPrefix),
                      [endpoint](const http::Request& request, http::Response& response) {
                        endpoint->Patch(request, response);
                      });
  router.HandlePrefix("DELETE", std::string(kSessionPrefix),
                      [endpoint](const http::Request& request, http::Response& response) {
                        endpoint->Delete(request, response);
                      });
  // Answers without looking the session up, so an unknown id gets 204 here too.
  router.HandlePrefix("OPTIONS", std::string(kSessionPrefix),
                      [](const http::Request&, http::Response& response) {
                        response.status = 204;
                        response.headers.Set("Accept-Patch", std::string(kSdpFragment));
                        addPreflight(response);
                      });
  // Said like the API's token, never the token itself; an open endpoint logs nothing.
  if (!settings.token.empty()) common::Log("[WHEP] Endpoint requires a bearer token (SIDECAR_WHEP_TOKEN)");
}

}  // namespace sidecar
