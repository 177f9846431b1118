#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "rtc/ice/agent_timing.hpp"
#include "rtc/ice/connection_state.hpp"
#include "rtc/media/codec_registry.hpp"
#include "rtc/media/interceptor_registry.hpp"
#include "rtc/media/local_rtp_track.hpp"
#include "rtc/media/receiver_report_tracker.hpp"
#include "rtc/media/rtp_sender.hpp"

namespace rtc::pc {

class EventLoop;
class PeerConnectionImpl;

// W3C RTCIceConnectionState: the ICE agent's own states, handed on unchanged.
using IceConnectionState = ice::IceConnectionState;
// "new", "checking", ..., "closed"; "unknown" for any other value.
std::string_view ToString(IceConnectionState state);

// W3C RTCSignalingState.
enum class SignalingState {
  kStable,
  kHaveLocalOffer,
  kHaveRemoteOffer,
  kHaveLocalPranswer,
  kHaveRemotePranswer,
  kClosed
};
// "stable", "have-local-offer", ...
std::string_view ToString(SignalingState state);

enum class SdpType { kOffer, kAnswer };

struct SessionDescription {
  SdpType type = SdpType::kOffer;
  std::string sdp;
};

// W3C RTCIceServer.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// Knobs of the transport; the defaults are the stack's required behaviour, tests shorten them.
struct TransportTiming {
  ice::AgentTiming ice;                               // checks, keep-alives and the silence limits
  std::chrono::milliseconds stunAnswerTimeout{5000};  // server-reflexive discovery, per server and family
  // From ICE's selection to the end of the DTLS handshake; a remote that takes longer is closed. An
  // honest client resends a lost flight after 1, 2, 4 and 8 s (RFC 6347 section 4.2.4.1), so this
  // outlasts four losses of one flight in a row; a remote still silent then only holds its slot.
  std::chrono::milliseconds dtlsHandshakeTimeout{30000};
};

// How much RTCP one remote may send; the excess is dropped before SRTCP decryption. An honest
// receiver sends a report per stream about once a second, transport-wide feedback every 50-100 ms
// and, under loss, NACKs every few tens of milliseconds: well under 100 packets a second. Five
// times that leaves room for bursts of loss without letting one viewer keep a core busy.
struct RtcpBudget {
  double packetsPerSecond = 500;
  double burst = 500;
};

// W3C RTCConfiguration, reduced to what this stack lets callers choose.
struct Configuration {
  std::vector<IceServer> iceServers;
  TransportTiming timing;
  RtcpBudget rtcpBudget;
};

// W3C RTCIceCandidateInit.
struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

// One end of the selected ICE candidate pair (W3C RTCIceCandidateStats, reduced).
struct CandidateStats {
  std::string type;  // "host", "srflx", "prflx", "relay"
  std::string address;
  std::uint16_t port = 0;
};

// What GetStats reports of a connection, shaped after the W3C statistics of the same names.
struct ConnectionStats {
  IceConnectionState iceState = IceConnectionState::kNew;
  std::uint64_t packetsSent = 0;            // RTP packets protected and sent, retransmissions included
  std::uint64_t bytesSent = 0;              // their SRTP datagram bytes
  double sendBitrate = 0;                   // bits per second over the last second or more; 0 at first
  std::uint64_t nackedPacketsReceived = 0;  // sequence numbers the remote side NACKed
  std::uint64_t packetsResent = 0;          // retransmissions sent in answer
  std::uint64_t resendsRefused = 0;         // NACKed packets the resend budget could not pay for
  std::uint64_t plisReceived = 0;
  std::uint64_t rtcpPacketsDropped = 0;          // over the remote's RTCP budget, dropped unread
  std::optional<CandidateStats> localCandidate;  // of the selected pair, while there is one
  std::optional<CandidateStats> remoteCandidate;
  std::string srtpProfile;  // e.g. "SRTP_AES128_CM_SHA1_80"; empty until the keys exist
  std::vector<media::RemoteReceptionStats> streams;  // one per local stream, once negotiated
};

// Released once: when ICE gathering has completed, or when the connection closes first.
class GatheringCompleteSignal {
 public:
  virtual ~GatheringCompleteSignal() = default;
  virtual void Wait() const = 0;
  // True once released.
  virtual bool Done() const = 0;
};

// Released once the work Close leaves to the stack's threads has run: the DTLS close_notify has
// gone out and the sockets are shut. Never before Close, and never if those threads do not get to
// it (stopped or stuck), so every wait has a deadline.
class TeardownCompleteSignal {
 public:
  virtual ~TeardownCompleteSignal() = default;
  // True once released; false when the deadline came first.
  virtual bool WaitUntil(common::TimePoint deadline) const = 0;
};

// One WebRTC peer connection: ICE (full agent), DTLS 1.2, SRTP, BUNDLE and rtcp-mux, shaped after
// the W3C API with errors as values. Thread-safe: every method may be called from any thread.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Adds a send-and-receive transceiver for the track; its sender gets a random SSRC now.
  virtual common::Result<std::shared_ptr<media::RtpSender>> AddTrack(
      std::shared_ptr<media::LocalRtpTrack> track) = 0;
  virtual std::vector<std::shared_ptr<media::RtpSender>> GetSenders() const = 0;

