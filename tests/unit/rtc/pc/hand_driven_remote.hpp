#pragma once

// The remote end of a connection on one loopback socket: an ICE agent (controlled towards an
// offering connection, controlling towards an answering one) and a DTLS client, driven by hand so
// a test decides what the remote does and when.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "rtc/dtls/certificate.hpp"
#include "rtc/dtls/fingerprint.hpp"
#include "rtc/dtls/transport.hpp"
#include "rtc/ice/agent.hpp"
#include "rtc/ice/agent_endpoint.hpp"
#include "rtc/mux/datagram_class.hpp"
#include "rtc/sdp/remote_description.hpp"
#include "rtc/srtp/context.hpp"
#include "rtc/srtp/keying_material.hpp"
#include "rtc/srtp/profile.hpp"

namespace rtc::pc::testing {

inline constexpr ice::LocalSocketId kRemoteSocket = 1;
inline constexpr std::string_view kRemoteUfrag = "remoteufrag";  // what AnswerTo writes
inline constexpr std::string_view kRemotePassword = "remotepasswordremotepassword";

// A DTLS client (or server) with its own certificate that never retransmits before the hang guard
// ends.
inline std::unique_ptr<dtls::Transport> Client(const sdp::RemoteDescription& offer,
                                               std::shared_ptr<const dtls::Certificate> certificate,
                                               dtls::Role role = dtls::Role::kClient) {
  dtls::TransportOptions options;
  options.initialRetransmitTimeout = dtls::kMaxRetransmitTimeout;
  const sdp::Fingerprint& fingerprint = offer.fingerprints.front();
  auto client = dtls::Transport::Create(role, std::move(certificate), fingerprint.algorithm,
                                        dtls::FormatFingerprint(fingerprint.digest), options);
  EXPECT_TRUE(client) << client.error().Text();
  return client ? std::move(*client) : nullptr;
}

inline std::optional<boost::asio::ip::udp::endpoint> FirstUdpCandidate(const sdp::RemoteDescription& offer) {
  for (const auto& line : offer.candidates) {
    auto candidate = ice::ParseCandidate(line);
    if (candidate && candidate->transport == "udp")
      return ice::ParseEndpoint(candidate->address, candidate->port);
  }
  return std::nullopt;
}

inline ice::Candidate HostCandidate(const boost::asio::ip::udp::endpoint& at) {
  ice::Candidate candidate;
  candidate.address = at.address().to_string();
  candidate.port = at.port();
  candidate.foundation = ice::ComputeFoundation(ice::CandidateType::kHost, candidate.address, "udp", "");
  candidate.priority = ice::CandidatePriority(ice::CandidateType::kHost, 65535, 1);
  return candidate;
}

class HandDrivenRemote {
 public:
  enum class Dtls { kOnSelection, kNever };

  // The answerer of an offering connection.
  explicit HandDrivenRemote(const sdp::RemoteDescription& offer, Dtls dtls = Dtls::kOnSelection)
      : HandDrivenRemote(ice::Role::kControlled, dtls) {
    Learn(offer);
  }
  // The offerer of an answering connection, which Learn then tells the answer; as the DTLS server
  // it waits for the connection's ClientHello from the start.
  static std::unique_ptr<HandDrivenRemote> Offerer(dtls::Role dtlsRole) {
    auto remote =
        std::unique_ptr<HandDrivenRemote>(new HandDrivenRemote(ice::Role::kControlling, Dtls::kOnSelection));
    remote->dtlsRole_ = dtlsRole;
    return remote;
  }

  // The connection's credentials, fingerprint and candidates, from its offer or answer.
  void Learn(const sdp::RemoteDescription& description) {
    client_ = Client(description, certificate_, dtlsRole_);
    firstRemote_ = FirstUdpCandidate(description);
    if (dtlsRole_ == dtls::Role::kServer) StartDtls();
    EXPECT_TRUE(agent_.SetRemoteCredentials(description.ice_ufrag, description.ice_pwd));
    for (const auto& line : description.candidates) {
      auto candidate = ice::ParseCandidate(line);
      if (!candidate || candidate->transport != "udp") continue;
      EXPECT_TRUE(agent_.AddRemoteCandidate(*candidate, common::Clock::now()));
    }
    EXPECT_TRUE(firstRemote_);
  }

  const std::shared_ptr<const dtls::Certificate>& Certificate() const { return certificate_; }
  // Its one host candidate as an SDP attribute value: "candidate:...".
  std::string CandidateLine() const { return ice::FormatCandidate(HostCandidate(socket_.local_endpoint())); }

  void StartDtls() {
    client_->Start(common::Clock::now());
    dtlsStarted_ = true;
    Flush();
  }
  // A second datagram after the first flight, as when a large ClientHello spans several: here a
  // handshake record whose length runs past the datagram, which DTLS drops.
  void SendTruncatedRecord() {
    const std::array<std::uint8_t, 16> record{22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 9, 0x01, 0x00, 0x01, 0, 0};
    Send(*firstRemote_, record);
  }
  void StartIce() {
    EXPECT_TRUE(agent_.Start(common::Clock::now()));
    Flush();
  }

