#include "rtc/dtls/datagram_bio.hpp"

#include <algorithm>
#include <cstring>

namespace rtc::dtls::detail {
namespace {

DatagramChannel* ChannelOf(BIO* bio) { return static_cast<DatagramChannel*>(BIO_get_data(bio)); }

int ReadDatagram(BIO* bio, char* out, int size) {
  DatagramChannel* channel = ChannelOf(bio);
  BIO_clear_retry_flags(bio);
  if (channel->inbound.empty()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  // A datagram longer than the buffer is truncated, as recv() truncates it.
  const std::size_t length = std::min(channel->inbound.size(), static_cast<std::size_t>(std::max(size, 0)));
  std::memcpy(out, channel->inbound.data(), length);
  channel->inbound = {};
  return static_cast<int>(length);
}

int WriteDatagram(BIO* bio, const char* in, int size) {
  DatagramChannel* channel = ChannelOf(bio);
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  if (channel->outbound.size() < channel->outboundLimit) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(in);
    channel->outbound.emplace_back(bytes, bytes + size);
  }
  return size;
}

long ControlDatagram(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(ChannelOf(bio)->inbound.size());
    default:
      // Nothing is ever pending for writing (BIO_CTRL_WPENDING), and the datagram controls
      // (MTU queries and overhead, peer addresses, timeouts) have no meaning here: the MTU is set
      // on the SSL object and OpenSSL's own timer drives retransmission.
      return 0;
  }
}

int CreateDatagram(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The channel belongs to the transport; nothing to free.
int DestroyDatagram(BIO*) { return 1; }

}  // namespace

common::Result<BioMethodPtr> NewDatagramBioMethod() {
  // A fixed type rather than BIO_get_new_index(), whose process-wide pool runs out after about
  // a hundred calls.
  BioMethodPtr method(BIO_meth_new(BIO_TYPE_SOURCE_SINK, "rtc datagram"));
  if (!method || BIO_meth_set_read(method.get(), ReadDatagram) != 1 ||
      BIO_meth_set_write(method.get(), WriteDatagram) != 1 ||
      BIO_meth_set_ctrl(method.get(), ControlDatagram) != 1 ||
      BIO_meth_set_create(method.get(), CreateDatagram) != 1 ||
      BIO_meth_set_destroy(method.get(), DestroyDatagram) != 1) {
    return common::Fail(TakeOpenSslError("creating the datagram BIO method failed"));
  }
  return method;
}

BIO* NewDatagramBio(const BIO_METHOD* method, DatagramChannel* channel) {
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, channel);
  return bio;
}

}  // namespace rtc::dtls::detail
