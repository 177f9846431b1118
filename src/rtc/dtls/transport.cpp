#include "rtc/dtls/transport.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/srtp.h>

#include <algorithm>
#include <array>
#include <string>

#include "rtc/dtls/certificate_handles.hpp"
#include "rtc/dtls/datagram_bio.hpp"
#include "rtc/dtls/fingerprint.hpp"
#include "rtc/dtls/openssl_handles.hpp"
#include "rtc/mux/datagram_class.hpp"

namespace rtc::dtls {
namespace {

// RFC 5764 section 4.2.
constexpr std::string_view kExporterLabel = "EXTRACTOR-dtls_srtp";
// ECDHE groups in the order Chromium offers them.
constexpr const char* kGroups = "X25519:P-256:P-384";
// Forward-secret AEAD suites first; CBC ones for older peers. RSA suites are kept for a remote
// server whose certificate is RSA; our own certificate is always ECDSA.
constexpr const char* kCipherSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";
// A handshake flight at the smallest MTU OpenSSL accepts is a few dozen datagrams; this bounds
// the send queue if the owner stops polling.
constexpr std::size_t kMaxQueuedDatagrams = 256;
// Application data is not used over DTLS-SRTP; what arrives is read into this and dropped.
constexpr std::size_t kDiscardBufferSize = 2048;

// SSL alert codes as the info callback reports them: alert level in the high byte.
constexpr int kFatalAlertLevel = 2;

}  // namespace

struct Transport::Impl {
  Role role;
  std::shared_ptr<const Certificate> certificate;
  std::string remoteAlgorithm;
  const EVP_MD* remoteDigest = nullptr;
  std::vector<std::uint8_t> remoteFingerprint;
  TransportOptions options;

  detail::DatagramChannel channel;
  detail::BioMethodPtr bioMethod;
  detail::SslCtxPtr context;
  detail::SslPtr ssl;

  State state = State::kNew;
  std::optional<common::TimePoint> deadline;
  std::optional<common::Error> failure;
  std::optional<SrtpKeyMaterial> keys;
  bool refusedRemoteCertificate = false;
  std::optional<int> fatalAlertReceived;

  common::Status Configure();
  bool MatchesRemoteFingerprint(const X509* certificate) const;

