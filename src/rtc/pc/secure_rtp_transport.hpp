#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/mutex.hpp"
#include "common/result.hpp"
#include "rtc/media/interceptor.hpp"
#include "rtc/media/rtp_transport.hpp"
#include "rtc/srtp/context.hpp"

namespace rtc::pc {

// The selected ICE path as the send path needs it: a socket and a ready-made destination address.
// Holding the socket keeps its descriptor open for a send that raced a path change or a close.
struct SendPath {
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
  sockaddr_storage destination{};
  socklen_t destinationLength = 0;
  // Set once the kernel refused a segmented message to this destination (a route whose MTU is
  // below the segment size): its runs then go one datagram at a time for the path's life. A
  // new path, as after an ICE switch, tries again.
  mutable std::atomic<bool> refusesSegments{false};

  static std::shared_ptr<const SendPath> Make(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                              const boost::asio::ip::udp::endpoint& destination);
};

// The outgoing half of a connection's SRTP session: protects RTP and RTCP with the local master
// key and sends each packet as one datagram on the selected path (through the calling thread's
// SendBatch when one is open). Called from media threads, the
// connection's strand and report tasks at once: the SRTP context sits behind its own mutex, the
// path is read through an atomic pointer, and nothing is allocated per packet.
class SecureRtpTransport final : public media::RtpTransport, public media::InterceptorOutput {
 public:
  // Largest compound RTCP packet WriteRtcp takes: protected, it fills the largest datagram a
  // peer's path takes.
  static constexpr std::size_t kMaxRtcpSize = media::kMaxRtcpPacketSize;

  void SetPath(std::shared_ptr<const SendPath> path);
  // Keys exist (the DTLS handshake finished): sending starts.
  void Start(std::unique_ptr<srtp::Context> context);
  // Sending ends for good; later writes are dropped or refused.
  void Stop();

  // RTP of a bound track, or a retransmission: dropped silently while there are no keys or no path.
  void SendRtp(std::span<std::uint8_t> buffer, std::size_t length) override;
  void NoteHotAddresses(std::uint32_t ssrc, common::HotAddresses& noted) const override EXCLUDES(mu_);
  // RTCP an interceptor produced; failures are not reported to it.
  void SendRtcp(std::span<const std::uint8_t> compound) override;
  // One compound RTCP packet as one SRTCP datagram. Fails with "the DTLS transport has not started
  // yet" until the keys exist.
  common::Status WriteRtcp(std::span<const std::uint8_t> compound);

  // RTP packets protected and handed to the socket so far, and their SRTP bytes.
  std::uint64_t RtpPacketsSent() const { return rtpPacketsSent_.load(std::memory_order_relaxed); }
  std::uint64_t RtpBytesSent() const { return rtpBytesSent_.load(std::memory_order_relaxed); }

 private:
  void Send(std::span<const std::uint8_t> datagram) const;
  common::Status SendChecked(std::span<const std::uint8_t> datagram) const;

  std::atomic<std::shared_ptr<const SendPath>> path_;
  mutable common::Mutex mu_;
  std::unique_ptr<srtp::Context> context_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::atomic<std::uint64_t> rtpPacketsSent_{0};
  std::atomic<std::uint64_t> rtpBytesSent_{0};
};

}  // namespace rtc::pc
