#include "rtc/pc/remote_candidate.hpp"

#include <boost/asio/post.hpp>

#include "rtc/ice/mdns.hpp"

namespace rtc::pc {

std::shared_ptr<MdnsLookup> PrepareRemoteCandidate(boost::asio::io_context& io, ice::Candidate candidate,
                                                   std::function<void(std::optional<ice::Candidate>)> done,
                                                   MdnsResolverSettings settings) {
  if (candidate.transport == "tcp" && candidate.tcpType == "active") {
    boost::asio::post(io, [done = std::move(done)] { done(std::nullopt); });
    return nullptr;
  }
  if (!ice::IsMdnsName(candidate.address)) {
    boost::asio::post(io, [done = std::move(done), candidate = std::move(candidate)]() mutable {
      done(std::move(candidate));
    });
    return nullptr;
  }
  std::string name = candidate.address;
  return MdnsLookup::Start(
      io, std::move(name),
      [done = std::move(done),
       candidate = std::move(candidate)](common::Result<boost::asio::ip::address> address) mutable {
        if (!address) return done(std::nullopt);
        candidate.address = address->to_string();
        done(std::move(candidate));
      },
      std::move(settings));
}

}  // namespace rtc::pc
