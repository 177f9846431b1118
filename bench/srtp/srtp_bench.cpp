// Protect cost of one 1200-byte RTP packet: this library against libsrtp2, and next to the
// sendto it precedes on the hot path (loopback UDP).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "common/bytes.hpp"
#include "rtc/srtp/context.hpp"

namespace {

using rtc::srtp::Context;
using rtc::srtp::MasterKey;
using rtc::srtp::ParamsOf;
using rtc::srtp::Profile;

constexpr std::size_t kPacketSize = 1200;

MasterKey BenchKey(Profile profile) {
  const auto params = ParamsOf(profile);
  MasterKey master{std::vector<std::uint8_t>(params.keyLength, 0x42),
                   std::vector<std::uint8_t>(params.saltLength, 0x17)};
  return master;
}

std::array<std::uint8_t, kPacketSize> PlainPacket() {
  std::array<std::uint8_t, kPacketSize> packet{};
  common::ByteWriter w(packet);
  w.U32(0x80600000);  // V=2, PT=96, seq 0
  w.U32(123456);      // timestamp
  w.U32(0xdecafbad);  // SSRC
  for (std::size_t i = 12; i < kPacketSize; ++i) packet[i] = static_cast<std::uint8_t>(i);
  return packet;
}

// Refreshes the buffer with the next plaintext packet: a new sequence number each time.
struct PacketSource {
  std::array<std::uint8_t, kPacketSize> plain = PlainPacket();
  std::array<std::uint8_t, kPacketSize + Context::kMaxTrailer + 64> buffer{};
  std::uint16_t seq = 0;
  std::uint8_t* Next() {
    std::memcpy(buffer.data(), plain.data(), kPacketSize);
    common::ByteWriter::StoreU16(buffer.data() + 2, seq++);
    return buffer.data();
  }
};

class LoopbackPair {
 public:
  LoopbackPair() {
    receiver_ = socket(AF_INET, SOCK_DGRAM, 0);
    sender_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(receiver_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    socklen_t length = sizeof target_;
    getsockname(receiver_, reinterpret_cast<sockaddr*>(&target_), &length);
  }
  ~LoopbackPair() {
    close(sender_);
    close(receiver_);
  }
  bool Ok() const { return sender_ >= 0 && receiver_ >= 0 && target_.sin_port != 0; }
  // The receiver never reads: once its buffer fills, the kernel drops, which keeps sendto's cost.
  ssize_t Send(const std::uint8_t* data, std::size_t size) {
    return sendto(sender_, data, size, 0, reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
  }

 private:
  int sender_ = -1;
  int receiver_ = -1;
  sockaddr_in target_{};
};

void BM_ProtectRtp(benchmark::State& state, Profile profile) {
  auto context = Context::Create(profile, BenchKey(profile)).value();
  PacketSource source;
  for (auto _ : state) {
    std::uint8_t* packet = source.Next();
    auto length = context->ProtectRtp(std::span(packet, source.buffer.size()), kPacketSize);
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}

struct LibsrtpDeleter {
  void operator()(srtp_ctx_t_* session) const { srtp_dealloc(session); }
};

void BM_LibsrtpProtectRtp(benchmark::State& state, Profile profile) {
  // libsrtp2 refuses a second srtp_init without a shutdown in between.
  if (srtp_init() != srtp_err_status_ok) return state.SkipWithError("srtp_init failed");
  struct Shutdown {
    ~Shutdown() { srtp_shutdown(); }
  } shutdown;
  srtp_policy_t policy{};
  if (profile == Profile::kAeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  const MasterKey master = BenchKey(profile);
  std::vector<std::uint8_t> key = master.key;
  key.insert(key.end(), master.salt.begin(), master.salt.end());
  policy.ssrc.type = ssrc_any_outbound;
  policy.key = key.data();
  policy.allow_repeat_tx = 1;
  srtp_t raw = nullptr;
  if (srtp_create(&raw, &policy) != srtp_err_status_ok) return state.SkipWithError("srtp_create failed");
  std::unique_ptr<srtp_ctx_t_, LibsrtpDeleter> session(raw);
  PacketSource source;
  for (auto _ : state) {
    int length = static_cast<int>(kPacketSize);
    benchmark::DoNotOptimize(srtp_protect(session.get(), source.Next(), &length));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}

void BM_ProtectRtpAndSend(benchmark::State& state, Profile profile) {
  auto context = Context::Create(profile, BenchKey(profile)).value();
  LoopbackPair sockets;
  if (!sockets.Ok()) return state.SkipWithError("loopback sockets unavailable");
  PacketSource source;
  for (auto _ : state) {
    std::uint8_t* packet = source.Next();
    const auto length = context->ProtectRtp(std::span(packet, source.buffer.size()), kPacketSize);
    benchmark::DoNotOptimize(sockets.Send(packet, length.value_or(0)));
  }
}

void BM_RawSend(benchmark::State& state) {
  LoopbackPair sockets;
  if (!sockets.Ok()) return state.SkipWithError("loopback sockets unavailable");
  PacketSource source;
  for (auto _ : state) benchmark::DoNotOptimize(sockets.Send(source.Next(), kPacketSize + 10));
}

// Protect on one context and unprotect on its peer: the receive path including replay bookkeeping.
void BM_ProtectUnprotectRtp(benchmark::State& state, Profile profile) {
  auto sender = Context::Create(profile, BenchKey(profile)).value();
  auto receiver = Context::Create(profile, BenchKey(profile)).value();
  PacketSource source;
  for (auto _ : state) {
    std::uint8_t* packet = source.Next();
    const std::span buffer(packet, source.buffer.size());
    const auto length = sender->ProtectRtp(buffer, kPacketSize);
    auto plain = receiver->UnprotectRtp(buffer, length.value_or(0));
    benchmark::DoNotOptimize(plain);
  }
}

BENCHMARK_CAPTURE(BM_ProtectRtp, Gcm, Profile::kAeadAes128Gcm);
BENCHMARK_CAPTURE(BM_ProtectRtp, CmSha1_80, Profile::kAes128CmHmacSha1_80);
BENCHMARK_CAPTURE(BM_LibsrtpProtectRtp, Gcm, Profile::kAeadAes128Gcm);
BENCHMARK_CAPTURE(BM_LibsrtpProtectRtp, CmSha1_80, Profile::kAes128CmHmacSha1_80);
BENCHMARK_CAPTURE(BM_ProtectUnprotectRtp, Gcm, Profile::kAeadAes128Gcm);
BENCHMARK_CAPTURE(BM_ProtectUnprotectRtp, CmSha1_80, Profile::kAes128CmHmacSha1_80);
BENCHMARK_CAPTURE(BM_ProtectRtpAndSend, Gcm, Profile::kAeadAes128Gcm);
BENCHMARK_CAPTURE(BM_ProtectRtpAndSend, CmSha1_80, Profile::kAes128CmHmacSha1_80);
BENCHMARK(BM_RawSend);

}  // namespace
