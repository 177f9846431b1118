#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "rtc/dtls/certificate.hpp"
#include "rtc/dtls/transport.hpp"
#include "rtc/ice/agent.hpp"
#include "rtc/rtp/rtp_packet.hpp"
#include "rtc/sdp/answer.hpp"
#include "rtc/srtp/context.hpp"
#include "rtc/viewer/receive_counters.hpp"

namespace rtc::viewer {

struct ViewerOptions {
  // Shared by many viewers in load tests; a fresh one is generated when null.
  std::shared_ptr<const dtls::Certificate> certificate;
  ice::AgentTiming iceTiming;
  // The codecs the answer accepts; the defaults match what a browser viewer answers.
  std::vector<sdp::AcceptedCodec> codecs = DefaultCodecs();

  static std::vector<sdp::AcceptedCodec> DefaultCodecs();
};

struct ViewerStats {
  ice::IceConnectionState iceState = ice::IceConnectionState::kNew;
  dtls::State dtlsState = dtls::State::kNew;
  std::vector<StreamCounters> streams;    // RTP that decrypted, per SSRC
  std::uint64_t untrackedPackets = 0;     // decrypted RTP of SSRCs beyond the counter table
  std::uint64_t rtcpPackets = 0;          // SRTCP that decrypted
  std::uint64_t decryptFailures = 0;      // SRTP or SRTCP that failed authentication or replay checks
  std::uint64_t rtcpDecryptFailures = 0;  // the SRTCP share of decryptFailures
  std::string lastDecryptError;           // the most recent failure's reason
  std::uint64_t unknownDatagrams = 0;     // neither STUN, DTLS, RTP nor RTCP, or before the keys exist
  std::uint16_t srtpProfile = 0;          // RFC 5764 id of the negotiated profile, 0 before DTLS connects
  std::optional<common::TimePoint> answeredAt;
  std::optional<common::TimePoint> connectedAt;  // ICE selected a pair
  std::optional<common::TimePoint> dtlsConnectedAt;
  std::optional<common::TimePoint> firstPacketAt;  // first RTP that decrypted
  std::string failure;                             // why the viewer gave up, empty while it has not
};

// The answering side of a WebRTC connection, as a receive-only viewer: one UDP socket on one local
// address, ICE as the controlled agent, DTLS as the client (the answer says a=setup:active) and
// SRTP/SRTCP receive, with counters of what arrived. It can also send SRTCP back (e.g. a NACK).
//
// All transport work runs on a strand of the io_context, so any number of viewers share a few
// threads; the public methods may be called from any thread. Pending socket and timer handlers
// hold the viewer, so it lives until Close() (or until the io_context stops).
class Viewer : public std::enable_shared_from_this<Viewer> {
 public:
  static common::Result<std::shared_ptr<Viewer>> Create(boost::asio::io_context& io,
                                                        const boost::asio::ip::address& localAddress,
                                                        ViewerOptions options = {});
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Reads the offer's ICE credentials, candidates and fingerprint, writes a recvonly answer with
  // this viewer's host candidate, and starts ICE (controlled) and DTLS (client). Only once.
  common::Result<std::string> AnswerOffer(const std::string& offerSdp);
  // A trickled remote candidate ("candidate:..." with or without the "a=" prefix).
  common::Status AddRemoteCandidate(const std::string& candidate);
  // Protects one compound RTCP packet and sends it on the selected path. Fails until DTLS has
  // produced the keys.
  common::Status SendRtcp(std::span<const std::uint8_t> compoundPacket);

  ViewerStats Stats() const;
  boost::asio::ip::udp::endpoint LocalEndpoint() const { return localEndpoint_; }

  // Sends close_notify when connected and releases the socket; the viewer then stays silent.
  void Close();

 private:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  static constexpr ice::LocalSocketId kSocketId = 1;
  // Room for the largest UDP payload on a 1500-byte path and the SRTP trailer.
  static constexpr std::size_t kReceiveBufferSize = 2048;

  Viewer(boost::asio::io_context& io, boost::asio::ip::udp::socket socket, ViewerOptions options);

  // Strand only.
  void Start(const ice::Candidate& local, std::string remoteUfrag, std::string remotePassword,
             const std::vector<ice::Candidate>& remoteCandidates, std::unique_ptr<dtls::Transport> dtls);
  void Receive();
  void DrainQueued();
  void HandleDatagram(std::size_t size, common::TimePoint now);
  void HandleRtp(std::size_t size, common::TimePoint now);
  void HandleRtcp(std::size_t size);
  void DrainStateChanges(common::TimePoint now);
  void Pump(common::TimePoint now);
  void StartSrtp(common::TimePoint now);
  void Fail(const common::Error& error);
  void SendTo(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes);
  void ArmTimer();
  void CloseOnStrand();

  Strand strand_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint localEndpoint_;
  boost::asio::steady_timer timer_;
  const ViewerOptions options_;
  const std::string localUfrag_;
  const std::string localPassword_;

  // Strand only.
  ice::Agent agent_;
  std::unique_ptr<dtls::Transport> dtls_;
  bool dtlsStarted_ = false;
  bool closed_ = false;
  std::unique_ptr<srtp::Context> receiveContext_;
  std::optional<boost::asio::ip::udp::endpoint> dtlsPeer_;  // where DTLS came from before ICE selected
  std::optional<common::TimePoint> armedAt_;
  rtp::RtpPacket packet_;
  std::array<std::uint8_t, kReceiveBufferSize> buffer_{};
  boost::asio::ip::udp::endpoint from_;

  mutable std::mutex mu_;  // guards the fields below, which other threads read or set
  bool answered_ = false;
  ViewerStats stats_;
  ReceiveCounters counters_;
  std::unique_ptr<srtp::Context> sendContext_;  // SRTCP towards the remote
  std::optional<ice::SelectedPath> selected_;
};

}  // namespace rtc::viewer
