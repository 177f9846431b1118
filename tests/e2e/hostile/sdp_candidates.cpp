#include "sdp_candidates.hpp"

#include <sstream>

#include "rtc/ice/candidate.hpp"

namespace hostile {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kCandidatePrefix = "a=candidate:";

std::vector<std::string> Lines(const std::string& sdp) {
  std::vector<std::string> lines;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::optional<rtc::ice::Candidate> UdpIpv4Candidate(const std::string& line) {
  if (!line.starts_with(kCandidatePrefix)) return std::nullopt;
  auto candidate = rtc::ice::ParseCandidate(std::string_view(line).substr(2));
  if (!candidate || candidate->transport != "udp") return std::nullopt;
  boost::system::error_code ec;
  auto address = ip::make_address(candidate->address, ec);
  if (ec || !address.is_v4()) return std::nullopt;
  return *candidate;
}

}  // namespace

std::vector<ip::udp::endpoint> UdpIpv4Candidates(const std::string& sdp) {
  std::vector<ip::udp::endpoint> out;
  for (const auto& line : Lines(sdp)) {
    if (auto candidate = UdpIpv4Candidate(line)) {
      out.emplace_back(ip::make_address(candidate->address), candidate->port);
    }
  }
  return out;
}

common::Result<std::string> MoveCandidatesTo(const std::string& sdp, const ip::udp::endpoint& to) {
  std::string out;
  bool moved = false;
  for (const auto& line : Lines(sdp)) {
    if (line.empty()) continue;
    if (line.starts_with(kCandidatePrefix)) {
      auto candidate = UdpIpv4Candidate(line);
      if (!candidate) continue;
      candidate->address = to.address().to_string();
      candidate->port = to.port();
      out += "a=" + rtc::ice::FormatCandidate(*candidate) + "\r\n";
      moved = true;
      continue;
    }
    out += line + "\r\n";
  }
  if (!moved) return common::Fail("the description has no UDP IPv4 candidate");
  return out;
}

}  // namespace hostile