  // Handles what arrived and what fell due; the DTLS client's timer is never served. Unless told
  // otherwise, DTLS starts once ICE has selected a pair here (if it has not started early).
  void Step() {
    std::array<std::uint8_t, 2048> buffer{};
    boost::asio::ip::udp::endpoint from;
    boost::system::error_code error;
    const std::size_t size = socket_.receive_from(boost::asio::buffer(buffer), from, 0, error);
    const auto now = common::Clock::now();
    if (!error) {
      const std::span<const std::uint8_t> datagram(buffer.data(), size);
      const mux::DatagramClass kind = mux::ClassifyDatagram(datagram);
      if (kind == mux::DatagramClass::kStun) agent_.HandleStun(kRemoteSocket, from, datagram, now);
      if (kind == mux::DatagramClass::kDtls) client_->HandleDatagram(datagram, now);
      if (kind == mux::DatagramClass::kRtp) Unprotect(std::span(buffer).first(size));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (auto deadline = agent_.NextDeadline(); deadline && *deadline <= now) agent_.HandleTimeout(now);
    Flush();
    if (dtls_ == Dtls::kOnSelection && !dtlsStarted_ && agent_.Selected()) StartDtls();
  }

  bool DtlsConnected() const { return client_->GetState() == dtls::State::kConnected; }
  // Its ICE role now: a role conflict (RFC 8445 section 7.3.1.1) may have switched it.
  ice::Role IceRole() const { return agent_.CurrentRole(); }
  // Where the connection receives on the selected pair.
  std::optional<boost::asio::ip::udp::endpoint> SelectedRemote() const {
    const auto selected = agent_.Selected();
    if (!selected) return std::nullopt;
    return selected->remote;
  }

  // Protects one compound RTCP packet with the keys of the finished handshake and sends it on the
  // selected pair.
  common::Status SendRtcp(std::span<const std::uint8_t> compound) {
    if (auto keyed = Key(); !keyed) return keyed;
    std::vector<std::uint8_t> packet(compound.size() + srtp::Context::kMaxTrailer);
    std::ranges::copy(compound, packet.begin());
    auto length = rtcpContext_->ProtectRtcp(packet, compound.size());
    if (!length) return common::Fail(length.error());
    Send(agent_.Selected()->remote, std::span(packet).first(*length));
    return {};
  }

  struct ReceivedRtp {
    std::uint8_t payloadType = 0;
    std::uint32_t ssrc = 0;
  };
  // The SRTP packets that arrived and decrypted, in order.
  const std::vector<ReceivedRtp>& Received() const { return received_; }

 private:
  // Both directions' SRTP contexts, from the keys of the finished handshake.
  common::Status Key() {
    if (rtcpContext_) return {};
    const auto& material = client_->KeyMaterial();
    if (!material) return common::Fail("no keying material");
    const auto profile = srtp::ProfileFromId(material->profile);
    if (!profile) return common::Fail("unknown SRTP profile");
    auto keys = srtp::SplitExportedKeyingMaterial(*profile, material->exported, material->isClient);
    if (!keys) return common::Fail(keys.error());
    auto outbound = srtp::Context::Create(*profile, keys->first);
    if (!outbound) return common::Fail(outbound.error());
    auto inbound = srtp::Context::Create(*profile, keys->second);
    if (!inbound) return common::Fail(inbound.error());
    rtcpContext_ = std::move(*outbound);
    inboundContext_ = std::move(*inbound);
    return {};
  }
  void Unprotect(std::span<std::uint8_t> datagram) {
    if (!DtlsConnected() || !Key()) return;
    auto length = inboundContext_->UnprotectRtp(datagram, datagram.size());
    if (!length || *length < 12) return;
    received_.push_back({static_cast<std::uint8_t>(datagram[1] & 0x7f),
                         static_cast<std::uint32_t>(datagram[8] << 24 | datagram[9] << 16 |
                                                    datagram[10] << 8 | datagram[11])});
  }
  HandDrivenRemote(ice::Role role, Dtls dtls)
      : socket_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        agent_(role, std::string(kRemoteUfrag), std::string(kRemotePassword), 1),
        dtls_(dtls) {
    socket_.non_blocking(true);
    EXPECT_TRUE(agent_.AddLocalCandidate(kRemoteSocket, HostCandidate(socket_.local_endpoint())));
  }

  void Flush() {
    while (auto transmit = agent_.PollTransmit()) Send(transmit->destination, transmit->bytes);
    const auto selected = agent_.Selected();
    while (auto datagram = client_->PollDatagram())
      Send(selected ? selected->remote : *firstRemote_, *datagram);
  }
  void Send(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes) {
    boost::system::error_code ignored;
    socket_.send_to(boost::asio::buffer(bytes.data(), bytes.size()), to, 0, ignored);
  }

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  ice::Agent agent_;
  std::shared_ptr<const dtls::Certificate> certificate_ = *dtls::Certificate::Generate();
  dtls::Role dtlsRole_ = dtls::Role::kClient;
  std::unique_ptr<dtls::Transport> client_;
  std::optional<boost::asio::ip::udp::endpoint> firstRemote_;
  Dtls dtls_;
  bool dtlsStarted_ = false;
  std::unique_ptr<srtp::Context> rtcpContext_;
  std::unique_ptr<srtp::Context> inboundContext_;
  std::vector<ReceivedRtp> received_;
};

}  // namespace rtc::pc::testing
