#include "rtc/pc/secure_rtp_transport.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "rtc/mux/datagram_size.hpp"
#include "rtc/pc/send_batch.hpp"

namespace rtc::pc {

// SendRtp protects in the buffer the track or the retransmission responder filled: its room after
// the packet must take the tag of every profile that DTLS may negotiate.
static_assert(media::kSrtpTrailerRoom >= srtp::kMaxRtpTrailer, "RTP buffers too small for the SRTP tag");
static_assert(SecureRtpTransport::kMaxRtcpSize + srtp::kMaxRtcpTrailer <= mux::kMaxDatagramSize,
              "SRTCP datagrams would exceed what a peer's path takes");

std::shared_ptr<const SendPath> SendPath::Make(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                               const boost::asio::ip::udp::endpoint& destination) {
  auto path = std::make_shared<SendPath>();
  path->socket = std::move(socket);
  path->destinationLength = static_cast<socklen_t>(destination.size());
  std::memcpy(&path->destination, destination.data(), destination.size());
  return path;
}

void SecureRtpTransport::SetPath(std::shared_ptr<const SendPath> path) {
  common::MutexLock lock(mu_);
  if (!stopped_) path_.store(std::move(path));
}

void SecureRtpTransport::Start(std::unique_ptr<srtp::Context> context) {
  common::MutexLock lock(mu_);
  if (!stopped_) context_ = std::move(context);
}

void SecureRtpTransport::Stop() {
  common::MutexLock lock(mu_);
  stopped_ = true;
  context_.reset();
  path_.store(nullptr);
}

void SecureRtpTransport::SendRtp(std::span<std::uint8_t> buffer, std::size_t length) {
  std::size_t protectedLength = 0;
  {
    common::MutexLock lock(mu_);
    if (!context_) return;
    auto protectedResult = context_->ProtectRtp(buffer, length);
    if (!protectedResult) return;
    protectedLength = *protectedResult;
  }
  Send(buffer.first(protectedLength));
  rtpPacketsSent_.fetch_add(1, std::memory_order_relaxed);
  rtpBytesSent_.fetch_add(protectedLength, std::memory_order_relaxed);
}

void SecureRtpTransport::NoteHotAddresses(std::uint32_t ssrc, common::HotAddresses& noted) const {
  noted.Add(this);
  noted.Add(&rtpBytesSent_);  // the object's last line
  if (const std::shared_ptr<const SendPath> path = path_.load()) {
    noted.Add(path.get());
    noted.Add(path->socket.get());
  }
  common::MutexLock lock(mu_);
  if (context_) context_->NoteHotAddresses(ssrc, noted);
}

void SecureRtpTransport::SendRtcp(std::span<const std::uint8_t> compound) { (void)WriteRtcp(compound); }

common::Status SecureRtpTransport::WriteRtcp(std::span<const std::uint8_t> compound) {
  if (compound.size() > kMaxRtcpSize) {
    return common::Fail(fmt::format("rtcp packet of {} bytes exceeds {}", compound.size(), kMaxRtcpSize));
  }
  std::array<std::uint8_t, kMaxRtcpSize + srtp::Context::kMaxTrailer> buffer;
  std::copy(compound.begin(), compound.end(), buffer.begin());
  std::size_t protectedLength = 0;
  {
    common::MutexLock lock(mu_);
    if (!context_) return common::Fail("the DTLS transport has not started yet");
    auto protectedResult = context_->ProtectRtcp(buffer, compound.size());
    if (!protectedResult) return common::FailWrapped("protect rtcp", protectedResult.error());
    protectedLength = *protectedResult;
  }
  return SendChecked(std::span<const std::uint8_t>(buffer).first(protectedLength));
}

void SecureRtpTransport::Send(std::span<const std::uint8_t> datagram) const {
  // The media path: a full send buffer or a vanished path just drops the packet, without
  // building an error text per packet. A fan-out thread's open batch takes it instead.
  std::shared_ptr<const SendPath> path = path_.load();
  if (!path) return;
  if (SendBatch* batch = SendBatch::Current()) {
    batch->Add(std::move(path), datagram);
    return;
  }
  (void)::sendto(path->socket->native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&path->destination), path->destinationLength);
}

common::Status SecureRtpTransport::SendChecked(std::span<const std::uint8_t> datagram) const {
  const std::shared_ptr<const SendPath> path = path_.load();
  if (!path) return common::Fail("no selected ICE candidate pair");
  const auto sent = ::sendto(path->socket->native_handle(), datagram.data(), datagram.size(), 0,
                             reinterpret_cast<const sockaddr*>(&path->destination), path->destinationLength);
  if (sent < 0) return common::Fail("sendto: " + std::error_code(errno, std::system_category()).message());
  return {};
}

}  // namespace rtc::pc