  void DriveHandshake();
  void DrainRecords();
  void OnHandshakeComplete();
  common::Result<SrtpKeyMaterial> ExportKeys();
  void OnSslError(int result);
  common::Error FatalErrorReason();
  void Fail(common::Error reason);
  void RefreshDeadline(common::TimePoint now);
};

namespace {

Transport::Impl* ImplOf(const SSL* ssl) { return static_cast<Transport::Impl*>(SSL_get_app_data(ssl)); }

// Replaces chain verification: the remote certificate is self-signed and trusted exactly when
// its digest is the fingerprint signalled in SDP (RFC 8122 section 6.2).
int VerifyRemoteCertificate(X509_STORE_CTX* store, void* arg) {
  auto* impl = static_cast<Transport::Impl*>(arg);
  const X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr && impl->MatchesRemoteFingerprint(leaf)) return 1;
  impl->refusedRemoteCertificate = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// RFC 6347 section 4.2.4.1: the initial timeout, doubled at each retransmission up to the cap.
unsigned int NextRetransmitTimeoutMicros(SSL* ssl, unsigned int previousMicros) {
  const Transport::Impl* impl = ImplOf(ssl);
  using Micros = std::chrono::microseconds;
  if (previousMicros == 0)
    return static_cast<unsigned int>(Micros(impl->options.initialRetransmitTimeout).count());
  const auto doubled = 2 * static_cast<Micros::rep>(previousMicros);
  return static_cast<unsigned int>(std::min(doubled, Micros(kMaxRetransmitTimeout).count()));
}

void RecordAlert(const SSL* ssl, int where, int alert) {
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (alert >> 8) != kFatalAlertLevel) return;
  ImplOf(ssl)->fatalAlertReceived = alert;
}

std::string SrtpProfileList(const std::vector<SrtpProtectionProfile>& profiles) {
  std::string list;
  for (const SrtpProtectionProfile profile : profiles) {
    if (!list.empty()) list += ':';
    list += OpenSslProfileName(profile);
  }
  return list;
}

common::Status ConfigureContext(SSL_CTX* context, const Certificate& certificate,
                                const TransportOptions& options) {
  const auto& handles = certificate.OpenSslHandles();
  if (SSL_CTX_set_min_proto_version(context, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, DTLS1_2_VERSION) != 1) {
    return common::Fail(detail::TakeOpenSslError("restricting to DTLS 1.2 failed"));
  }
  if (SSL_CTX_use_certificate(context, handles.x509.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, handles.key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    return common::Fail(detail::TakeOpenSslError("installing the certificate failed"));
  }
  if (SSL_CTX_set1_groups_list(context, kGroups) != 1 ||
      SSL_CTX_set_cipher_list(context, kCipherSuites) != 1) {
    return common::Fail(detail::TakeOpenSslError("setting the cipher suites failed"));
  }
  const std::string profiles = SrtpProfileList(options.srtpProfiles);
  if (profiles.empty() || SSL_CTX_set_tlsext_use_srtp(context, profiles.c_str()) != 0) {
    return common::Fail(detail::TakeOpenSslError("setting the SRTP protection profiles failed"));
  }
  // Both roles demand a certificate: the fingerprint authenticates each side.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // No resumption: a resumed session carries no certificate to check against the fingerprint.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(context, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  return {};
}

}  // namespace

common::Status Transport::Impl::Configure() {
  auto method = detail::NewDatagramBioMethod();
  if (!method) return common::Fail(method.error());
  bioMethod = std::move(*method);
  channel.outboundLimit = kMaxQueuedDatagrams;

  context.reset(SSL_CTX_new(DTLS_method()));
  if (!context) return common::Fail(detail::TakeOpenSslError("creating the DTLS context failed"));
  if (auto status = ConfigureContext(context.get(), *certificate, options); !status) return status;
  SSL_CTX_set_cert_verify_callback(context.get(), VerifyRemoteCertificate, this);

  ssl.reset(SSL_new(context.get()));
  if (!ssl) return common::Fail(detail::TakeOpenSslError("creating the DTLS session failed"));
  BIO* bio = detail::NewDatagramBio(bioMethod.get(), &channel);
  if (bio == nullptr) return common::Fail(detail::TakeOpenSslError("creating the datagram BIO failed"));
  // One BIO for both directions; SSL_set_bio takes over the single reference.
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_app_data(ssl.get(), this);
  SSL_set_info_callback(ssl.get(), RecordAlert);
  DTLS_set_timer_cb(ssl.get(), NextRetransmitTimeoutMicros);
  // Returns the MTU it set, or 0 below the minimum.
  if (SSL_set_mtu(ssl.get(), static_cast<long>(options.mtu)) <= 0) {
    return common::Fail(detail::TakeOpenSslError("the MTU is below what DTLS can work with"));
  }
  if (role == Role::kClient) {
    SSL_set_connect_state(ssl.get());
  } else {
    SSL_set_accept_state(ssl.get());
  }
  return {};
}

bool Transport::Impl::MatchesRemoteFingerprint(const X509* remote) const {
  const auto digest = detail::CertificateDigest(remote, remoteDigest);
  return digest && digest->size() == remoteFingerprint.size() &&
         CRYPTO_memcmp(digest->data(), remoteFingerprint.data(), digest->size()) == 0;
}

void Transport::Impl::DriveHandshake() {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl.get());
  if (result == 1) {
    OnHandshakeComplete();
    // Records after the last handshake message of the datagram (an alert, say) still count.
    if (state == State::kConnected) DrainRecords();
    return;
  }
  OnSslError(result);
}

void Transport::Impl::DrainRecords() {
  // SSL_read processes alerts and retransmitted handshake messages (answering a repeated
  // Finished by resending our last flight, RFC 6347 section 4.2.4); any application data it
  // yields is dropped.
  std::array<std::uint8_t, kDiscardBufferSize> discard;
  while (state == State::kConnected) {
    ERR_clear_error();
    const int result = SSL_read(ssl.get(), discard.data(), static_cast<int>(discard.size()));
    if (result <= 0) {
      OnSslError(result);
      return;
    }
  }
}

