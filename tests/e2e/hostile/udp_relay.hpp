#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/result.hpp"

namespace hostile {

// A UDP relay between one viewer and the service, standing where each side believes the other
// is: the viewer is told the relay's viewer-facing endpoint as the service's candidate, the
// service the relay's service-facing endpoint as the viewer's. Everything is forwarded unchanged,
// and the relay can add datagrams of its own on the service's selected path, keep the viewer's
// last SRTCP packet for replays, and slip garbage DTLS records in front of the handshake.
class UdpRelay {
 public:
  static common::Result<std::unique_ptr<UdpRelay>> Create(const boost::asio::ip::address& local,
                                                          const boost::asio::ip::udp::endpoint& service,
                                                          const boost::asio::ip::udp::endpoint& viewer);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  boost::asio::ip::udp::endpoint ViewerFacing() const { return viewerFacing_; }
  boost::asio::ip::udp::endpoint ServiceFacing() const { return serviceFacing_; }

  // Sends from the address the service knows as the viewer's.
  void SendToService(std::span<const std::uint8_t> datagram) const;
  // The last SRTCP datagram the viewer sent, as it went on the wire.
  std::optional<std::vector<std::uint8_t>> LastSrtcpFromViewer() const;
  // While set, each DTLS datagram from the viewer is preceded by a garbage handshake record.
  void SetGarbageBeforeDtls(bool on) { garbageBeforeDtls_.store(on); }
  std::uint64_t GarbageDtlsSent() const { return garbageDtlsSent_.load(); }

 private:
  UdpRelay(int viewerSocket, int serviceSocket, boost::asio::ip::udp::endpoint viewerFacing,
           boost::asio::ip::udp::endpoint serviceFacing, boost::asio::ip::udp::endpoint service,
           boost::asio::ip::udp::endpoint viewer);
  void Run();
  void ForwardFromViewer(std::span<const std::uint8_t> datagram);

  const int viewerSocket_;
  const int serviceSocket_;
  const boost::asio::ip::udp::endpoint viewerFacing_;
  const boost::asio::ip::udp::endpoint serviceFacing_;
  const boost::asio::ip::udp::endpoint service_;
  const boost::asio::ip::udp::endpoint viewer_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> garbageBeforeDtls_{false};
  std::atomic<std::uint64_t> garbageDtlsSent_{0};

  mutable std::mutex mu_;
  std::optional<std::vector<std::uint8_t>> lastSrtcp_;

  std::thread thread_;  // last: starts once every field above exists
};

}  // namespace hostile
