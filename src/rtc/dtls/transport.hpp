#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "rtc/dtls/certificate.hpp"
#include "rtc/dtls/srtp_key_material.hpp"
#include "rtc/mux/datagram_size.hpp"

namespace rtc::dtls {

// The DTLS role, which the remote "a=setup" attribute decides (RFC 8842 section 5).
enum class Role { kClient, kServer };

enum class State {
  kNew,         // created, not started
  kConnecting,  // handshake in progress
  kConnected,   // handshake done, remote certificate matched its fingerprint, SRTP keys exported
  kFailed,      // handshake failed or was refused; FailureReason() says why
  kClosed,      // closed locally, or the remote sent close_notify or a fatal alert
};

// RFC 6347 section 4.2.4.1: retransmission starts at 1 s and doubles up to 60 s.
inline constexpr std::chrono::milliseconds kInitialRetransmitTimeout{1000};
inline constexpr std::chrono::milliseconds kMaxRetransmitTimeout{60000};
// Handshake datagrams stay within 1200 bytes so that a certificate flight fragments below any
// path MTU that WebRTC media itself survives. OpenSSL counts record headers and the record
// protection's overhead in it: it bounds the whole UDP payload.
inline constexpr std::size_t kDefaultMtu = 1200;
static_assert(kDefaultMtu <= mux::kMaxDatagramSize, "DTLS datagrams would exceed what a peer's path takes");

struct TransportOptions {
  // In order of preference; the server's order decides (RFC 5764 section 4.1.1).
  std::vector<SrtpProtectionProfile> srtpProfiles{SrtpProtectionProfile::kAeadAes128Gcm,
                                                  SrtpProtectionProfile::kAes128CmHmacSha1_80};
  std::chrono::milliseconds initialRetransmitTimeout = kInitialRetransmitTimeout;
  // Create refuses one over mux::kMaxDatagramSize.
  std::size_t mtu = kDefaultMtu;
};

// A sans-IO DTLS 1.2 endpoint for DTLS-SRTP (RFC 5764) over OpenSSL: records in, records out,
// the next retransmission deadline reported to the caller's event loop. Not thread-safe; the
// owner serialises calls.
//
// Timers: OpenSSL measures its retransmission deadlines with the system clock (DTLS_set_timer_cb
// chooses only their lengths). NextTimeout() maps OpenSSL's remaining time onto the `now` of the
// latest call, so `now` must come from a clock that runs at real speed (common::Clock).
class Transport {
 public:
  // `remoteFingerprint` is the remote "a=fingerprint" value for `remoteFingerprintAlgorithm`
  // ("sha-256", "sha-384" or "sha-512"); the handshake fails unless the remote certificate's
  // digest equals it.
  static common::Result<std::unique_ptr<Transport>> Create(Role role,
                                                           std::shared_ptr<const Certificate> certificate,
                                                           std::string_view remoteFingerprintAlgorithm,
                                                           std::string_view remoteFingerprint,
                                                           TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Whether the datagram falls in the DTLS range of the RFC 7983 demultiplexing.
  static bool IsDtlsDatagram(std::span<const std::uint8_t> datagram);

  // The client sends its ClientHello; the server waits for one. Only the first call counts.
  void Start(common::TimePoint now);
  // One received datagram of DTLS records. A server that has not been started starts on it (the
  // remote may finish ICE first); a client ignores datagrams until Start. Records that fail to
  // parse or authenticate are dropped without harming the association.
  void HandleDatagram(std::span<const std::uint8_t> datagram, common::TimePoint now);
  // The next datagram to send, oldest first; each holds whole records within the MTU.
  std::optional<std::vector<std::uint8_t>> PollDatagram();
  // When HandleTimeout wants to be called; nullopt while no retransmission timer runs.
  std::optional<common::TimePoint> NextTimeout() const;
  // Retransmits the last flight once its timer has expired; the handshake fails after OpenSSL's
  // limit of retransmissions.
  void HandleTimeout(common::TimePoint now);

  State GetState() const;
  Role GetRole() const;
  // Why the transport failed, or why the remote ended the association with a fatal alert.
  const std::optional<common::Error>& FailureReason() const;
  // The SRTP keying material; set when the transport connects and kept after it closes.
  const std::optional<SrtpKeyMaterial>& KeyMaterial() const;

  // Sends close_notify when connected (to be collected with PollDatagram) and ends in kClosed.
  // A handshake in progress is abandoned silently: OpenSSL cannot send close_notify mid-handshake.
  void Close();

  struct Impl;

 private:
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rtc::dtls
