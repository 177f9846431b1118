/*
 * Runs one peer connection across two domains. API calls take mu_, check and advance the signaling
 * state, and post transport work to strand_, where the ICE agent, DTLS, the sockets and the timer
 * are used without a lock. On the strand, each gathered candidate, datagram or timer tick feeds
 * the agent, DTLS or the interceptor chain and then runs Pump, which sends what they queued and
 * re-arms the timer. chainMu_ guards the interceptor chain and statsMu_ the figures GetStats
 * shares with the strand. Close marks the connection closed at once and leaves the rest to
 * Teardown on the strand.
 */
#include "rtc/pc/peer_connection_impl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <chrono>

#include "common/bind_weak.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/thread_check.hpp"
#include "rtc/dtls/fingerprint.hpp"
#include "rtc/ice/agent_endpoint.hpp"
#include "rtc/mux/datagram_class.hpp"
#include "rtc/pc/negotiated_stream.hpp"
#include "rtc/sdp/session_description.hpp"
#include "rtc/srtp/keying_material.hpp"

namespace rtc::pc {
namespace asio = boost::asio;

namespace {

// RFC 8445 section 5.3: at least 24 bits of randomness in the ufrag and 128 in the password; the
// 16 and 32 characters of [A-Za-z0-9+/] used here carry 96 and 192.
constexpr std::size_t kIceUfragLength = 16;
constexpr std::size_t kIcePwdLength = 32;
// DTLS datagrams kept until ICE selects a pair: a ClientHello with a post-quantum key share spans
// two or three, and a browser may send it from two addresses; anyone else who fills the slots
// only costs the remote its retransmission.
constexpr std::size_t kMaxEarlyDtlsDatagrams = 8;

// One error for every call that is refused after Close, so callers see the same text whichever
// method they used.
common::Error ConnectionClosed() {
  return common::Error::Wrap("InvalidStateError", common::Error("connection closed"));
}

std::string_view SdpTypeText(SdpType type) { return type == SdpType::kOffer ? "offer" : "answer"; }

// The W3C transition error: "<current>-><operation>(<type>)-><proposed>".
common::Error TransitionError(SignalingState current, std::string_view operation, SdpType type,
                              SignalingState proposed) {
  // For example, a remote answer that arrives in the stable state reads "invalid proposed
  // signaling state transition: stable->SetRemote(answer)->stable" behind the
  // InvalidModificationError prefix.
  common::Error reason("invalid proposed signaling state transition");
  std::string text = fmt::format("{}: {}->{}({})->{}", reason.Text(), ToString(current), operation,
                                 SdpTypeText(type), ToString(proposed));
  // The bare reason travels along as the cause; it is moved only after its text went into the
  // message above.
  return common::Error::Wrap("InvalidModificationError", common::Error(std::move(text), std::move(reason)));
}

// Called once per connection. The same ufrag and password go into the SDP and into the agent, and
// the remote's checks are matched against what the SDP told it, so the two must never differ.
OfferIdentity MakeIdentity(const dtls::Certificate& certificate) {
  OfferIdentity identity;
  // RFC 8829 section 5.2.1: a session id below 2^63.
  identity.sessionId = common::RandomU64() >> 1;
  identity.fingerprintAlgorithm = std::string(dtls::Certificate::kFingerprintAlgorithm);
  identity.fingerprint = certificate.Fingerprint();
  identity.iceUfrag = common::RandomIceChars(kIceUfragLength);
  identity.icePwd = common::RandomIceChars(kIcePwdLength);
  return identity;
}

std::uint64_t UnixSeconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// An exact comparison: "sha-256" matches and "SHA-256" does not, so the names have to arrive in
// lower case.
bool DtlsKnowsAlgorithm(std::string_view algorithm) {
  return algorithm == "sha-256" || algorithm == "sha-384" || algorithm == "sha-512";
}

// The first fingerprint DTLS can check, or nullptr.
const sdp::Fingerprint* UsableFingerprint(const std::vector<sdp::Fingerprint>& fingerprints) {
  // List order decides, not strength: with sha-256 listed before sha-512, the sha-256 entry is
  // taken.
  const auto found = std::ranges::find_if(
      fingerprints, [](const sdp::Fingerprint& f) { return DtlsKnowsAlgorithm(f.algorithm); });
  // The pointer refers into the caller's vector and is valid only while that vector lives
  // unchanged.
  return found == fingerprints.end() ? nullptr : &*found;
}

// Shared by the early check on a remote offer and by MakeDtls, so both report an unusable
// fingerprint alike.
constexpr std::string_view kInvalidFingerprint = "SetRemoteDescription called with an invalid fingerprint";

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// identity_ reads certificate_, agent_ reads identity_, timing_ and unauthenticatedStunReplies_,
// and timer_ needs strand_, so those must stay declared first. parts is emptied field by field;
// its configuration is only read, never moved. The agent begins as the controlling side, which
// suits an offerer; StartTransports replaces it for an answerer.
PeerConnectionImpl::PeerConnectionImpl(asio::io_context& io, PeerConnectionParts parts)
    : io_(io),
      strand_(asio::make_strand(io)),
      notifyStrand_(asio::make_strand(io)),
      timing_(parts.configuration.timing),
      iceServers_(std::move(parts.iceServers)),
      hostAddresses_(std::move(parts.hostAddresses)),
      codecs_(std::move(parts.codecs)),
      certificate_(std::move(parts.certificate)),
      ownAddresses_(std::move(parts.ownAddresses)),
      mdnsLookups_(std::move(parts.mdnsLookups)),
      unauthenticatedStunReplies_(std::move(parts.unauthenticatedStunReplies)),
      identity_(MakeIdentity(*certificate_)),
      chain_(std::move(parts.chain)),
      agent_(ice::Role::kControlling, identity_.iceUfrag, identity_.icePwd, common::RandomU64(), timing_.ice,
             unauthenticatedStunReplies_),
      rtcpBudget_(parts.configuration.rtcpBudget.packetsPerSecond, parts.configuration.rtcpBudget.burst),
      timer_(strand_) {}

// Closes nothing itself. The Teardown that Close posts holds a reference to the object, so the
// object outlives that work.
PeerConnectionImpl::~PeerConnectionImpl() = default;

// ---- API -------------------------------------------------------------------------------------

common::Result<std::shared_ptr<media::RtpSender>> PeerConnectionImpl::AddTrack(
    std::shared_ptr<media::LocalRtpTrack> track) {
  if (!track) return common::FailWrapped("InvalidAccessError", common::Error("track is null"));
  common::MutexLock lock(mu_);
  if (closed_) return common::Fail(ConnectionClosed());
  // Tracks are compared by pointer, so two track objects with equal contents count as different
  // tracks.
  const bool known =
      std::ranges::any_of(transceivers_, [&](const Transceiver& t) { return t.sender->Track() == track; });
  if (known) return common::FailWrapped("InvalidAccessError", common::Error("track already exists"));
  // The codec itself is not kept, since NegotiateLocked looks it up again. Asking now makes an
  // unsupported track fail here, at the call that added it, instead of during negotiation.
  if (auto codec = CodecForTrack(codecs_, *track); !codec) return common::Fail(codec.error());
  auto sender = media::RtpSender::Create(std::move(track));
  // The mid is the track's index as text: "0" for the first track, "1" for the second. Nothing
  // removes a transceiver, so the size never repeats a number. A remote offer replaces these mids
  // with its own.
  transceivers_.push_back({std::to_string(transceivers_.size()), sender});
  return sender;
}

std::vector<std::shared_ptr<media::RtpSender>> PeerConnectionImpl::GetSenders() const {
  common::MutexLock lock(mu_);
  std::vector<std::shared_ptr<media::RtpSender>> senders;
  senders.reserve(transceivers_.size());
  for (const Transceiver& transceiver : transceivers_) senders.push_back(transceiver.sender);
  return senders;
}

// A new handler applies to state changes delivered from then on; notifications already queued hold
// a reference to the handler that was current when they were posted.
void PeerConnectionImpl::OnIceConnectionStateChange(std::function<void(IceConnectionState)> handler) {
  common::MutexLock lock(mu_);
  // After Close nothing is reported any more; storing the handler would only keep it alive.
  if (!closed_) handler_ = std::make_shared<const Handler>(std::move(handler));
}

// Read without mu_, so a state handler or a polling thread never waits for an API call in
// progress.
IceConnectionState PeerConnectionImpl::GetIceConnectionState() const { return iceState_.load(); }

SignalingState PeerConnectionImpl::GetSignalingState() const {
  common::MutexLock lock(mu_);
  return signaling_;
}

// Each call replaces the remembered offer, so only the text returned last is accepted by
// SetLocalDescription.
common::Result<SessionDescription> PeerConnectionImpl::CreateOffer() {
  common::MutexLock lock(mu_);
  if (closed_) return common::Fail(ConnectionClosed());
  if (remoteOffer_) {
    return common::FailWrapped("NotSupportedError",
                               common::Error("this connection answered an offer and does not renegotiate"));
  }
  auto params = BuildOfferParams(codecs_, transceivers_, identity_, UnixSeconds());
  if (!params) return common::Fail(params.error());
  // Copied before the candidates are filled in: LocalDescription later starts from this bare copy
  // and adds whatever has been gathered by then.
  lastOffer_ = *params;
  params->candidates = GatheredCandidateLinesLocked();
  params->gathering_complete = GatheringCompleteLocked();
  lastOfferText_ = sdp::WriteOffer(*params);
  return SessionDescription{SdpType::kOffer, lastOfferText_};
}

common::Result<SessionDescription> PeerConnectionImpl::CreateAnswer() {
  common::MutexLock lock(mu_);
  if (closed_) return common::Fail(ConnectionClosed());
  // This state is entered only after remoteOffer_ has been stored, which is what lets the code
  // below dereference it.
  if (signaling_ != SignalingState::kHaveRemoteOffer) {
    return common::FailWrapped("InvalidStateError", common::Error("there is no remote offer to answer"));
  }
  sdp::AnswerParams params = BuildAnswerParams(*remoteOffer_, identity_, UnixSeconds());
  // AnswerTextLocked takes its parameters by value, so params stays without candidates and can be
  // rendered again later with a fuller list.
  auto text = AnswerTextLocked(params);
  if (!text) return common::Fail(text.error());
  // Stored only once the text could be written; a failure leaves an earlier answer in place and
  // still applicable.
  lastAnswer_ = std::move(params);
  lastAnswerText_ = std::move(*text);
  return SessionDescription{SdpType::kAnswer, lastAnswerText_};
}

common::Status PeerConnectionImpl::SetLocalDescription(SessionDescription description) {
  common::MutexLock lock(mu_);
  if (closed_) return common::Fail(ConnectionClosed());
  if (description.type == SdpType::kAnswer) return ApplyLocalAnswerLocked(description);
  return ApplyLocalOfferLocked(description);
}

common::Status PeerConnectionImpl::ApplyLocalOfferLocked(const SessionDescription& description) {
  // Applying an offer again in have-local-offer is allowed: the newer offer replaces the older
  // one, while gathering carries on from the first time.
  if (signaling_ != SignalingState::kStable && signaling_ != SignalingState::kHaveLocalOffer) {
    return common::Fail(
        TransitionError(signaling_, "SetLocal", SdpType::kOffer, SignalingState::kHaveLocalOffer));
  }
  // RFC 8829 section 5.4: the offer applied must be the one CreateOffer produced.
  if (!lastOffer_ || description.sdp != lastOfferText_) {
    return common::FailWrapped("InvalidModificationError",
                               common::Error("the SDP is not the offer this connection created"));
  }
  // Kept apart from lastOffer_, because a later CreateOffer overwrites that one while
  // LocalDescription must go on describing the offer that was applied.
  localOffer_ = lastOffer_;
  signaling_ = SignalingState::kHaveLocalOffer;
  StartGatheringLocked();
  return {};
}

// Does everything that can fail, negotiating each stream and creating DTLS, before it binds a
// sender or changes the state. On an error the connection therefore stays in have-remote-offer and
// the answer can be applied again.
common::Status PeerConnectionImpl::ApplyLocalAnswerLocked(const SessionDescription& description) {
  if (signaling_ != SignalingState::kHaveRemoteOffer) {
    return common::Fail(TransitionError(signaling_, "SetLocal", SdpType::kAnswer, SignalingState::kStable));
  }
  // Compared byte for byte, so an answer edited by the application is refused.
  if (!lastAnswer_ || description.sdp != lastAnswerText_) {
    return common::FailWrapped("InvalidModificationError",
                               common::Error("the SDP is not the answer this connection created"));
  }
  const sdp::RemoteDescription& remote = remoteOffer_->remote;
  std::vector<SenderStream> streams;
  for (std::size_t i = 0; i < transceivers_.size(); ++i) {
    if (!remoteOffer_->mids[i]) continue;  // no offered section takes this track: it stays unsent
    auto stream = NegotiateLocked(remote, transceivers_[i]);
    if (!stream) return common::Fail(stream.error());
    // The pointer into transceivers_ holds because mu_ is kept until the senders are bound, and no
    // track can be added meanwhile.
    streams.push_back({&transceivers_[i], std::move(*stream)});
  }
  auto dtls = MakeDtls(remote.fingerprints, remoteOffer_->dtlsRole);
  if (!dtls) return common::Fail(dtls.error());
  BindSendersLocked(streams);
  localAnswer_ = lastAnswer_;
  signaling_ = SignalingState::kStable;
  // Set under the same lock that covers the post below, so an AddIceCandidate call that sees the
  // flag queues its candidate behind StartTransports.
  remoteApplied_ = true;
  // Posted before gathering starts, so the agent takes its controlled role before any local
  // candidate reaches it.
  TransportStart start{remote.ice_ufrag, remote.ice_pwd, remote.candidates, std::move(*dtls),
                       ice::Role::kControlled};
  asio::post(strand_, [self = shared_from_this(), start = std::move(start)]() mutable {
    self->StartTransports(std::move(start));
  });
  StartGatheringLocked();
  return {};
}

void PeerConnectionImpl::StartGatheringLocked() {
  // Gathering runs once per connection; applying a second local offer keeps the existing
  // candidates and sockets.
  if (gatherer_) return;
  GathererSettings settings;
  settings.stunTimeout = timing_.stunAnswerTimeout;
  settings.hostAddresses = hostAddresses_;
  settings.ownAddresses = ownAddresses_;
  gatherer_ = Gatherer::Create(io_, iceServers_, std::move(settings));
  // Candidates reach OnGathered on the strand. The completion callback captures only the signal,
  // so it does not keep the connection alive and needs no lock.
  gatherer_->Start(PostingToStrand(&PeerConnectionImpl::OnGathered),
                   [signal = gatheringSignal_] { signal->Release(); });
}

// Either the gatherer or Close releases this signal, so a waiter gets free even if gathering never
// began.
std::shared_ptr<const GatheringCompleteSignal> PeerConnectionImpl::GatheringComplete() {
  return gatheringSignal_;
}

// The text is written afresh on each call, so polling it shows the candidates gathered so far. An
// applied answer takes precedence over an applied offer.
std::optional<SessionDescription> PeerConnectionImpl::LocalDescription() const {
  common::MutexLock lock(mu_);
  if (localAnswer_) {
    auto text = AnswerTextLocked(*localAnswer_);
    if (!text) return std::nullopt;
    return SessionDescription{SdpType::kAnswer, std::move(*text)};
  }
  if (!localOffer_) return std::nullopt;
  sdp::OfferParams params = *localOffer_;
  params.candidates = GatheredCandidateLinesLocked();
  params.gathering_complete = GatheringCompleteLocked();
  return SessionDescription{SdpType::kOffer, sdp::WriteOffer(params)};
}

// Requires remoteOffer_: CreateAnswer ensures it through the signaling state, and LocalDescription
// through localAnswer_, which is set only after a remote offer.
common::Result<std::string> PeerConnectionImpl::AnswerTextLocked(sdp::AnswerParams params) const {
  params.candidates = GatheredRtpCandidateLinesLocked();
  params.gathering_complete = GatheringCompleteLocked();
  return sdp::WriteAnswer(remoteOffer_->parsed, params);
}

// Reports success while there is no gatherer, which is the case before gathering starts and again
// after Close has taken it.
common::Status PeerConnectionImpl::GatheringResult() const {
  common::MutexLock lock(mu_);
  return gatherer_ ? gatherer_->Outcome() : common::Status{};
}

common::Status PeerConnectionImpl::SetRemoteDescription(SessionDescription description) {
  // Parsed before anything changes, so a corrected text can still be applied after a syntax error.
  auto parsed = sdp::Parse(description.sdp);
  if (!parsed) return common::Fail(parsed.error());

  // Filled under the lock but posted after it is released.
  TransportStart start;
  {
    common::MutexLock lock(mu_);
    if (closed_) return common::Fail(ConnectionClosed());
    // Nothing is posted for an offer: the transports start only when the local answer is applied.
    if (description.type == SdpType::kOffer) return ApplyRemoteOfferLocked(std::move(*parsed));
    // An answer that was refused has already moved the state to stable, so a second attempt fails
    // here.
    if (signaling_ != SignalingState::kHaveLocalOffer) {
      return common::Fail(
          TransitionError(signaling_, "SetRemote", SdpType::kAnswer, SignalingState::kStable));
    }
    // JSEP applies the transition before looking at the contents: a refused answer is not retried.
    signaling_ = SignalingState::kStable;
    auto applied = ApplyAnswerLocked(*parsed);
    // remoteApplied_ stays false on this path, so AddIceCandidate goes on refusing candidates.
    if (!applied) return common::Fail(applied.error());
    start = std::move(*applied);
    remoteApplied_ = true;
  }
  asio::post(strand_, [self = shared_from_this(), start = std::move(start)]() mutable {
    self->StartTransports(std::move(start));
  });
  return {};
}

common::Status PeerConnectionImpl::ApplyRemoteOfferLocked(sdp::SessionDescription parsed) {
  if (signaling_ != SignalingState::kStable) {
    return common::Fail(
        TransitionError(signaling_, "SetRemote", SdpType::kOffer, SignalingState::kHaveRemoteOffer));
  }
  // A finished exchange also ends in stable, so the state alone cannot tell a fresh connection
  // from a negotiated one; this flag does.
  if (remoteApplied_) {
    return common::FailWrapped("NotSupportedError", common::Error("this connection does not renegotiate"));
  }
  // Nothing changes until the whole offer is found usable, so a corrected one can follow.
  auto offer = ReadRemoteOffer(std::move(parsed), codecs_, transceivers_);
  if (!offer) return common::Fail(offer.error());
  // DTLS is created only when the answer is applied, but the fingerprint is checked now, so an
  // offer that could never be secured is refused before anything is stored.
  if (!UsableFingerprint(offer->remote.fingerprints)) return common::Fail(std::string(kInvalidFingerprint));
  for (std::size_t i = 0; i < transceivers_.size(); ++i) {
    // The answer has to use the offer's mids. A track without a match keeps its own index as mid
    // and is skipped when the local answer is applied.
    if (offer->mids[i]) transceivers_[i].mid = *offer->mids[i];
  }
  remoteOffer_ = std::move(*offer);
  signaling_ = SignalingState::kHaveRemoteOffer;
  return {};
}

// Runs with mu_ held. Senders are bound only after every stream and the DTLS transport exist, so a
// refused answer leaves none of them bound.
common::Result<PeerConnectionImpl::TransportStart> PeerConnectionImpl::ApplyAnswerLocked(
    const sdp::SessionDescription& parsed) {
  auto answer = sdp::ReadAnswer(parsed);
  if (!answer) return common::Fail(answer.error());
  std::vector<SenderStream> streams;
  for (const Transceiver& transceiver : transceivers_) {
    auto stream = NegotiateLocked(*answer, transceiver);
    // One track the answer does not accept fails the whole answer. The answering side differs:
    // there, a track without an offered section is passed over.
    if (!stream) return common::Fail(stream.error());
    streams.push_back({&transceiver, std::move(*stream)});
  }

  // RFC 8842 section 5: an answer that is passive leaves us the DTLS client; active (or the
  // RFC 4145 default of a missing attribute) makes us the server.
  const dtls::Role role =
      answer->setup == sdp::SetupRole::kPassive ? dtls::Role::kClient : dtls::Role::kServer;
  auto dtls = MakeDtls(answer->fingerprints, role);
  if (!dtls) return common::Fail(dtls.error());
  BindSendersLocked(streams);
  // No ICE role is given here, unlike on the answering side, so the default of TransportStart
  // stands.
  return TransportStart{answer->ice_ufrag, answer->ice_pwd, answer->candidates, std::move(*dtls)};
}

// Works out what one track sends under the remote description, matching by the transceiver's mid.
// It assigns no member of the connection, so a caller can still give up after it without undoing
// anything.
common::Result<media::StreamInfo> PeerConnectionImpl::NegotiateLocked(const sdp::RemoteDescription& remote,
                                                                      const Transceiver& transceiver) {
  const media::LocalRtpTrack& track = *transceiver.sender->Track();
  auto codec = CodecForTrack(codecs_, track);
  if (!codec) return common::Fail(codec.error());
  auto stream = NegotiateLocalStream(remote, transceiver.mid, track.Kind(), *codec, codecs_,
                                     transceiver.sender->Ssrc());
  if (!stream) return common::Fail(stream.error());
  // These three fields do not come from the SDP. The track and the report tracker supply them, so
  // that the interceptors and the sender receive them together with the negotiated stream.
  stream->sentPackets = track.SentPackets();
  stream->thinningShifts = track.Shifts();
  stream->roundTrip = reports_.RoundTrip();
  return stream;
}

// Takes chainMu_ while the caller holds mu_. That is the lock order: code holding chainMu_ must
// not go on to take mu_, or the two could deadlock.
void PeerConnectionImpl::BindSendersLocked(const std::vector<SenderStream>& streams) {
  const common::TimePoint now = common::Clock::now();
  common::MutexLock chainLock(chainMu_);
  for (const SenderStream& bound : streams) {
    const std::shared_ptr<media::RtpSender>& sender = bound.transceiver->sender;
    // chain_ is still present here: only Teardown drops it, Teardown is posted only after closed_
    // is set, and the callers checked closed_ under the mu_ they still hold.
    auto localChain = chain_->BindLocalStream(bound.stream, now);
    // Registered before the sender is bound, so the report tracker knows the SSRC before a packet
    // can carry it.
    reports_.AddLocalStream(bound.stream.kind, sender->Ssrc(), bound.stream.codec.clockRate);
    sender->Bind(bound.stream, std::move(localChain), sendTransport_);
  }
}

// Creates the transport without starting it; DriveDtls starts it once ICE has selected a pair. The
// remote's announced fingerprint is passed in at creation, tying the handshake to the certificate
// named in the SDP.
common::Result<std::unique_ptr<dtls::Transport>> PeerConnectionImpl::MakeDtls(
    const std::vector<sdp::Fingerprint>& fingerprints, dtls::Role role) const {
  const sdp::Fingerprint* fingerprint = UsableFingerprint(fingerprints);
  if (fingerprint == nullptr) return common::Fail(std::string(kInvalidFingerprint));
  auto dtls = dtls::Transport::Create(role, certificate_, fingerprint->algorithm,
                                      dtls::FormatFingerprint(fingerprint->digest));
  if (!dtls) return common::FailWrapped("create DTLS transport", dtls.error());
  return std::move(*dtls);
}

common::Status PeerConnectionImpl::AddIceCandidate(IceCandidateInit init) {
  {
    common::MutexLock lock(mu_);
    if (closed_) return common::Fail(ConnectionClosed());
    // Before the remote description there are no remote credentials to check a candidate with, so
    // the caller has to hold early candidates back and add them afterwards.
    if (!remoteApplied_) {
      return common::FailWrapped("InvalidStateError", common::Error("remote description is not set"));
    }
  }
  std::string_view text = init.candidate;
  // The prefix is optional: "candidate:1 1 udp ..." and "1 1 udp ..." are parsed alike. The view
  // points into init, which lives until the call returns.
  if (text.starts_with("candidate:")) text.remove_prefix(std::string_view("candidate:").size());
  // An empty candidate signals the end of the remote candidates (RFC 8838 section 13).
  if (text.empty()) return {};
  auto candidate = ice::ParseCandidate(text);
  if (!candidate) return common::Fail(candidate.error());
  // A well-formed candidate this stack cannot use counts as success, so a caller relaying all of
  // the remote's candidates sees an error only for malformed text.
  if (ice::UsabilityOf(*candidate) != ice::CandidateUsability::kUsable) return {};
  // sdpMid and sdpMLineIndex do not matter: BUNDLE gives both sections one transport.
  asio::post(strand_, [self = shared_from_this(), candidate = std::move(*candidate)]() mutable {
    self->AddRemoteCandidate(std::move(candidate));
  });
  return {};
}

common::Status PeerConnectionImpl::WriteRtcp(std::span<const std::uint8_t> compoundPacket) {
  {
    // The lock covers the closed check only, so sending a packet does not hold up other API calls.
    common::MutexLock lock(mu_);
    if (closed_) return common::Fail(ConnectionClosed());
  }
  // Every interceptor hands outgoing RTCP on unchanged, so the packet goes straight to SRTCP.
  common::Status written = sendTransport_->WriteRtcp(compoundPacket);
  // A packet that failed to go out is not recorded, since the remote can never report on it.
  if (written) reports_.OnRtcpSent(compoundPacket, common::Clock::now());
  return written;
}

namespace {

// The bitrate is sampled over at least this long, so two readers in quick succession agree.
constexpr auto kBitrateWindow = std::chrono::seconds(1);

CandidateStats CandidateStatsOf(const ice::Candidate& candidate) {
  return CandidateStats{std::string(ice::CandidateTypeName(candidate.type)), candidate.address,
                        candidate.port};
}

}  // namespace

// The counters are read first, without statsMu_; the lock is needed only for the bitrate sample,
// the selected pair and the profile name, which the strand writes too.
ConnectionStats PeerConnectionImpl::GetStats() {
  ConnectionStats stats;
  stats.iceState = iceState_.load();
  stats.packetsSent = sendTransport_->RtpPacketsSent();
  stats.bytesSent = sendTransport_->RtpBytesSent();
  stats.nackedPacketsReceived = reports_.NackedPackets();
  stats.packetsResent = reportingOutput_.PacketsResent();
  stats.resendsRefused = reportingOutput_.ResendsRefused();
  stats.plisReceived = reports_.PictureLossIndications();
  stats.rtcpPacketsDropped = rtcpPacketsDropped_.load(std::memory_order_relaxed);
  stats.streams = reports_.Streams();
  const common::TimePoint now = common::Clock::now();
  common::MutexLock lock(statsMu_);
  // With a sample of 1,000,000 bytes at 10 s, a call at 12 s that finds 1,500,000 bytes yields
  // 500,000 * 8 / 2 = 2,000,000 bits per second. A further call at 12.4 s lies inside the window
  // and returns the same figure.
  if (!bitrateSample_ || now - bitrateSample_->at >= kBitrateWindow) {
    if (bitrateSample_) {
      const double seconds = std::chrono::duration<double>(now - bitrateSample_->at).count();
      sendBitrate_ = static_cast<double>(stats.bytesSent - bitrateSample_->bytes) * 8 / seconds;
    }
    // Moves only when a window has passed. If each call moved it, a reader polling faster than
    // once a second would never reach a full window and the rate would never be updated.
    bitrateSample_ = BitrateSample{now, stats.bytesSent};
  }
  stats.sendBitrate = sendBitrate_;
  if (selectedCandidates_) {
    stats.localCandidate = CandidateStatsOf(selectedCandidates_->first);
    stats.remoteCandidate = CandidateStatsOf(selectedCandidates_->second);
  }
  stats.srtpProfile = srtpProfile_;
  return stats;
}

common::Status PeerConnectionImpl::Close() {
  HandlerHolder handler;
  std::shared_ptr<Gatherer> gatherer;
  std::vector<Transceiver> transceivers;
  {
    common::MutexLock lock(mu_);
    // Checked and set under one lock, so of several concurrent callers exactly one goes on and
    // Teardown is posted once.
    if (closed_) return common::Fail(ConnectionClosed());
    closed_ = true;
    signaling_ = SignalingState::kClosed;
    handler = std::move(handler_);
    gatherer = std::move(gatherer_);
    // Copied so that the senders can be unbound below without holding mu_.
    transceivers = transceivers_;
  }
  // Frees anyone waiting for gathering, which is about to be cancelled.
  gatheringSignal_->Release();
  // Tracks stop reaching this connection, which also ends the track -> binding -> transport links.
  for (const Transceiver& transceiver : transceivers) transceiver.sender->Unbind();
  // Stopped on the calling thread, so media does not have to wait for the strand to get to
  // Teardown. The DTLS close_notify is unaffected, because SendDtls writes to the socket directly
  // and not through sendTransport_.
  sendTransport_->Stop();
  // Handler and gatherer travel with the task: the members were emptied above, yet Teardown still
  // has to deliver the last state change and close the gatherer.
  asio::post(strand_, [self = shared_from_this(), handler = std::move(handler),
                       gatherer = std::move(gatherer)] { self->Teardown(handler, gatherer); });
  return {};
}

std::shared_ptr<const TeardownCompleteSignal> PeerConnectionImpl::TeardownComplete() {
  return teardownSignal_;
}

std::vector<ice::Candidate> PeerConnectionImpl::GatheredCandidatesLocked() const {
  // There is no gatherer before gathering starts, nor after Close has taken it; both give an empty
  // list.
  if (!gatherer_) return {};
  std::vector<ice::Candidate> candidates;
  for (const GatheredCandidate& gathered : gatherer_->Candidates()) candidates.push_back(gathered.candidate);
  return candidates;
}

std::vector<std::string> PeerConnectionImpl::GatheredCandidateLinesLocked() const {
  return CandidateLines(GatheredCandidatesLocked());
}

std::vector<std::string> PeerConnectionImpl::GatheredRtpCandidateLinesLocked() const {
  return RtpCandidateLines(GatheredCandidatesLocked());
}

bool PeerConnectionImpl::GatheringCompleteLocked() const { return gatherer_ && gatherer_->IsComplete(); }

// Returns a shared reference, so the caller can use the handler after mu_ is released, even if it
// is replaced meanwhile.
PeerConnectionImpl::HandlerHolder PeerConnectionImpl::CurrentHandler() const {
  common::MutexLock lock(mu_);
  return handler_;
}

// ---- strand ----------------------------------------------------------------------------------

void PeerConnectionImpl::OnGathered(const GatheredCandidate& gathered) {
  ASSERT_RUNNING_IN(strand_);
  // A candidate posted before Close can still arrive after Teardown; accepting it would start
  // reading from a socket again.
  if (tornDown_ || !gathered.socket) return;
  // Several candidates may come from one socket, so sockets are recognised by pointer. If the
  // first candidate brings a new socket it gets id 1, and a second candidate found over that same
  // socket is added under id 1 too.
  auto known = std::ranges::find_if(sockets_, [&](const auto& s) { return s->socket == gathered.socket; });
  ice::LocalSocketId id = 0;
  if (known != sockets_.end()) {
    id = (*known)->id;
  } else {
    // Limits the sockets, not the candidates: one more candidate on a socket already known still
    // goes to the agent.
    if (sockets_.size() >= ice::Agent::kMaxLocalCandidates) return;
    auto socket = std::make_shared<Socket>();
    // Ids start at 1. Sockets are removed only all together, in Teardown, so size + 1 never
    // repeats an id in use.
    socket->id = static_cast<ice::LocalSocketId>(sockets_.size() + 1);
    socket->socket = gathered.socket;
    sockets_.push_back(socket);
    id = socket->id;
    // Started once, when the socket is first seen. A second receive for a further candidate would
    // write into the same buffer as the first.
    Receive(socket);
  }
  if (auto added = agent_.AddLocalCandidate(id, gathered.candidate); !added) {
    common::Log("pc: local candidate not used: {}", added.error().Text());
  }
  Pump();
}

// Keeps one receive outstanding per socket. The callback holds the socket, and with it the buffer
// and sender address being written, but refers to the connection only weakly, so a pending read
// does not keep the connection alive.
void PeerConnectionImpl::Receive(const std::shared_ptr<Socket>& socket) {
  socket->socket->async_receive_from(
      asio::buffer(socket->buffer), socket->from,
      asio::bind_executor(
          strand_, common::BindWeak(weak_from_this(),
                                    [socket](PeerConnectionImpl& self, const boost::system::error_code& error,
                                             std::size_t size) { self.OnReceived(socket, error, size); })));
}

void PeerConnectionImpl::OnReceived(const std::shared_ptr<Socket>& socket,
                                    const boost::system::error_code& error, std::size_t size) {
  ASSERT_RUNNING_IN(strand_);
  if (tornDown_) return;
  // The cancel in Teardown ends up here; returning without a new receive ends the read loop.
  if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) return;
  // Other errors (an ICMP port unreachable reported on the socket) do not end the socket.
  if (!error) HandleDatagram(*socket, size);
  // Re-armed only after the datagram has been handled, because the next receive overwrites the
  // buffer and the sender address.
  Receive(socket);
}

void PeerConnectionImpl::HandleDatagram(Socket& socket, std::size_t size) {
  ASSERT_RUNNING_IN(strand_);
  const common::TimePoint now = common::Clock::now();
  // A writable view of the socket's own buffer: SRTCP is decrypted in place, so the same view
  // later shows the plaintext.
  const std::span<std::uint8_t> datagram(socket.buffer.data(), size);
  switch (mux::ClassifyDatagram(datagram)) {
    case mux::DatagramClass::kStun:
      // A check from one of our own sockets was sent there by a candidate that named us: it must
      // not become a peer-reflexive candidate, nor be answered.
      if (!ownAddresses_->Names(socket.from)) agent_.HandleStun(socket.id, socket.from, datagram, now);
      break;
    case mux::DatagramClass::kDtls:
      agent_.NoteInbound(socket.id, socket.from, now);
      // Only the remote that ICE selected may speak DTLS: anyone else who learns the port could
      // otherwise start or end the handshake with one malformed record. A ClientHello that beats
      // the selection (a browser starts DTLS once its own check succeeded) waits for it instead
      // of for the sender's retransmission timer.
      if (!selected_) {
        KeepEarlyDtls(socket, datagram);
      } else if (dtls_ && selected_->socket == socket.id && selected_->remote == socket.from) {
        dtls_->HandleDatagram(datagram, now);
      }
      break;
    case mux::DatagramClass::kRtcp:
      agent_.NoteInbound(socket.id, socket.from, now);
      // Only the selected remote's RTCP is read or spends its budget: a stranger who learns the
      // port could otherwise use the budget up and have the viewer's own feedback dropped.
      if (receiveContext_ && selected_ && selected_->socket == socket.id &&
          selected_->remote == socket.from) {
        // Before decryption, so a flood over the budget costs a comparison per packet.
        if (!rtcpBudget_.TryTake(now)) {
          // Relaxed ordering is enough for a counter that is only displayed and orders no other
          // data.
          rtcpPacketsDropped_.fetch_add(1, std::memory_order_relaxed);
          // Leaves the switch, not the function, so even a dropped packet reaches Pump and the
          // note of inbound traffic above takes effect.
          break;
        }
        auto length = receiveContext_->UnprotectRtcp(socket.buffer, size);
        // A packet that fails to decrypt is dropped quietly, but it has already spent a unit of
        // the budget.
        if (!length) break;
        common::MutexLock chainLock(chainMu_);
        // Only the first length bytes are plaintext; the tail of the datagram must not be parsed.
        reports_.OnRtcpReceived(datagram.first(*length), now, sendTransport_->RtpPacketsSent());
        if (chain_) chain_->OnRemoteRtcp(datagram.first(*length), now, reportingOutput_);
      }
      break;
    case mux::DatagramClass::kRtp:
      // Proves the path alive. The remote's own media is not decrypted: this stack only sends, so
      // the receive-side interceptors are never given a remote stream.
      agent_.NoteInbound(socket.id, socket.from, now);
      break;
    case mux::DatagramClass::kUnknown:
      break;
  }
  // Runs for each class of datagram, since even RTP may have changed the agent's deadlines through
  // NoteInbound.
  Pump();
}

void PeerConnectionImpl::StartTransports(TransportStart start) {
  ASSERT_RUNNING_IN(strand_);
  if (tornDown_) return;
  const common::TimePoint now = common::Clock::now();
  // The new agent gets the same ufrag and password, because the answer has already announced them
  // to the remote.
  if (start.iceRole != agent_.CurrentRole()) {
    // Only an answerer gets here, before its gathering started: the agent holds nothing yet.
    agent_ = ice::Agent(start.iceRole, identity_.iceUfrag, identity_.icePwd, common::RandomU64(), timing_.ice,
                        unauthenticatedStunReplies_);
  }
  if (auto s = agent_.SetRemoteCredentials(std::move(start.remoteUfrag), std::move(start.remotePwd)); !s) {
    // Only logged: the API call that brought the credentials has already returned and cannot
    // report it.
    common::Log("pc: remote ICE credentials refused: {}", s.error().Text());
  }
  // Set but not started; until a pair is selected DriveDtls sends no handshake on it.
  dtls_ = std::move(start.dtls);
  for (const std::string& text : start.remoteCandidates) {
    auto candidate = ice::ParseCandidate(text);
    // A malformed or unusable candidate inside the SDP is skipped without failing the description,
    // whereas AddIceCandidate returns the parse error to its caller.
    if (candidate && ice::UsabilityOf(*candidate) == ice::CandidateUsability::kUsable) {
      AddRemoteCandidate(std::move(*candidate));
    }
  }
  if (auto s = agent_.Start(now); !s) common::Log("pc: ICE did not start: {}", s.error().Text());
  Pump();
}

void PeerConnectionImpl::AddRemoteCandidate(ice::Candidate candidate) {
  ASSERT_RUNNING_IN(strand_);
  if (tornDown_) return;
  // An active TCP candidate only opens connections itself, so there is nothing to send a check to.
  if (candidate.transport == "tcp" && candidate.tcpType == "active") return;
  // An mDNS name has no address yet. The candidate comes back here from OnResolved with an IP
  // literal, which passes this branch and meets the own-socket check below.
  if (candidate.address.ends_with(".local")) {
    ResolveAndAdd(std::move(candidate));
    return;
  }
  // A candidate naming one of this process's sockets is dropped like an unusable one.
  const auto endpoint = ice::ParseEndpoint(candidate.address, candidate.port);
  if (endpoint && ownAddresses_->Names(*endpoint)) return;
  (void)agent_.AddRemoteCandidate(candidate, common::Clock::now());
  Pump();
}

void PeerConnectionImpl::ResolveAndAdd(ice::Candidate candidate) {
  ASSERT_RUNNING_IN(strand_);
  // Bounds the lookups this connection has running at once; the ticket below bounds them across
  // the connections sharing the counter.
  if (lookups_.size() >= ice::Agent::kMaxRemoteCandidates) return;
  // Beyond the shared bound a name is dropped like one that does not resolve.
  auto ticket = mdnsLookups_->TryTake();
  if (!ticket) return;
  const std::uint64_t key = nextLookupId_++;
  // Copied beforehand because candidate is moved into the callback within the same call, and the
  // order in which arguments are evaluated is not fixed.
  std::string name = candidate.address;
  auto lookup = MdnsLookup::Start(
      io_, std::move(name),
      PostingToStrand([key, candidate = std::move(candidate)](PeerConnectionImpl& self,
                                                              common::Result<asio::ip::address> address) {
        self.OnResolved(key, candidate, std::move(address));
      }));
  // The result is posted to the strand that runs this function, so OnResolved cannot look for the
  // entry before it is stored. The entry owns the ticket and gives it up when erased.
  lookups_.push_back({key, std::move(lookup), std::move(*ticket)});
}

void PeerConnectionImpl::OnResolved(std::uint64_t key, ice::Candidate candidate,
                                    common::Result<asio::ip::address> address) {
  ASSERT_RUNNING_IN(strand_);
  // Erased whether or not the lookup succeeded, so that its slot and ticket are free again. After
  // a teardown the list is already empty and this does nothing.
  std::erase_if(lookups_, [key](const auto& entry) { return entry.key == key; });
  if (!address || tornDown_) return;
  candidate.address = address->to_string();
  AddRemoteCandidate(std::move(candidate));
}

// Ends each step on the strand that may have changed the agent, DTLS or the chain; without it,
// queued packets and state changes would wait for the next event. The order matters: the selected
// path is updated before DTLS, which needs it to start and send, and the timer comes last because
// the earlier steps move the deadlines.
void PeerConnectionImpl::Pump() {
  ASSERT_RUNNING_IN(strand_);
  while (auto transmit = agent_.PollTransmit())
    SendOn(transmit->socket, transmit->destination, transmit->bytes);
  DeliverStateChanges(CurrentHandler());
  UpdateSelectedPath();
  DriveDtls(common::Clock::now());
  ArmTimer();
}

// Handlers run on notifyStrand_, apart from the transport's strand, so a slow handler does not
// hold up ICE or media, and a single strand keeps the changes in order. The posted task holds the
// handler but not the connection.
void PeerConnectionImpl::DeliverStateChanges(const HandlerHolder& handler) {
  ASSERT_RUNNING_IN(strand_);
  while (auto change = agent_.PollStateChange()) {
    const IceConnectionState state = *change;
    // Stored before the handler hears of it, so a handler reading the state sees the new one.
    iceState_.store(state);
    asio::post(notifyStrand_, [handler, state] {
      // Two separate cases: no handler was ever set, or the application set an empty function.
      if (handler && *handler) (*handler)(state);
    });
  }
}

void PeerConnectionImpl::UpdateSelectedPath() {
  ASSERT_RUNNING_IN(strand_);
  const std::optional<ice::SelectedPath> selected = agent_.Selected();
  // Pump comes here after each event, so the send path is rebuilt only when the selection really
  // changed.
  if (selected == selected_) return;
  selected_ = selected;
  {
    common::MutexLock lock(statsMu_);
    selectedCandidates_ = agent_.SelectedCandidates();
  }
  // Without a selection the pointer is null, which clears the send path below.
  Socket* socket = selected ? FindSocket(selected->socket) : nullptr;
  sendTransport_->SetPath(socket ? SendPath::Make(socket->socket, selected->remote) : nullptr);
}

void PeerConnectionImpl::KeepEarlyDtls(const Socket& socket, std::span<const std::uint8_t> datagram) {
  if (earlyDtls_.size() >= kMaxEarlyDtlsDatagrams) return;
  // The bytes are copied because the socket's buffer is reused by the next receive.
  earlyDtls_.push_back({socket.id, socket.from, std::vector<std::uint8_t>(datagram.begin(), datagram.end())});
}

// Hands the transport, in arrival order, what the selected remote sent before the selection; the
// rest is dropped.
void PeerConnectionImpl::ReplayEarlyDtls(common::TimePoint now) {
  // Needs selected_ and a started dtls_; DriveDtls calls it straight after Start, when both hold.
  for (const EarlyDtls& early : earlyDtls_) {
    if (early.socket == selected_->socket && early.from == selected_->remote)
      dtls_->HandleDatagram(early.bytes, now);
  }
  earlyDtls_.clear();
}

void PeerConnectionImpl::DriveDtls(common::TimePoint now) {
  ASSERT_RUNNING_IN(strand_);
  if (!dtls_) return;
  // The handshake needs a path: the client starts once ICE has selected one.
  if (!dtlsStarted_ && selected_) {
    dtls_->Start(now);
    // Never cleared, so a later change of the selected pair moves the running association to the
    // new path and does not begin another handshake.
    dtlsStarted_ = true;
    // With the default of 30 s, a pair selected at 12 s gives the remote until 42 s.
    dtlsDeadline_ = now + timing_.dtlsHandshakeTimeout;
    ReplayEarlyDtls(now);
  }
  while (auto datagram = dtls_->PollDatagram()) SendDtls(*datagram);
  // Placed after the sending loop, so a final alert still goes out, while the end itself is
  // handled only once.
  if (dtlsEnded_) return;
  switch (dtls_->GetState()) {
    case dtls::State::kConnected:
      // Connected in time, so ArmTimer no longer has to wake up for this deadline.
      dtlsDeadline_.reset();
      // receiveContext_ also serves as the mark that SRTP has started; without the test the keys
      // would be set up again on each Pump.
      if (!receiveContext_) {
        if (auto started = StartSrtp(); !started) {
          common::Log("pc: SRTP did not start: {}", started.error().Text());
          // Without SRTP no media can flow, so this ends the connection just as a failed handshake
          // does.
          EndByRemote();
        }
      }
      break;
    case dtls::State::kClosed:
    case dtls::State::kFailed:
      if (dtls_->FailureReason()) common::Log("pc: DTLS ended: {}", dtls_->FailureReason()->Text());
      EndByRemote();
      break;
    default:
      // Reached only while the handshake is unfinished. The timer merely causes a Pump; the
      // deadline is judged here.
      if (dtlsDeadline_ && now >= *dtlsDeadline_) {
        common::Log("pc: DTLS handshake not done {} ms after ICE connected",
                    timing_.dtlsHandshakeTimeout.count());
        EndByRemote();
      }
      break;
  }
}

common::Status PeerConnectionImpl::StartSrtp() {
  ASSERT_RUNNING_IN(strand_);
  const auto& material = dtls_->KeyMaterial();
  if (!material) return common::Fail("no keying material");
  const auto profile = srtp::ProfileFromId(material->profile);
  if (!profile) return common::Fail(fmt::format("unsupported SRTP profile {}", material->profile));
  // isClient tells which part of the exported material belongs to this side: the first result
  // protects what is sent, the second opens what arrives.
  auto keys = srtp::SplitExportedKeyingMaterial(*profile, material->exported, material->isClient);
  if (!keys) return common::Fail(keys.error());
  auto outbound = srtp::Context::Create(*profile, keys->first);
  if (!outbound) return common::Fail(outbound.error());
  auto inbound = srtp::Context::Create(*profile, keys->second);
  if (!inbound) return common::Fail(inbound.error());
  // Both contexts exist before either is stored, so an error above cannot leave SRTP started in
  // one direction only.
  receiveContext_ = std::move(*inbound);
  sendTransport_->Start(std::move(*outbound));
  common::MutexLock lock(statsMu_);
  srtpProfile_ = std::string(srtp::ProfileName(*profile));
  // Media starts now: the first reading a second or more later already has a rate.
  bitrateSample_ = BitrateSample{common::Clock::now(), sendTransport_->RtpBytesSent()};
  return {};
}

// The remote ended the DTLS association (close_notify or a fatal alert) or it never came up, in
// time or at all: the media path is gone for good, which the connection reports as "closed".
void PeerConnectionImpl::EndByRemote() {
  // Leaves closed_, the signaling state and the sockets alone: the application still has to call
  // Close, and that runs the full Teardown.
  ASSERT_RUNNING_IN(strand_);
  dtlsEnded_ = true;
  sendTransport_->Stop();
  agent_.Close();
  // Delivered here because DriveDtls runs after Pump has already passed on its state changes;
  // otherwise "closed" would wait for the next event.
  DeliverStateChanges(CurrentHandler());
}

void PeerConnectionImpl::SendOn(ice::LocalSocketId id, const asio::ip::udp::endpoint& to,
                                std::span<const std::uint8_t> bytes) {
  Socket* socket = FindSocket(id);
  // The socket for an id may be gone, in which case the datagram is dropped.
  if (!socket) return;
  boost::system::error_code ignored;
  // Send errors count as packet loss, which UDP allows anyway; ICE and DTLS both retransmit.
  socket->socket->send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ignored);
}

