#include "rtc/pc/peer_connection.hpp"

#include <fmt/format.h>

#include "rtc/dtls/certificate.hpp"
#include "rtc/ice/url.hpp"
#include "rtc/pc/event_loop.hpp"
#include "rtc/pc/peer_connection_impl.hpp"

namespace rtc::pc {

PeerConnectionHandle::PeerConnectionHandle(std::shared_ptr<PeerConnection> connection)
    : connection_(std::move(connection)) {}

PeerConnectionHandle& PeerConnectionHandle::operator=(PeerConnectionHandle&& other) noexcept {
  if (this != &other) {
    CloseHeld();
    connection_ = std::move(other.connection_);
  }
  return *this;
}

PeerConnectionHandle::~PeerConnectionHandle() { CloseHeld(); }

// A connection closed already refuses a second Close; that is the state wanted here too.
void PeerConnectionHandle::CloseHeld() noexcept {
  if (connection_) (void)connection_->Close();
}

Stack::Stack(std::shared_ptr<EventLoop> loop, media::CodecRegistry codecs,
             media::InterceptorRegistry interceptors, StackOptions options)
    : loop_(std::move(loop)),
      codecs_(std::move(codecs)),
      interceptors_(std::move(interceptors)),
      options_(std::move(options)) {}

common::Result<PeerConnectionHandle> Stack::NewPeerConnection(Configuration configuration) const {
  PeerConnectionParts parts;
  for (const IceServer& server : configuration.iceServers) {
    auto urls = ice::ValidateIceServer(server.urls, server.username, server.credential);
    if (!urls) return common::Fail(urls.error());
    parts.iceServers.insert(parts.iceServers.end(), urls->begin(), urls->end());
  }
  for (const std::string& text : options_.hostAddresses) {
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(text, error);
    if (error) return common::Fail(fmt::format("invalid host address \"{}\"", text));
    parts.hostAddresses.push_back(address);
  }
  auto certificate = dtls::Certificate::Generate();
  if (!certificate) return common::FailWrapped("generate certificate", certificate.error());
  auto chain = interceptors_.Build();
  if (!chain) return common::FailWrapped("build interceptors", chain.error());

  parts.configuration = std::move(configuration);
  parts.codecs = codecs_;
  parts.chain = std::move(*chain);
  parts.certificate = std::move(*certificate);
  parts.ownAddresses = loop_->OwnSockets();
  parts.mdnsLookups = loop_->MdnsLookups();
  parts.unauthenticatedStunReplies = loop_->UnauthenticatedStunReplies();
  return PeerConnectionHandle(std::make_shared<PeerConnectionImpl>(loop_->Context(), std::move(parts)));
}

}  // namespace rtc::pc
