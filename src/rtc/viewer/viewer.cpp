#include "rtc/viewer/viewer.hpp"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "common/random.hpp"
#include "rtc/dtls/fingerprint.hpp"
#include "rtc/ice/agent_endpoint.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/media/header_extension_uris.hpp"
#include "rtc/mux/datagram_class.hpp"
#include "rtc/pc/udp_open.hpp"
#include "rtc/rtp/rtp_packet.hpp"
#include "rtc/sdp/remote_description.hpp"
#include "rtc/sdp/session_description.hpp"
#include "rtc/srtp/keying_material.hpp"

namespace rtc::viewer {

namespace {

using boost::asio::ip::udp;

// RFC 8445 section 5.3: the ufrag carries at least 24 bits of randomness, the password at least
// 128 (4 and 22 characters of the 6-bit ICE alphabet).
constexpr std::size_t kUfragLength = 8;
constexpr std::size_t kPasswordLength = 24;
// Room for a burst of keyframe packets towards many viewers while the viewer's threads are busy.
constexpr int kSocketReceiveBuffer = 1 << 20;

// RFC 8842 section 5: an offer of "active" makes us the DTLS server; "actpass" (the usual
// offer) or "passive" makes us the client.
dtls::Role DtlsRoleFor(std::optional<sdp::SetupRole> offered) {
  return offered == sdp::SetupRole::kActive ? dtls::Role::kServer : dtls::Role::kClient;
}

ice::Candidate HostCandidate(const udp::endpoint& local) {
  ice::Candidate candidate;
  const std::string address = local.address().to_string();
  candidate.foundation = ice::ComputeFoundation(ice::CandidateType::kHost, address, "udp", "");
  candidate.priority =
      ice::CandidatePriority(ice::CandidateType::kHost, ice::LocalPreference(local.address().is_v6(), 0), 1);
  candidate.address = address;
  candidate.port = local.port();
  return candidate;
}

// The offered candidates the agent can use: IP literals over UDP or TCP (the agent skips TCP).
std::vector<ice::Candidate> UsableCandidates(const std::vector<std::string>& lines) {
  std::vector<ice::Candidate> out;
  for (const auto& line : lines) {
    auto candidate = ice::ParseCandidate(line);
    if (!candidate || ice::UsabilityOf(*candidate) != ice::CandidateUsability::kUsable) continue;
    if (!ice::ParseEndpoint(candidate->address, candidate->port)) continue;  // ".local" names
    out.push_back(std::move(*candidate));
  }
  return out;
}

common::Result<std::unique_ptr<dtls::Transport>> MakeDtls(
    const sdp::RemoteDescription& offer, dtls::Role role,
    std::shared_ptr<const dtls::Certificate> certificate) {
  for (const auto& fingerprint : offer.fingerprints) {
    if (fingerprint.algorithm != "sha-256" && fingerprint.algorithm != "sha-384" &&
        fingerprint.algorithm != "sha-512") {
      continue;
    }
    return dtls::Transport::Create(role, std::move(certificate), fingerprint.algorithm,
                                   dtls::FormatFingerprint(fingerprint.digest));
  }
  return common::Fail("the offer has no sha-256, sha-384 or sha-512 fingerprint");
}

// The length, the first 8 and the last 8 bytes of a datagram that failed, for the failure report.
std::string DescribeDatagram(std::span<const std::uint8_t> datagram) {
  std::string out = " (" + std::to_string(datagram.size()) + " bytes:";
  constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      out += ' ';
      out += kHex[datagram[i] >> 4];
      out += kHex[datagram[i] & 0xf];
    }
  };
  constexpr std::size_t kShown = 8;
  hex(0, std::min(kShown, datagram.size()));
  if (datagram.size() > 2 * kShown) {
    out += " ..";
    hex(datagram.size() - kShown, datagram.size());
  }
  return out + ")";
}

}  // namespace