// DTLS runs on the selected pair only; before there is one, nothing is sent.
void PeerConnectionImpl::SendDtls(std::span<const std::uint8_t> bytes) {
  if (selected_) SendOn(selected_->socket, selected_->remote, bytes);
}

// One timer serves all deadlines by waiting for the earliest. With the agent due in 50 ms, a DTLS
// resend in 1 s and the handshake limit in 30 s, it is set for 50 ms.
void PeerConnectionImpl::ArmTimer() {
  ASSERT_RUNNING_IN(strand_);
  std::optional<common::TimePoint> next = agent_.NextDeadline();
  const auto consider = [&next](std::optional<common::TimePoint> deadline) {
    if (deadline && (!next || *deadline < *next)) next = deadline;
  };
  if (dtls_) consider(dtls_->NextTimeout());
  if (!dtlsEnded_) consider(dtlsDeadline_);
  {
    common::MutexLock chainLock(chainMu_);
    if (chain_) consider(chain_->NextDeadline());
  }
  if (!next) {
    timer_.cancel();
    return;
  }
  // Setting a new expiry cancels the wait still pending, whose callback then receives an error and
  // does nothing, so re-arming on each Pump does not pile up timer runs.
  timer_.expires_at(common::CoalescedDeadline(*next, common::Clock::now()));
  timer_.async_wait(common::BindWeak(weak_from_this(),
                                     [](PeerConnectionImpl& self, const boost::system::error_code& error) {
                                       if (!error && !self.tornDown_) self.OnTimer();
                                     }));
}

