#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "rtc/ice/candidate.hpp"
#include "rtc/pc/mdns_resolver.hpp"

namespace rtc::pc {

// Prepares a remote candidate for the ICE agent. A TCP candidate of type "active" is dropped: it
// only ever opens connections, and this side never listens for ICE-TCP. A host candidate named by
// a ".local" host name has the name replaced by the address that multicast DNS gives for it, and is
// dropped when the name does not resolve. Every other candidate passes unchanged.
//
// `done` runs exactly once, never inside this call: with the candidate to add, or nullopt when it is
// dropped. The returned lookup (null when none was needed) lets an owner that closes cancel it.
std::shared_ptr<MdnsLookup> PrepareRemoteCandidate(boost::asio::io_context& io, ice::Candidate candidate,
                                                   std::function<void(std::optional<ice::Candidate>)> done,
                                                   MdnsResolverSettings settings = {});

}  // namespace rtc::pc
