// A bare OpenSSL client plays the remote here, to make it do what our transport never does:
// renegotiate, which our side refuses, so that the remote ends the association with a fatal
// alert sent under the established keys.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <vector>

#include "rtc/dtls/certificate_handles.hpp"
#include "rtc/dtls/transport.hpp"

namespace rtc::dtls {
namespace {

using common::Clock;

class RawClient {
 public:
  explicit RawClient(const Certificate& certificate)
      : context_(SSL_CTX_new(DTLS_client_method())), ssl_(SSL_new(context_.get())) {
    SSL_CTX_set_min_proto_version(context_.get(), DTLS1_2_VERSION);
    SSL_use_certificate(ssl_.get(), certificate.OpenSslHandles().x509.get());
    SSL_use_PrivateKey(ssl_.get(), certificate.OpenSslHandles().key.get());
    SSL_set_tlsext_use_srtp(ssl_.get(), "SRTP_AEAD_AES_128_GCM");
    SSL_set_options(ssl_.get(), SSL_OP_NO_QUERY_MTU);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_mem_eof_return(out_, -1);
    SSL_set_bio(ssl_.get(), in_, out_);
    SSL_set_mtu(ssl_.get(), 1200);
    SSL_set_connect_state(ssl_.get());
  }

  SSL* ssl() { return ssl_.get(); }
  void Receive(std::span<const std::uint8_t> datagram) {
    BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
  }
  // Everything written since the last call; records are self-delimiting, so one datagram is fine.
  std::vector<std::uint8_t> TakeOutput() {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
    if (!bytes.empty()) BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }

 private:
  detail::SslCtxPtr context_;
  detail::SslPtr ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
};

// Runs `step` on the raw client and carries datagrams both ways until nothing moves.
void Pump(RawClient& client, Transport& server, const std::function<void()>& step) {
  for (int round = 0; round < 20; ++round) {
    step();
    bool moved = false;
    if (auto bytes = client.TakeOutput(); !bytes.empty()) {
      server.HandleDatagram(bytes, Clock::now());
      moved = true;
    }
    while (auto datagram = server.PollDatagram()) {
      client.Receive(*datagram);
      moved = true;
    }
    if (!moved) return;
  }
}

TEST(RemoteAlertTest, AFatalAlertFromTheRemoteClosesTheAssociation) {
  const auto clientCertificate = Certificate::Generate();
  const auto serverCertificate = Certificate::Generate();
  ASSERT_TRUE(clientCertificate && serverCertificate);
  RawClient client(**clientCertificate);
  auto server =
      Transport::Create(Role::kServer, *serverCertificate, "sha-256", (*clientCertificate)->Fingerprint());
  ASSERT_TRUE(server) << server.error().Text();

  Pump(client, **server, [&] { SSL_do_handshake(client.ssl()); });
  ASSERT_EQ((*server)->GetState(), State::kConnected);
  ASSERT_EQ(SSL_is_init_finished(client.ssl()), 1);

  ASSERT_EQ(SSL_renegotiate(client.ssl()), 1);
  Pump(client, **server, [&] { SSL_do_handshake(client.ssl()); });

  EXPECT_EQ((*server)->GetState(), State::kClosed);
  ASSERT_TRUE((*server)->FailureReason());
  EXPECT_THAT((*server)->FailureReason()->Text(),
              ::testing::HasSubstr("remote sent fatal alert: handshake failure"));
  EXPECT_TRUE((*server)->KeyMaterial()) << "the keys of the finished handshake stay readable";
}

}  // namespace
}  // namespace rtc::dtls
