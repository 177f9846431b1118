#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace rtc::pc {

struct MdnsResolverSettings {
  // How long a lookup waits for an answer. Responders answer unique records at once (RFC 6762
  // section 6), so 2 s covers both queries (sent 1 s apart) with a wide margin.
  std::chrono::milliseconds timeout{2000};
  boost::asio::ip::udp::endpoint groupV4{boost::asio::ip::make_address_v4("224.0.0.251"), 5353};
  // Also asked when set; a send failure there (no IPv6 multicast route) is not an error.
  std::optional<boost::asio::ip::udp::endpoint> groupV6{
      boost::asio::ip::udp::endpoint{boost::asio::ip::make_address_v6("ff02::fb"), 5353}};
};

// Resolves one ".local" host name with one-shot multicast DNS queries (RFC 6762 section 5.1) sent
// from ephemeral ports: responders answer such queries by unicast to the sender (section 6.7).
// The first A or AAAA answer for the name wins. The handler runs exactly once, on the lookup's
// strand: with the address, with an error after the timeout, or with an error after Cancel().
class MdnsLookup : public std::enable_shared_from_this<MdnsLookup> {
 public:
  using Handler = std::function<void(common::Result<boost::asio::ip::address>)>;

  static std::shared_ptr<MdnsLookup> Start(boost::asio::io_context& io, std::string name, Handler handler,
                                           MdnsResolverSettings settings = {});
  void Cancel();

  // Use Start(); public only for std::make_shared.
  MdnsLookup(boost::asio::io_context& io, std::string name, Handler handler, MdnsResolverSettings settings);

 private:
  // One socket per address family, each with its own receive buffer.
  struct Channel {
    explicit Channel(boost::asio::io_context& io) : socket(io) {}
    boost::asio::ip::udp::socket socket;
    std::array<std::uint8_t, 9000> buffer{};  // RFC 6762 section 17: messages up to 9000 bytes
    boost::asio::ip::udp::endpoint sender;
  };

  void Begin();
  void SendQueries();
  void Receive(Channel& channel);
  void Finish(common::Result<boost::asio::ip::address> result);

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::string name_;
  Handler handler_;
  MdnsResolverSettings settings_;
  std::vector<std::uint8_t> query_;
  Channel v4_;
  Channel v6_;
  boost::asio::steady_timer timeout_;
  boost::asio::steady_timer resend_;
  bool finished_ = false;
};

}  // namespace rtc::pc
