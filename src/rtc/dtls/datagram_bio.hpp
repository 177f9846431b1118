#pragma once

// A BIO that keeps datagram boundaries, for this folder's sources only: each read yields one
// whole received datagram and each write OpenSSL makes is queued as one datagram to send. A
// memory BIO would merge writes into one byte stream and make OpenSSL size records against the
// bytes already queued.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "rtc/dtls/openssl_handles.hpp"

namespace rtc::dtls::detail {

struct DatagramChannel {
  // The datagram being handled; one read consumes it.
  std::span<const std::uint8_t> inbound;
  // Datagrams to send, oldest first; at most `outboundLimit`, later ones are dropped as a full
  // socket buffer would drop them (DTLS retransmits what is lost).
  std::deque<std::vector<std::uint8_t>> outbound;
  std::size_t outboundLimit = 0;
};

common::Result<BioMethodPtr> NewDatagramBioMethod();
// A BIO over `channel`, which must outlive it; the caller owns one reference.
BIO* NewDatagramBio(const BIO_METHOD* method, DatagramChannel* channel);

}  // namespace rtc::dtls::detail