std::vector<sdp::AcceptedCodec> ViewerOptions::DefaultCodecs() {
  const std::vector<std::string> extensions{std::string(media::kTransportWideCcUri)};
  // Like a browser, a viewer takes the playout delay the service sends with its video.
  std::vector<std::string> videoExtensions = extensions;
  videoExtensions.emplace_back(media::kPlayoutDelayUri);
  return {
      {"video", "VP8", 90000, 0, {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}, videoExtensions, {}},
      {"audio", "opus", 48000, 2, {{"transport-cc", ""}}, extensions, {}},
  };
}

common::Result<std::shared_ptr<Viewer>> Viewer::Create(boost::asio::io_context& io,
                                                       const boost::asio::ip::address& localAddress,
                                                       ViewerOptions options) {
  if (!options.certificate) {
    auto certificate = dtls::Certificate::Generate();
    if (!certificate) return common::FailWrapped("viewer certificate", certificate.error());
    options.certificate = *certificate;
  }
  udp::socket socket(io);
  boost::system::error_code error;
  pc::OpenUdpSocket(socket, localAddress.is_v6() ? udp::v6() : udp::v4(), error);
  if (!error) socket.bind(udp::endpoint(localAddress, 0), error);
  if (error) return common::Fail("viewer socket on " + localAddress.to_string() + ": " + error.message());
  boost::system::error_code ignored;
  socket.set_option(udp::socket::receive_buffer_size(kSocketReceiveBuffer), ignored);
  socket.non_blocking(true, error);
  if (error) return common::Fail("viewer socket: non-blocking: " + error.message());
  return std::shared_ptr<Viewer>(new Viewer(io, std::move(socket), std::move(options)));
}

Viewer::Viewer(boost::asio::io_context& io, udp::socket socket, ViewerOptions options)
    : strand_(boost::asio::make_strand(io)),
      socket_(std::move(socket)),
      localEndpoint_(socket_.local_endpoint()),
      timer_(io),
      options_(std::move(options)),
      localUfrag_(common::RandomIceChars(kUfragLength)),
      localPassword_(common::RandomIceChars(kPasswordLength)),
      agent_(ice::Role::kControlled, localUfrag_, localPassword_, common::RandomU64(), options_.iceTiming) {}

Viewer::~Viewer() = default;

common::Result<std::string> Viewer::AnswerOffer(const std::string& offerSdp) {
  {
    std::lock_guard lock(mu_);
    if (answered_) return common::Fail("the viewer has already answered an offer");
  }
  auto parsed = sdp::Parse(offerSdp);
  if (!parsed) return common::FailWrapped("parse offer", parsed.error());
  auto offer = sdp::ReadAnswer(*parsed);
  if (!offer) return common::FailWrapped("read offer", offer.error());
  const dtls::Role role = DtlsRoleFor(offer->setup);
  auto transport = MakeDtls(*offer, role, options_.certificate);
  if (!transport) return common::FailWrapped("dtls", transport.error());

  const ice::Candidate local = HostCandidate(localEndpoint_);
  sdp::AnswerParams params;
  params.session_id = common::RandomU64() >> 1;  // below 2^63
  params.session_version = 1;
  params.fingerprint_algorithm = std::string(dtls::Certificate::kFingerprintAlgorithm);
  params.fingerprint = options_.certificate->Fingerprint();
  params.ice_ufrag = localUfrag_;
  params.ice_pwd = localPassword_;
  params.setup = role == dtls::Role::kClient ? sdp::SetupRole::kActive : sdp::SetupRole::kPassive;
  params.codecs = options_.codecs;
  params.candidates = {ice::FormatCandidate(local)};
  params.gathering_complete = true;
  auto answer = sdp::WriteAnswer(*parsed, params);
  if (!answer) return common::FailWrapped("write answer", answer.error());

  {
    std::lock_guard lock(mu_);
    if (answered_) return common::Fail("the viewer has already answered an offer");
    answered_ = true;
    stats_.answeredAt = common::Clock::now();
  }
  boost::asio::post(strand_,
                    [self = shared_from_this(), local, ufrag = offer->ice_ufrag, pwd = offer->ice_pwd,
                     remotes = UsableCandidates(offer->candidates), dtls = std::move(*transport)]() mutable {
                      self->Start(local, std::move(ufrag), std::move(pwd), remotes, std::move(dtls));
                    });
  return answer;
}

