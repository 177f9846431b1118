#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/mutex.hpp"
#include "common/result.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/ice/url.hpp"
#include "rtc/pc/own_addresses.hpp"

namespace rtc::pc {

// A local candidate with the socket it was gathered on. The socket stays open for ICE traffic;
// whoever holds the last reference owns it.
struct GatheredCandidate {
  ice::Candidate candidate;
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
};

struct GathererSettings {
  // How long each server-reflexive probe waits for its binding response: 5 s per STUN server and
  // address family is the required default.
  std::chrono::milliseconds stunTimeout{5000};
  // Where host candidates come from; empty means this machine's interfaces (getifaddrs).
  std::vector<boost::asio::ip::address> hostAddresses;
  // Where every bound socket is registered while it is open; none when empty.
  std::shared_ptr<OwnAddresses> ownAddresses;
};

// Gathers host and server-reflexive UDP candidates (RFC 8445 section 5.1.1) on an io_context.
// Host candidates: one socket per host address. Server-reflexive: every "stun:" URL once per
// address family, all probes in parallel, each from a fresh socket bound to the address the route
// to the server leaves from; a name that does not resolve, a send that fails, an error response or
// no answer within the timeout end that probe without a candidate. A candidate equal to one already
// gathered (same address, port and type, or a reflexive address equal to a host or base address)
// is dropped. Completion fires once: when every probe has ended, or at Close().
//
// All work runs on the gatherer's strand; the handlers are called there, one at a time.
class Gatherer : public std::enable_shared_from_this<Gatherer> {
 public:
  using CandidateHandler = std::function<void(const GatheredCandidate&)>;
  using CompleteHandler = std::function<void()>;

  static std::shared_ptr<Gatherer> Create(boost::asio::io_context& io, std::vector<ice::IceUrl> servers,
                                          GathererSettings settings = {});

  // Starts gathering once; later calls do nothing. Either handler may be empty.
  void Start(CandidateHandler onCandidate, CompleteHandler onComplete);
  // Stops every probe still running and fires completion if it has not fired. Gathered candidates
  // and their sockets are kept; the handlers are dropped after completion.
  void Close();

  // Every candidate gathered so far, in gathering order. Safe from any thread.
  std::vector<GatheredCandidate> Candidates() const;
  bool IsComplete() const;
  // Fails once gathering has completed without a single candidate, with the reason the first
  // socket could not be opened (typically the descriptor limit).
  common::Status Outcome() const;

  // Use Create(); public only for std::make_shared.
  Gatherer(boost::asio::io_context& io, std::vector<ice::IceUrl> servers, GathererSettings settings);
  ~Gatherer();

 private:
  struct Probe;

  void Begin();
  void GatherHostCandidates();
  void StartProbe(const ice::IceUrl& server, const boost::asio::ip::udp& protocol);
  void SendBindingRequest(const std::shared_ptr<Probe>& probe, const boost::asio::ip::udp::endpoint& server);
  void ReceiveResponse(const std::shared_ptr<Probe>& probe);
  bool HandleResponse(Probe& probe, std::size_t size);
  void EndProbe(const std::shared_ptr<Probe>& probe);
  void Add(const GatheredCandidate& gathered);
  bool IsRedundant(const ice::Candidate& candidate) const;
  std::uint16_t LocalPreferenceFor(const boost::asio::ip::address& base) const;
  void Complete();
  common::Result<std::shared_ptr<boost::asio::ip::udp::socket>> BindSocket(
      const boost::asio::ip::udp::endpoint& local);

  boost::asio::io_context& io_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::vector<ice::IceUrl> servers_;
  GathererSettings settings_;
  std::vector<boost::asio::ip::address> hostAddresses_;

  // Strand only.
  CandidateHandler onCandidate_;
  CompleteHandler onComplete_;
  std::vector<std::shared_ptr<Probe>> probes_;
  bool started_ = false;
  bool closed_ = false;

  mutable common::Mutex mu_;  // guards the three below, which other threads read
  std::vector<GatheredCandidate> candidates_ GUARDED_BY(mu_);
  bool complete_ GUARDED_BY(mu_) = false;
  std::optional<common::Error> socketFailure_ GUARDED_BY(mu_);
};

}  // namespace rtc::pc
