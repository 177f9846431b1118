#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bind_weak.hpp"
#include "common/mutex.hpp"
#include "common/token_bucket.hpp"
#include "rtc/dtls/certificate.hpp"
#include "rtc/dtls/transport.hpp"
#include "rtc/ice/agent.hpp"
#include "rtc/media/interceptor_chain.hpp"
#include "rtc/pc/gatherer.hpp"
#include "rtc/pc/in_flight_limit.hpp"
#include "rtc/pc/latch.hpp"
#include "rtc/pc/local_answer.hpp"
#include "rtc/pc/local_offer.hpp"
#include "rtc/pc/mdns_resolver.hpp"
#include "rtc/pc/peer_connection.hpp"
#include "rtc/pc/reporting_output.hpp"
#include "rtc/pc/secure_rtp_transport.hpp"
#include "rtc/sdp/remote_description.hpp"
#include "rtc/srtp/context.hpp"

namespace rtc::pc {

// Everything a connection is built from; Stack::NewPeerConnection fills it.
struct PeerConnectionParts {
  Configuration configuration;
  std::vector<ice::IceUrl> iceServers;
  std::vector<boost::asio::ip::address> hostAddresses;
  media::CodecRegistry codecs;
  media::InterceptorChain chain{std::vector<std::unique_ptr<media::Interceptor>>{}};
  std::shared_ptr<const dtls::Certificate> certificate;
  // Shared by every connection of the event loop.
  std::shared_ptr<OwnAddresses> ownAddresses;
  std::shared_ptr<InFlightLimit> mdnsLookups;
  std::shared_ptr<common::SharedTokenBucket> unauthenticatedStunReplies;
};

// The peer connection. API calls take `mu_` briefly and post transport work to `strand_`, which
// owns the ICE agent, the DTLS transport, the receive side of SRTP, the sockets and the timer.
// ICE state changes go out on `notifyStrand_`, one handler call at a time, in order. Media threads
// write through SecureRtpTransport and never touch either strand.
//
// Lock order: mu_, then chainMu_, then the locks inside senders, tracks and the send transport.
// statsMu_ and the report tracker's lock are leaves: nothing is taken while either is held.
class PeerConnectionImpl final : public PeerConnection,
                                 public std::enable_shared_from_this<PeerConnectionImpl> {
 public:
  PeerConnectionImpl(boost::asio::io_context& io, PeerConnectionParts parts);
  ~PeerConnectionImpl() override;

  common::Result<std::shared_ptr<media::RtpSender>> AddTrack(
      std::shared_ptr<media::LocalRtpTrack> track) override;
  std::vector<std::shared_ptr<media::RtpSender>> GetSenders() const override;
  void OnIceConnectionStateChange(std::function<void(IceConnectionState)> handler) override;
  IceConnectionState GetIceConnectionState() const override;
  SignalingState GetSignalingState() const override;
  common::Result<SessionDescription> CreateOffer() override;
  common::Result<SessionDescription> CreateAnswer() override;
  common::Status SetLocalDescription(SessionDescription description) override;
  std::shared_ptr<const GatheringCompleteSignal> GatheringComplete() override;
  std::optional<SessionDescription> LocalDescription() const override;
  common::Status GatheringResult() const override;
  common::Status SetRemoteDescription(SessionDescription description) override;
  common::Status AddIceCandidate(IceCandidateInit candidate) override;
  common::Status WriteRtcp(std::span<const std::uint8_t> compoundPacket) override;
  ConnectionStats GetStats() override;
  common::Status Close() override;
  std::shared_ptr<const TeardownCompleteSignal> TeardownComplete() override;

 private:
  using Handler = std::function<void(IceConnectionState)>;
  using HandlerHolder = std::shared_ptr<const Handler>;
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  // One gathered socket with its receive buffer.
  struct Socket {
    ice::LocalSocketId id = 0;
    std::shared_ptr<boost::asio::ip::udp::socket> socket;
    std::array<std::uint8_t, 2048> buffer{};
    boost::asio::ip::udp::endpoint from;
  };

  // A DTLS datagram that arrived before ICE selected a pair.
  struct EarlyDtls {
    ice::LocalSocketId socket = 0;
    boost::asio::ip::udp::endpoint from;
    std::vector<std::uint8_t> bytes;
  };

  // What the strand needs to start the transports once the answer is applied.
  struct TransportStart {
    std::string remoteUfrag;
    std::string remotePwd;
    std::vector<std::string> remoteCandidates;
    std::unique_ptr<dtls::Transport> dtls;
    ice::Role iceRole = ice::Role::kControlling;  // the offerer controls (RFC 8445 section 6.1.1)
  };
  // A sender and the stream it is bound to.
  struct SenderStream {
    const Transceiver* transceiver = nullptr;
    media::StreamInfo stream;
  };

  std::vector<std::string> GatheredCandidateLinesLocked() const REQUIRES(mu_);
  std::vector<std::string> GatheredRtpCandidateLinesLocked() const REQUIRES(mu_);
  std::vector<ice::Candidate> GatheredCandidatesLocked() const REQUIRES(mu_);
  bool GatheringCompleteLocked() const REQUIRES(mu_);
  common::Result<TransportStart> ApplyAnswerLocked(const sdp::SessionDescription& parsed) REQUIRES(mu_);
  common::Status ApplyRemoteOfferLocked(sdp::SessionDescription parsed) REQUIRES(mu_);
  common::Status ApplyLocalAnswerLocked(const SessionDescription& description) REQUIRES(mu_);
  common::Status ApplyLocalOfferLocked(const SessionDescription& description) REQUIRES(mu_);
  common::Result<std::string> AnswerTextLocked(sdp::AnswerParams params) const REQUIRES(mu_);
  common::Result<media::StreamInfo> NegotiateLocked(const sdp::RemoteDescription& remote,
                                                    const Transceiver& transceiver) REQUIRES(mu_);
  void BindSendersLocked(const std::vector<SenderStream>& streams) REQUIRES(mu_);
  common::Result<std::unique_ptr<dtls::Transport>> MakeDtls(const std::vector<sdp::Fingerprint>& fingerprints,
                                                            dtls::Role role) const;
  void StartGatheringLocked() REQUIRES(mu_);

  // A callback for other threads: each call posts fn(*this, args...) to the strand, holding the
  // connection only while that runs.
  template <typename Fn>
  auto PostingToStrand(Fn fn) {
    return [strand = strand_, weak = weak_from_this(), fn = std::move(fn)](auto... args) {
      boost::asio::post(strand,
                        common::BindWeak(weak, [fn, ... args = std::move(args)](PeerConnectionImpl& self) {
                          std::invoke(fn, self, args...);
                        }));
    };
  }

  // Strand only: each asserts it in debug and sanitizer builds.
  void OnGathered(const GatheredCandidate& gathered);
  void OnResolved(std::uint64_t key, ice::Candidate candidate,
                  common::Result<boost::asio::ip::address> address);
  void Receive(const std::shared_ptr<Socket>& socket);
  void OnReceived(const std::shared_ptr<Socket>& socket, const boost::system::error_code& error,
                  std::size_t size);
  void HandleDatagram(Socket& socket, std::size_t size);
  void StartTransports(TransportStart start);
  void AddRemoteCandidate(ice::Candidate candidate);
  void ResolveAndAdd(ice::Candidate candidate);
  void Pump();
  void DeliverStateChanges(const HandlerHolder& handler);
  void UpdateSelectedPath();
  void KeepEarlyDtls(const Socket& socket, std::span<const std::uint8_t> datagram);
  void ReplayEarlyDtls(common::TimePoint now);
  void DriveDtls(common::TimePoint now);
  common::Status StartSrtp();
  void EndByRemote();
  void SendOn(ice::LocalSocketId socket, const boost::asio::ip::udp::endpoint& to,
              std::span<const std::uint8_t> bytes);
  void SendDtls(std::span<const std::uint8_t> bytes);
  void ArmTimer();
  void OnTimer();
  void Teardown(const HandlerHolder& handler, const std::shared_ptr<Gatherer>& gatherer);
  Socket* FindSocket(ice::LocalSocketId id);
  HandlerHolder CurrentHandler() const EXCLUDES(mu_);

  boost::asio::io_context& io_;
  Strand strand_;
  Strand notifyStrand_;
  const TransportTiming timing_;
  const std::vector<ice::IceUrl> iceServers_;
  const std::vector<boost::asio::ip::address> hostAddresses_;
  const media::CodecRegistry codecs_;
  const std::shared_ptr<const dtls::Certificate> certificate_;
  const std::shared_ptr<OwnAddresses> ownAddresses_;
  const std::shared_ptr<InFlightLimit> mdnsLookups_;
  const std::shared_ptr<common::SharedTokenBucket> unauthenticatedStunReplies_;
  const OfferIdentity identity_;
  const std::shared_ptr<Latch> gatheringSignal_ = std::make_shared<Latch>();
  const std::shared_ptr<Latch> teardownSignal_ = std::make_shared<Latch>();  // released by Teardown
  const std::shared_ptr<SecureRtpTransport> sendTransport_ = std::make_shared<SecureRtpTransport>();
  std::atomic<IceConnectionState> iceState_{IceConnectionState::kNew};
  std::atomic<std::uint64_t> rtcpPacketsDropped_{0};
  media::ReceiverReportTracker reports_;
  ReportingOutput reportingOutput_{*sendTransport_, reports_};

  // What GetStats reads of the strand's state, and its bitrate sample.
  struct BitrateSample {
    common::TimePoint at{};
    std::uint64_t bytes = 0;
  };
  mutable common::Mutex statsMu_;
  std::optional<std::pair<ice::Candidate, ice::Candidate>> selectedCandidates_ GUARDED_BY(statsMu_);
  std::string srtpProfile_ GUARDED_BY(statsMu_);
  std::optional<BitrateSample> bitrateSample_ GUARDED_BY(statsMu_);
  double sendBitrate_ GUARDED_BY(statsMu_) = 0;

  common::Mutex chainMu_;  // the chain runs on the strand and, once, in SetRemoteDescription
  std::optional<media::InterceptorChain> chain_ GUARDED_BY(chainMu_);

  mutable common::Mutex mu_;  // guards the API state below
  bool closed_ GUARDED_BY(mu_) = false;
  SignalingState signaling_ GUARDED_BY(mu_) = SignalingState::kStable;
  std::vector<Transceiver> transceivers_ GUARDED_BY(mu_);
  HandlerHolder handler_ GUARDED_BY(mu_);
  std::optional<sdp::OfferParams> lastOffer_ GUARDED_BY(mu_);
  std::string lastOfferText_ GUARDED_BY(mu_);
  std::optional<sdp::OfferParams> localOffer_ GUARDED_BY(mu_);
  bool remoteApplied_ GUARDED_BY(mu_) = false;
  // The answering side: the remote offer, the answer CreateAnswer wrote last, the one applied.
  std::optional<RemoteOffer> remoteOffer_ GUARDED_BY(mu_);
  std::optional<sdp::AnswerParams> lastAnswer_ GUARDED_BY(mu_);
  std::string lastAnswerText_ GUARDED_BY(mu_);
  std::optional<sdp::AnswerParams> localAnswer_ GUARDED_BY(mu_);
  std::shared_ptr<Gatherer> gatherer_ GUARDED_BY(mu_);

  // Strand only.
  ice::Agent agent_;
  common::TokenBucket rtcpBudget_;
  // Set once ICE selected a pair, cleared when the handshake completes.
  std::optional<common::TimePoint> dtlsDeadline_;
  std::unique_ptr<dtls::Transport> dtls_;
  bool dtlsStarted_ = false;
  bool dtlsEnded_ = false;
  std::unique_ptr<srtp::Context> receiveContext_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::optional<ice::SelectedPath> selected_;
  // Until a pair is selected, the first few DTLS datagrams that arrived.
  std::vector<EarlyDtls> earlyDtls_;
  // Bounded like the agent's remote candidates, and across connections by mdnsLookups_; keyed so
  // each lookup can remove itself.
  struct PendingLookup {
    std::uint64_t key = 0;
    std::shared_ptr<MdnsLookup> lookup;
    InFlightLimit::Ticket ticket;
  };
  std::vector<PendingLookup> lookups_;
  std::uint64_t nextLookupId_ = 0;
  boost::asio::steady_timer timer_;
  bool tornDown_ = false;
};

}  // namespace rtc::pc
