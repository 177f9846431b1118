#include "rtc/pc/mdns_resolver.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>

#include "rtc/ice/mdns.hpp"
#include "rtc/pc/udp_open.hpp"

namespace rtc::pc {
namespace {

namespace asio = boost::asio;
using boost::asio::ip::udp;

// RFC 6762 section 11: multicast DNS packets go out with IP TTL / hop limit 255.
constexpr int kMdnsHopLimit = 255;
// RFC 6762 section 5.2: the second query follows the first after at least one second.
constexpr std::chrono::seconds kResendInterval{1};

}  // namespace

MdnsLookup::MdnsLookup(asio::io_context& io, std::string name, Handler handler, MdnsResolverSettings settings)
    : strand_(asio::make_strand(io)),
      name_(std::move(name)),
      handler_(std::move(handler)),
      settings_(std::move(settings)),
      v4_(io),
      v6_(io),
      timeout_(io),
      resend_(io) {}

std::shared_ptr<MdnsLookup> MdnsLookup::Start(asio::io_context& io, std::string name, Handler handler,
                                              MdnsResolverSettings settings) {
  auto lookup = std::make_shared<MdnsLookup>(io, std::move(name), std::move(handler), std::move(settings));
  asio::dispatch(lookup->strand_, [lookup] { lookup->Begin(); });
  return lookup;
}

void MdnsLookup::Cancel() {
  asio::dispatch(strand_,
                 [self = shared_from_this()] { self->Finish(common::Fail("mdns: lookup cancelled")); });
}

void MdnsLookup::Begin() {
  if (finished_) return;
  auto query = ice::BuildMdnsQuery(name_);
  if (!query) return Finish(std::unexpected(query.error()));
  query_ = std::move(*query);

  boost::system::error_code ec;
  OpenUdpSocket(v4_.socket, udp::v4(), ec);
  if (!ec) v4_.socket.set_option(asio::ip::multicast::hops(kMdnsHopLimit), ec);
  if (ec) return Finish(common::Fail("mdns: open socket: " + ec.message()));
  if (settings_.groupV6) {
    OpenUdpSocket(v6_.socket, udp::v6(), ec);
    if (!ec) v6_.socket.set_option(asio::ip::multicast::hops(kMdnsHopLimit), ec);
    if (ec) v6_.socket.close(ec);  // no IPv6 on this host: ask over IPv4 only
  }

  timeout_.expires_after(settings_.timeout);
  timeout_.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code error) {
        if (!error) self->Finish(common::Fail("mdns: no answer for " + self->name_));
      }));
  SendQueries();
  resend_.expires_after(kResendInterval);
  resend_.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code error) {
        if (!error && !self->finished_) self->SendQueries();
      }));
  Receive(v4_);
  if (v6_.socket.is_open()) Receive(v6_);
}

void MdnsLookup::SendQueries() {
  boost::system::error_code ignored;
  // A lost or refused query is covered by the resend and, in the end, the timeout.
  v4_.socket.send_to(asio::buffer(query_), settings_.groupV4, 0, ignored);
  if (v6_.socket.is_open()) v6_.socket.send_to(asio::buffer(query_), *settings_.groupV6, 0, ignored);
}

void MdnsLookup::Receive(Channel& channel) {
  channel.socket.async_receive_from(
      asio::buffer(channel.buffer), channel.sender,
      asio::bind_executor(
          strand_, [self = shared_from_this(), &channel](boost::system::error_code error, std::size_t size) {
            if (self->finished_ || error == asio::error::operation_aborted) return;
            if (!error) {
              auto answer = ice::ParseMdnsAnswer(std::span(channel.buffer.data(), size), self->name_);
              if (answer && *answer) return self->Finish(**answer);
            }
            self->Receive(channel);
          }));
}

void MdnsLookup::Finish(common::Result<asio::ip::address> result) {
  if (finished_) return;
  finished_ = true;
  boost::system::error_code ignored;
  timeout_.cancel();
  resend_.cancel();
  v4_.socket.close(ignored);
  v6_.socket.close(ignored);
  Handler handler = std::move(handler_);
  handler_ = nullptr;
  handler(std::move(result));
}

}  // namespace rtc::pc