void Transport::Impl::OnHandshakeComplete() {
  // Checked again although the verify callback already did: no key leaves the handshake unless
  // the certificate actually used matches.
  const X509* remote = SSL_get0_peer_certificate(ssl.get());
  if (remote == nullptr) {
    Fail(common::Error("remote sent no certificate"));
    return;
  }
  if (!MatchesRemoteFingerprint(remote)) {
    Fail(common::Error("remote certificate does not match its " + remoteAlgorithm + " fingerprint"));
    return;
  }
  auto exported = ExportKeys();
  if (!exported) {
    Fail(exported.error());
    return;
  }
  keys = std::move(*exported);
  state = State::kConnected;
}

common::Result<SrtpKeyMaterial> Transport::Impl::ExportKeys() {
  const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl.get());
  if (selected == nullptr) return common::Fail("remote negotiated no SRTP protection profile");
  const auto profile = SrtpProtectionProfileFromId(static_cast<std::uint16_t>(selected->id));
  if (!profile) return common::Fail("remote negotiated an SRTP protection profile that was not offered");
  SrtpKeyMaterial material{
      .profile = static_cast<std::uint16_t>(*profile),
      .exported = std::vector<std::uint8_t>(ExportedKeyingMaterialLength(*profile)),
      .isClient = role == Role::kClient,
  };
  if (SSL_export_keying_material(ssl.get(), material.exported.data(), material.exported.size(),
                                 kExporterLabel.data(), kExporterLabel.size(), nullptr, 0, 0) != 1) {
    return common::Fail(detail::TakeOpenSslError("exporting the SRTP keying material failed"));
  }
  return material;
}