void Viewer::Start(const ice::Candidate& local, std::string remoteUfrag, std::string remotePassword,
                   const std::vector<ice::Candidate>& remoteCandidates,
                   std::unique_ptr<dtls::Transport> dtls) {
  if (closed_) return;
  const auto now = common::Clock::now();
  dtls_ = std::move(dtls);
  if (auto added = agent_.AddLocalCandidate(kSocketId, local); !added) return Fail(added.error());
  if (auto set = agent_.SetRemoteCredentials(std::move(remoteUfrag), std::move(remotePassword)); !set) {
    return Fail(set.error());
  }
  for (const auto& candidate : remoteCandidates) {
    // Beyond the agent's bound the rest are dropped; one usable pair is enough for a viewer.
    (void)agent_.AddRemoteCandidate(candidate, now);
  }
  if (auto started = agent_.Start(now); !started) return Fail(started.error());
  Receive();
  Pump(now);
}

common::Status Viewer::AddRemoteCandidate(const std::string& text) {
  std::string_view line = text;
  if (line.starts_with("a=")) line.remove_prefix(2);
  auto candidate = ice::ParseCandidate(line);
  if (!candidate) return common::FailWrapped("remote candidate", candidate.error());
  if (ice::UsabilityOf(*candidate) != ice::CandidateUsability::kUsable ||
      !ice::ParseEndpoint(candidate->address, candidate->port)) {
    return {};  // unusable candidates are dropped, as a browser does
  }
  boost::asio::post(strand_, [self = shared_from_this(), c = std::move(*candidate)] {
    if (self->closed_) return;
    const auto now = common::Clock::now();
    (void)self->agent_.AddRemoteCandidate(c, now);
    self->Pump(now);
  });
  return {};
}

common::Status Viewer::SendRtcp(std::span<const std::uint8_t> compoundPacket) {
  std::vector<std::uint8_t> packet(compoundPacket.size() + srtp::Context::kMaxTrailer);
  std::copy(compoundPacket.begin(), compoundPacket.end(), packet.begin());
  udp::endpoint to;
  {
    std::lock_guard lock(mu_);
    if (!sendContext_ || !selected_) return common::Fail("the DTLS transport has not started yet");
    auto length = sendContext_->ProtectRtcp(packet, compoundPacket.size());
    if (!length) return common::FailWrapped("protect rtcp", length.error());
    packet.resize(*length);
    to = selected_->remote;
  }
  boost::asio::post(strand_, [self = shared_from_this(), to, packet = std::move(packet)] {
    if (!self->closed_) self->SendTo(to, packet);
  });
  return {};
}

ViewerStats Viewer::Stats() const {
  std::lock_guard lock(mu_);
  ViewerStats out = stats_;
  out.streams = counters_.Streams();
  out.untrackedPackets = counters_.Untracked();
  return out;
}

void Viewer::Close() {
  boost::asio::post(strand_, [self = shared_from_this()] { self->CloseOnStrand(); });
}

void Viewer::Receive() {
  socket_.async_receive_from(
      boost::asio::buffer(buffer_), from_,
      boost::asio::bind_executor(
          strand_, [self = shared_from_this()](boost::system::error_code error, std::size_t size) {
            if (self->closed_) return;
            if (!error) {
              self->HandleDatagram(size, common::Clock::now());
              self->DrainQueued();
            }
            if (error == boost::asio::error::operation_aborted || self->closed_) return;
            self->Receive();
          }));
}