  // The handler receives every ICE connection state change, in order, one call at a time, on a
  // queue of the stack (so it may call back into the connection, through a captured
  // PeerConnectionHandle::Weak()). Set it before the offer. Close drops it after "closed".
  virtual void OnIceConnectionStateChange(std::function<void(IceConnectionState)> handler) = 0;
  virtual IceConnectionState GetIceConnectionState() const = 0;
  virtual SignalingState GetSignalingState() const = 0;

  virtual common::Result<SessionDescription> CreateOffer() = 0;
  // Answers the remote offer applied last: one sendonly section per track that found an offered
  // section, under the offer's mids, payload types and header extension ids; the rest rejected.
  virtual common::Result<SessionDescription> CreateAnswer() = 0;
  // Applies a local offer, or the answer CreateAnswer produced, and starts ICE gathering. After the
  // answer the senders are bound and ICE (controlled) and DTLS start on the stack's own threads.
  virtual common::Status SetLocalDescription(SessionDescription description) = 0;
  virtual std::shared_ptr<const GatheringCompleteSignal> GatheringComplete() = 0;
  // The current local description with every candidate gathered so far.
  virtual std::optional<SessionDescription> LocalDescription() const = 0;
  // Fails once gathering has completed without any local candidate (no socket could be opened,
  // typically at the descriptor limit): such an offer could never connect.
  virtual common::Status GatheringResult() const = 0;

  // Applies the remote answer: binds the senders, then starts ICE, DTLS and SRTP on the stack's
  // own threads without waiting for them. Or, on a connection that has made no offer, applies a
  // remote offer: each track is matched to the first offered section of its kind that receives
  // and lists its codec; an offer that matches none, lacks rtcp-mux on a matched section, or lacks
  // ICE credentials or a fingerprint is refused and changes nothing.
  virtual common::Status SetRemoteDescription(SessionDescription description) = 0;
  virtual common::Status AddIceCandidate(IceCandidateInit candidate) = 0;

  // Sends one compound RTCP packet (already serialised) as one SRTCP datagram. Fails with
  // "the DTLS transport has not started yet" until the SRTP keys exist.
  virtual common::Status WriteRtcp(std::span<const std::uint8_t> compoundPacket) = 0;

  // A consistent-enough snapshot: each figure is read on its own, none waits for media.
  virtual ConnectionStats GetStats() = 0;

  // Closes everything; later calls fail with "InvalidStateError: connection closed".
  virtual common::Status Close() = 0;
  // Lets a process that is about to end wait until the remote has been told of the close.
  virtual std::shared_ptr<const TeardownCompleteSignal> TeardownComplete() = 0;
};

// The application's hold on a connection, and the only one that keeps it open: destroying or
// reassigning the handle closes the connection. It is move-only, so no handler the connection
// stores can own it (std::function takes only copyable callables); a handler that must reach its
// connection captures Weak(). Whatever else still references the connection object, its own
// pending work or a locked weak reference, keeps the object alive but not the connection open.
class PeerConnectionHandle {
 public:
  PeerConnectionHandle() = default;
  explicit PeerConnectionHandle(std::shared_ptr<PeerConnection> connection);
  PeerConnectionHandle(PeerConnectionHandle&& other) noexcept = default;
  PeerConnectionHandle& operator=(PeerConnectionHandle&& other) noexcept;
  PeerConnectionHandle(const PeerConnectionHandle&) = delete;
  PeerConnectionHandle& operator=(const PeerConnectionHandle&) = delete;
  ~PeerConnectionHandle();

  PeerConnection* operator->() const { return connection_.get(); }
  PeerConnection& operator*() const { return *connection_; }
  explicit operator bool() const { return connection_ != nullptr; }
  // A reference that neither keeps the connection open nor owns it.
  std::weak_ptr<PeerConnection> Weak() const { return connection_; }

 private:
  void CloseHeld() noexcept;

  std::shared_ptr<PeerConnection> connection_;
};

// Stack settings that the service leaves at their defaults.
struct StackOptions {
  // IP literals that get host candidates; empty means every usable interface address.
  std::vector<std::string> hostAddresses;
};

// One stack instance: the codecs and interceptors its connections use, on a shared event loop.
// The loop must outlive every connection made here.
class Stack {
 public:
  Stack(std::shared_ptr<EventLoop> loop, media::CodecRegistry codecs, media::InterceptorRegistry interceptors,
        StackOptions options = {});

  // Fails as "InvalidAccessError: <reason>" for an unusable ICE server.
  common::Result<PeerConnectionHandle> NewPeerConnection(Configuration configuration) const;

 private:
  std::shared_ptr<EventLoop> loop_;
  media::CodecRegistry codecs_;
  media::InterceptorRegistry interceptors_;
  StackOptions options_;
};

}  // namespace rtc::pc