void Transport::Impl::OnSslError(int result) {
  const int error = SSL_get_error(ssl.get(), result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
  if (error == SSL_ERROR_ZERO_RETURN) {
    // The remote's close_notify (RFC 5246 section 7.2.1): answer it and close.
    ERR_clear_error();
    SSL_shutdown(ssl.get());
    state = State::kClosed;
    return;
  }
  common::Error reason = FatalErrorReason();
  ERR_clear_error();
  if (state == State::kConnected) {
    // An established association that hits a fatal error is over, not failed.
    failure = std::move(reason);
    state = State::kClosed;
    return;
  }
  Fail(std::move(reason));
}

// The most telling cause of a fatal error: our refusal, the remote's alert, or OpenSSL's queue.
common::Error Transport::Impl::FatalErrorReason() {
  if (refusedRemoteCertificate) {
    return common::Error("remote certificate does not match its " + remoteAlgorithm + " fingerprint");
  }
  if (fatalAlertReceived) {
    return common::Error(std::string("remote sent fatal alert: ") +
                         SSL_alert_desc_string_long(*fatalAlertReceived));
  }
  return detail::TakeOpenSslError("DTLS error");
}

void Transport::Impl::Fail(common::Error reason) {
  failure = common::Error::Wrap("DTLS handshake failed", std::move(reason));
  // When the handshake itself completed, tell the remote the association is over.
  if (SSL_is_init_finished(ssl.get())) SSL_shutdown(ssl.get());
  ERR_clear_error();
  state = State::kFailed;
}

void Transport::Impl::RefreshDeadline(common::TimePoint now) {
  timeval remaining{};
  if ((state != State::kConnecting && state != State::kConnected) ||
      DTLSv1_get_timeout(ssl.get(), &remaining) != 1) {
    deadline.reset();
    return;
  }
  deadline = now + std::chrono::seconds(remaining.tv_sec) + std::chrono::microseconds(remaining.tv_usec);
}

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

common::Result<std::unique_ptr<Transport>> Transport::Create(Role role,
                                                             std::shared_ptr<const Certificate> certificate,
                                                             std::string_view remoteFingerprintAlgorithm,
                                                             std::string_view remoteFingerprint,
                                                             TransportOptions options) {
  if (!certificate) return common::Fail("create DTLS transport: no certificate");
  if (options.mtu > mux::kMaxDatagramSize) {
    return common::Fail(
        fmt::format("create DTLS transport: an MTU of {} exceeds the {} bytes a peer's path takes",
                    options.mtu, mux::kMaxDatagramSize));
  }
  const EVP_MD* digest = detail::DigestForFingerprintAlgorithm(remoteFingerprintAlgorithm);
  if (digest == nullptr) {
    return common::Fail("create DTLS transport: unsupported fingerprint algorithm \"" +
                        std::string(remoteFingerprintAlgorithm) + "\"");
  }
  auto fingerprint = ParseFingerprint(remoteFingerprint);
  if (!fingerprint) return common::FailWrapped("create DTLS transport", fingerprint.error());
  if (fingerprint->size() != static_cast<std::size_t>(EVP_MD_get_size(digest))) {
    return common::Fail("create DTLS transport: fingerprint length does not fit " +
                        std::string(remoteFingerprintAlgorithm));
  }
  auto impl = std::make_unique<Impl>();
  impl->role = role;
  impl->certificate = std::move(certificate);
  impl->remoteAlgorithm = std::string(remoteFingerprintAlgorithm);
  impl->remoteDigest = digest;
  impl->remoteFingerprint = std::move(*fingerprint);
  impl->options = std::move(options);
  if (auto status = impl->Configure(); !status)
    return common::FailWrapped("create DTLS transport", status.error());
  return std::unique_ptr<Transport>(new Transport(std::move(impl)));
}

bool Transport::IsDtlsDatagram(std::span<const std::uint8_t> datagram) {
  return mux::ClassifyDatagram(datagram) == mux::DatagramClass::kDtls;
}

void Transport::Start(common::TimePoint now) {
  if (impl_->state != State::kNew) return;
  impl_->state = State::kConnecting;
  if (impl_->role == Role::kClient) impl_->DriveHandshake();
  impl_->RefreshDeadline(now);
}

void Transport::HandleDatagram(std::span<const std::uint8_t> datagram, common::TimePoint now) {
  if (impl_->state == State::kNew && impl_->role == Role::kServer) Start(now);
  if (!IsDtlsDatagram(datagram)) return;
  if (impl_->state != State::kConnecting && impl_->state != State::kConnected) return;
  impl_->channel.inbound = datagram;
  if (impl_->state == State::kConnecting) {
    impl_->DriveHandshake();
  } else {
    impl_->DrainRecords();
  }
  // OpenSSL reads only when it needs records; what it left is not kept past this call.
  impl_->channel.inbound = {};
  impl_->RefreshDeadline(now);
}

std::optional<std::vector<std::uint8_t>> Transport::PollDatagram() {
  auto& outbound = impl_->channel.outbound;
  if (outbound.empty()) return std::nullopt;
  std::vector<std::uint8_t> datagram = std::move(outbound.front());
  outbound.pop_front();
  return datagram;
}

std::optional<common::TimePoint> Transport::NextTimeout() const { return impl_->deadline; }

void Transport::HandleTimeout(common::TimePoint now) {
  if (!impl_->deadline || now < *impl_->deadline) return;
  ERR_clear_error();
  if (DTLSv1_handle_timeout(impl_->ssl.get()) < 0) {
    impl_->Fail(detail::TakeOpenSslError("retransmission limit reached"));
  }
  impl_->RefreshDeadline(now);
}

State Transport::GetState() const { return impl_->state; }
Role Transport::GetRole() const { return impl_->role; }
const std::optional<common::Error>& Transport::FailureReason() const { return impl_->failure; }
const std::optional<SrtpKeyMaterial>& Transport::KeyMaterial() const { return impl_->keys; }

void Transport::Close() {
  if (impl_->state == State::kConnected) {
    ERR_clear_error();
    SSL_shutdown(impl_->ssl.get());
    ERR_clear_error();
  }
  if (impl_->state != State::kFailed) impl_->state = State::kClosed;
  impl_->deadline.reset();
}

}  // namespace rtc::dtls