void Viewer::DrainQueued() {
  // What a burst left queued is read here at once rather than one asynchronous round each: a load
  // test's viewers share a few threads among thousands of sockets.
  constexpr int kMaxPerWakeUp = 64;
  for (int i = 0; i < kMaxPerWakeUp && !closed_; ++i) {
    boost::system::error_code error;
    const std::size_t size = socket_.receive_from(boost::asio::buffer(buffer_), from_, 0, error);
    if (error) return;  // would block, or an error the next asynchronous receive reports
    HandleDatagram(size, common::Clock::now());
  }
}

void Viewer::HandleDatagram(std::size_t size, common::TimePoint now) {
  const std::span<const std::uint8_t> datagram(buffer_.data(), size);
  switch (mux::ClassifyDatagram(datagram)) {
    case mux::DatagramClass::kStun:
      agent_.HandleStun(kSocketId, from_, datagram, now);
      return Pump(now);
    case mux::DatagramClass::kDtls:
      agent_.NoteInbound(kSocketId, from_, now);
      dtlsPeer_ = from_;
      dtls_->HandleDatagram(datagram, now);
      return Pump(now);
    case mux::DatagramClass::kRtp:
      agent_.NoteInbound(kSocketId, from_, now);
      DrainStateChanges(now);
      return HandleRtp(size, now);
    case mux::DatagramClass::kRtcp:
      agent_.NoteInbound(kSocketId, from_, now);
      DrainStateChanges(now);
      return HandleRtcp(size);
    case mux::DatagramClass::kUnknown:
      break;
  }
  std::lock_guard lock(mu_);
  ++stats_.unknownDatagrams;
}

void Viewer::HandleRtp(std::size_t size, common::TimePoint now) {
  if (!receiveContext_) {
    std::lock_guard lock(mu_);
    ++stats_.unknownDatagrams;
    return;
  }
  auto plain = receiveContext_->UnprotectRtp(buffer_, size);
  if (plain && rtp::ParseRtp(std::span(buffer_.data(), *plain), packet_)) {
    std::lock_guard lock(mu_);
    counters_.Count(packet_.ssrc, packet_.payloadType, packet_.sequenceNumber);
    if (!stats_.firstPacketAt) stats_.firstPacketAt = now;
    return;
  }
  std::lock_guard lock(mu_);
  ++stats_.decryptFailures;
  if (!plain)
    stats_.lastDecryptError = plain.error().Text() + DescribeDatagram(std::span(buffer_.data(), size));
}

void Viewer::HandleRtcp(std::size_t size) {
  if (!receiveContext_) {
    std::lock_guard lock(mu_);
    ++stats_.unknownDatagrams;
    return;
  }
  auto plain = receiveContext_->UnprotectRtcp(buffer_, size);
  std::lock_guard lock(mu_);
  if (plain) {
    ++stats_.rtcpPackets;
  } else {
    ++stats_.decryptFailures;
    ++stats_.rtcpDecryptFailures;
    stats_.lastDecryptError = plain.error().Text() + DescribeDatagram(std::span(buffer_.data(), size));
  }
}

void Viewer::DrainStateChanges(common::TimePoint now) {
  while (auto state = agent_.PollStateChange()) {
    const auto selected = agent_.Selected();
    {
      std::lock_guard lock(mu_);
      stats_.iceState = *state;
      selected_ = selected;
      if (*state == ice::IceConnectionState::kConnected && !stats_.connectedAt) stats_.connectedAt = now;
    }
    if (*state == ice::IceConnectionState::kConnected && !dtlsStarted_) {
      dtlsStarted_ = true;
      dtls_->Start(now);
    }
  }
}