void PeerConnectionImpl::OnTimer() {
  ASSERT_RUNNING_IN(strand_);
  const common::TimePoint now = common::Clock::now();
  agent_.HandleTimeout(now);
  if (dtls_) {
    // The timer fires for whichever deadline came first, so DTLS and the chain are each checked
    // and run only if their own is due.
    const auto deadline = dtls_->NextTimeout();
    if (deadline && *deadline <= now) dtls_->HandleTimeout(now);
  }
  {
    common::MutexLock chainLock(chainMu_);
    const auto deadline = chain_ ? chain_->NextDeadline() : std::nullopt;
    if (deadline && *deadline <= now)
      chain_->OnTimer(now, std::chrono::system_clock::now(), reportingOutput_);
  }
  Pump();
}

// Receives handler and gatherer as arguments because Close has already emptied the members. The
// order below counts: the farewell needs the selected path and its socket, so both are dropped
// only afterwards.
void PeerConnectionImpl::Teardown(const HandlerHolder& handler, const std::shared_ptr<Gatherer>& gatherer) {
  ASSERT_RUNNING_IN(strand_);
  if (tornDown_) return;
  if (dtls_) {
    dtls_->Close();  // close_notify, RFC 5246 section 7.2.1
    while (auto datagram = dtls_->PollDatagram()) SendDtls(*datagram);
  }
  // From here on, callbacks already queued on the strand see the flag and return without touching
  // what is being taken apart.
  tornDown_ = true;
  agent_.Close();
  DeliverStateChanges(handler);  // "closed", if ICE had started; the handler is dropped after it
  timer_.cancel();
  // A result that was posted before the cancel still reaches OnResolved, which finds no entry and
  // stops at tornDown_.
  for (auto& pending : lookups_) pending.lookup->Cancel();
  lookups_.clear();
  if (gatherer) gatherer->Close();
  // Cancel rather than close: a media thread may still hold a socket through its send path, and
  // the descriptor closes with the last reference.
  for (const auto& socket : sockets_) {
    boost::system::error_code ignored;
    socket->socket->cancel(ignored);
  }
  sockets_.clear();
  selected_.reset();
  earlyDtls_.clear();
  receiveContext_.reset();
  dtls_.reset();
  {
    // The lock is needed even on the strand, because BindSendersLocked uses the chain from API
    // threads.
    common::MutexLock chainLock(chainMu_);
    chain_.reset();
  }
  // Released last, so whoever waits for it finds the close_notify handed to the socket and the
  // reads cancelled.
  teardownSignal_->Release();
}

// The raw pointer is meant for immediate use on the strand; it dangles once Teardown clears the
// list, unless something else still holds the socket.
PeerConnectionImpl::Socket* PeerConnectionImpl::FindSocket(ice::LocalSocketId id) {
  const auto found = std::ranges::find_if(sockets_, [id](const auto& socket) { return socket->id == id; });
  return found == sockets_.end() ? nullptr : found->get();
}

}  // namespace rtc::pc
