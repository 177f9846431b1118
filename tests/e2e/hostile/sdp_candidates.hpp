#pragma once

#include <boost/asio/ip/udp.hpp>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace hostile {

// The UDP IPv4 host candidates of a description, as endpoints.
std::vector<boost::asio::ip::udp::endpoint> UdpIpv4Candidates(const std::string& sdp);

// The description with every UDP IPv4 candidate moved to `to` and every other candidate dropped,
// so that a relay at `to` is the only path between the two sides.
common::Result<std::string> MoveCandidatesTo(const std::string& sdp,
                                             const boost::asio::ip::udp::endpoint& to);

}  // namespace hostile