void Viewer::Pump(common::TimePoint now) {
  while (auto transmit = agent_.PollTransmit()) SendTo(transmit->destination, transmit->bytes);
  DrainStateChanges(now);
  if (dtls_) {
    const auto selected = agent_.Selected();
    const std::optional<udp::endpoint> peer = selected ? std::optional(selected->remote) : dtlsPeer_;
    while (auto datagram = dtls_->PollDatagram()) {
      if (peer) SendTo(*peer, *datagram);
    }
    const dtls::State state = dtls_->GetState();
    if (state == dtls::State::kConnected && !receiveContext_) StartSrtp(now);
    std::lock_guard lock(mu_);
    stats_.dtlsState = state;
    if (state == dtls::State::kFailed && stats_.failure.empty() && dtls_->FailureReason()) {
      stats_.failure = "dtls: " + dtls_->FailureReason()->Text();
    }
  }
  ArmTimer();
}

void Viewer::StartSrtp(common::TimePoint now) {
  const auto& keys = dtls_->KeyMaterial();
  const auto profile = keys ? srtp::ProfileFromId(keys->profile) : std::nullopt;
  if (!profile) return Fail(common::Error("srtp: no usable keys from the DTLS transport"));
  auto split = srtp::SplitExportedKeyingMaterial(*profile, keys->exported, keys->isClient);
  if (!split) return Fail(common::Error::Wrap("srtp keys", split.error()));
  auto receive = srtp::Context::Create(*profile, split->second);
  auto send = srtp::Context::Create(*profile, split->first);
  if (!receive) return Fail(common::Error::Wrap("srtp receive context", receive.error()));
  if (!send) return Fail(common::Error::Wrap("srtp send context", send.error()));
  receiveContext_ = std::move(*receive);
  std::lock_guard lock(mu_);
  sendContext_ = std::move(*send);
  stats_.dtlsConnectedAt = now;
  stats_.srtpProfile = keys->profile;
}

void Viewer::SendTo(const udp::endpoint& to, std::span<const std::uint8_t> bytes) {
  boost::system::error_code ignored;  // UDP: a lost datagram is the transports' business
  socket_.send_to(boost::asio::buffer(bytes.data(), bytes.size()), to, 0, ignored);
}

void Viewer::ArmTimer() {
  std::optional<common::TimePoint> deadline = agent_.NextDeadline();
  if (dtls_) {
    if (const auto dtlsDeadline = dtls_->NextTimeout()) {
      deadline = deadline ? std::min(*deadline, *dtlsDeadline) : *dtlsDeadline;
    }
  }
  if (!deadline || deadline == armedAt_) return;
  armedAt_ = deadline;
  timer_.expires_at(*deadline);
  timer_.async_wait(
      boost::asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code error) {
        if (error || self->closed_) return;
        self->armedAt_.reset();
        const auto now = common::Clock::now();
        self->agent_.HandleTimeout(now);
        if (self->dtls_) self->dtls_->HandleTimeout(now);
        self->Pump(now);
      }));
}

void Viewer::Fail(const common::Error& error) {
  {
    std::lock_guard lock(mu_);
    if (stats_.failure.empty()) stats_.failure = error.Text();
  }
  CloseOnStrand();
}

void Viewer::CloseOnStrand() {
  if (closed_) return;
  if (dtls_) {
    dtls_->Close();
    const auto selected = agent_.Selected();
    while (auto datagram = dtls_->PollDatagram()) {
      if (selected) SendTo(selected->remote, *datagram);
    }
  }
  agent_.Close();
  std::optional<ice::IceConnectionState> last;
  while (auto state = agent_.PollStateChange()) last = state;
  closed_ = true;
  boost::system::error_code ignored;
  timer_.cancel(ignored);
  socket_.close(ignored);
  // One update, so a reader never sees ICE closed with DTLS still open.
  std::lock_guard lock(mu_);
  if (last) stats_.iceState = *last;
  if (dtls_) stats_.dtlsState = dtls_->GetState();
}

}  // namespace rtc::viewer
