#include "rtc/dtls/transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <thread>
#include <utility>

namespace rtc::dtls {
namespace {

using common::Clock;
using ::testing::HasSubstr;

constexpr std::uint16_t kGcm = 0x0007;
constexpr std::uint16_t kCm = 0x0001;

// OpenSSL times retransmissions by the system clock, so lossy tests really wait; a short initial
// timeout keeps that to a fraction of a second. It stays above OpenSSL's 15 ms "already expired"
// margin so that a pending timer never fires on its own during reads.
TransportOptions TestOptions() {
  TransportOptions options;
  options.initialRetransmitTimeout = std::chrono::milliseconds(50);
  return options;
}

std::shared_ptr<const Certificate> NewCertificate() {
  auto certificate = Certificate::Generate();
  EXPECT_TRUE(certificate) << certificate.error().Text();
  return certificate ? *certificate : nullptr;
}

std::unique_ptr<Transport> NewTransport(Role role, std::shared_ptr<const Certificate> own,
                                        const std::string& remoteFingerprint,
                                        TransportOptions options = TestOptions()) {
  auto transport = Transport::Create(role, std::move(own), "sha-256", remoteFingerprint, std::move(options));
  EXPECT_TRUE(transport) << transport.error().Text();
  return transport ? std::move(*transport) : nullptr;
}

// Which burst of which side (0 = first transport of the link) to lose.
using DropRule = std::function<bool(int side, int burst)>;

struct Side {
  std::unique_ptr<Transport> transport;
  std::vector<std::vector<std::uint8_t>> pending;
  int bursts = 0;
  int timerDatagrams = 0;  // sent from HandleTimeout, i.e. retransmitted on a timer
  std::size_t largestDatagram = 0;

  void Collect() {
    while (auto datagram = transport->PollDatagram()) {
      largestDatagram = std::max(largestDatagram, datagram->size());
      pending.push_back(std::move(*datagram));
    }
  }
};

// Two transports joined in memory. A burst is all that one side sent since it was last drained:
// one flight, or one retransmission of it.
class Link {
 public:
  Link(std::unique_ptr<Transport> first, std::unique_ptr<Transport> second) {
    sides_[0].transport = std::move(first);
    sides_[1].transport = std::move(second);
  }

  Transport& operator[](int side) { return *sides_[side].transport; }
  const Side& side(int index) const { return sides_[index]; }

  void StartBoth() {
    for (Side& side : sides_) side.transport->Start(Clock::now());
  }

  // Exchanges datagrams, waiting out retransmission timers, until nothing is in flight and no
  // side is still connecting.
  void Run(const DropRule& drop = {}) {
    constexpr int kMaxRounds = 200;
    for (int round = 0; round < kMaxRounds; ++round) {
      if (Exchange(drop)) continue;
      if (!Connecting(0) && !Connecting(1)) return;
      if (!WaitForTimers()) return;
    }
    ADD_FAILURE() << "the link did not settle";
  }

  void Deliver(int to, std::span<const std::uint8_t> datagram) {
    sides_[to].transport->HandleDatagram(datagram, Clock::now());
  }

 private:
  bool Connecting(int side) { return sides_[side].transport->GetState() == State::kConnecting; }

  bool Exchange(const DropRule& drop) {
    bool moved = false;
    for (int from = 0; from < 2; ++from) {
      Side& sender = sides_[from];
      sender.Collect();
      if (sender.pending.empty()) continue;
      moved = true;
      const auto burst = std::exchange(sender.pending, {});
      const int index = sender.bursts++;
      if (drop && drop(from, index)) continue;
      for (const auto& datagram : burst) Deliver(1 - from, datagram);
    }
    return moved;
  }

  bool WaitForTimers() {
    std::optional<Clock::time_point> earliest;
    for (Side& side : sides_) {
      const auto deadline = side.transport->NextTimeout();
      if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
    }
    if (!earliest) return false;
    std::this_thread::sleep_until(*earliest);
    for (Side& side : sides_) {
      side.transport->HandleTimeout(Clock::now());
      const std::size_t before = side.pending.size();
      side.Collect();
      side.timerDatagrams += static_cast<int>(side.pending.size() - before);
    }
    return true;
  }

  std::array<Side, 2> sides_;
};

// A client (side 0) and a server (side 1) that pin each other's certificates.
Link ClientServerLink(TransportOptions clientOptions = TestOptions(),
                      TransportOptions serverOptions = TestOptions()) {
  const auto clientCertificate = NewCertificate();
  const auto serverCertificate = NewCertificate();
  return Link(
      NewTransport(Role::kClient, clientCertificate, serverCertificate->Fingerprint(), clientOptions),
      NewTransport(Role::kServer, serverCertificate, clientCertificate->Fingerprint(), serverOptions));
}

void ExpectConnectedWithSharedKeys(Link& link, std::uint16_t profile, std::size_t exportedLength) {
  for (int side = 0; side < 2; ++side) {
    ASSERT_EQ(link[side].GetState(), State::kConnected)
        << "side " << side << ": " << (link[side].FailureReason() ? link[side].FailureReason()->Text() : "");
    ASSERT_TRUE(link[side].KeyMaterial()) << "side " << side;
    EXPECT_EQ(link[side].KeyMaterial()->profile, profile) << "side " << side;
    EXPECT_EQ(link[side].KeyMaterial()->exported.size(), exportedLength) << "side " << side;
    EXPECT_EQ(link[side].KeyMaterial()->isClient, link[side].GetRole() == Role::kClient) << "side " << side;
  }
  EXPECT_EQ(link[0].KeyMaterial()->exported, link[1].KeyMaterial()->exported);
}

class RoleAssignmentTest : public ::testing::TestWithParam<Role> {};

TEST_P(RoleAssignmentTest, HandshakeExportsTheSameKeysOnBothSides) {
  const auto firstCertificate = NewCertificate();
  const auto secondCertificate = NewCertificate();
  const Role firstRole = GetParam();
  const Role secondRole = firstRole == Role::kClient ? Role::kServer : Role::kClient;
  Link link(NewTransport(firstRole, firstCertificate, secondCertificate->Fingerprint()),
            NewTransport(secondRole, secondCertificate, firstCertificate->Fingerprint()));
  EXPECT_EQ(link[0].GetState(), State::kNew);
  link.StartBoth();
  link.Run();

  ExpectConnectedWithSharedKeys(link, kGcm, 2 * (16 + 12));
  const auto& exported = link[0].KeyMaterial()->exported;
  const std::span<const std::uint8_t> clientKey(exported.data(), 16);
  const std::span<const std::uint8_t> serverKey(exported.data() + 16, 16);
  EXPECT_FALSE(std::ranges::equal(clientKey, serverKey)) << "the two directions must not share a key";
  EXPECT_FALSE(link[0].FailureReason());
  EXPECT_FALSE(link[1].FailureReason());
  for (int side = 0; side < 2; ++side) EXPECT_LE(link.side(side).largestDatagram, kDefaultMtu);
}

INSTANTIATE_TEST_SUITE_P(BothRoles, RoleAssignmentTest, ::testing::Values(Role::kClient, Role::kServer),
                         [](const auto& info) {
                           return info.param == Role::kClient ? "FirstIsClient" : "FirstIsServer";
                         });

TEST(TransportTest, NegotiatesTheServersPreferredCommonSrtpProfile) {
  using P = SrtpProtectionProfile;
  struct Case {
    const char* name;
    std::vector<P> client;
    std::vector<P> server;
    std::optional<std::uint16_t> expected;
  };
  const std::vector<P> both{P::kAeadAes128Gcm, P::kAes128CmHmacSha1_80};
  const Case cases[] = {
      {"both offer both", both, both, kGcm},
      {"client only CM", {P::kAes128CmHmacSha1_80}, both, kCm},
      {"server only CM", both, {P::kAes128CmHmacSha1_80}, kCm},
      {"server prefers CM", both, {P::kAes128CmHmacSha1_80, P::kAeadAes128Gcm}, kCm},
      {"nothing in common", {P::kAeadAes128Gcm}, {P::kAes128CmHmacSha1_80}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions clientOptions = TestOptions();
    clientOptions.srtpProfiles = c.client;
    TransportOptions serverOptions = TestOptions();
    serverOptions.srtpProfiles = c.server;
    Link link = ClientServerLink(clientOptions, serverOptions);
    link.StartBoth();
    link.Run();
    if (c.expected) {
      ExpectConnectedWithSharedKeys(link, *c.expected, *c.expected == kGcm ? 56 : 60);
      continue;
    }
    for (int side = 0; side < 2; ++side) {
      EXPECT_EQ(link[side].GetState(), State::kFailed) << "side " << side;
      EXPECT_FALSE(link[side].KeyMaterial()) << "side " << side;
    }
    ASSERT_TRUE(link[0].FailureReason());
    EXPECT_THAT(link[0].FailureReason()->Text(), HasSubstr("SRTP protection profile"));
  }
}

TEST(TransportTest, RetransmitsLostFlightsOnItsTimer) {
  constexpr int kClient = 0;
  constexpr int kServer = 1;
  struct Case {
    const char* name;
    DropRule drop;
  };
  const auto lose = [](int side, int burst) { return [=](int s, int b) { return s == side && b == burst; }; };
  const Case cases[] = {
      {"ClientHello lost", lose(kClient, 0)},
      {"server's first flight lost", lose(kServer, 0)},
      {"client's certificate flight lost", lose(kClient, 1)},
      // The server is connected already; the client's retransmission makes it resend.
      {"server's Finished lost", lose(kServer, 1)},
      {"every first transmission lost", [](int, int burst) { return burst % 2 == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link = ClientServerLink();
    link.StartBoth();
    link.Run(c.drop);
    ExpectConnectedWithSharedKeys(link, kGcm, 56);
    EXPECT_GT(link.side(kClient).timerDatagrams + link.side(kServer).timerDatagrams, 0);
    // Retransmitted flights, the certificates and the encrypted Finished among them, are sized
    // as the first ones were: within what a peer's path takes.
    for (int side = 0; side < 2; ++side)
      EXPECT_LE(link.side(side).largestDatagram, mux::kMaxDatagramSize) << "side " << side;
  }
}

TEST(TransportTest, RefusesACertificateThatDoesNotMatchTheFingerprint) {
  for (const Role pinningWrong : {Role::kClient, Role::kServer}) {
    SCOPED_TRACE(pinningWrong == Role::kClient ? "client pins a stranger" : "server pins a stranger");
    const auto clientCertificate = NewCertificate();
    const auto serverCertificate = NewCertificate();
    const auto stranger = NewCertificate();
    const auto& clientPin = pinningWrong == Role::kClient ? stranger : serverCertificate;
    const auto& serverPin = pinningWrong == Role::kServer ? stranger : clientCertificate;
    Link link(NewTransport(Role::kClient, clientCertificate, clientPin->Fingerprint()),
              NewTransport(Role::kServer, serverCertificate, serverPin->Fingerprint()));
    link.StartBoth();
    link.Run();

    const int refusing = pinningWrong == Role::kClient ? 0 : 1;
    for (int side = 0; side < 2; ++side) {
      EXPECT_EQ(link[side].GetState(), State::kFailed) << "side " << side;
      EXPECT_FALSE(link[side].KeyMaterial()) << "side " << side;
      ASSERT_TRUE(link[side].FailureReason()) << "side " << side;
    }
    EXPECT_EQ(link[refusing].FailureReason()->Text(),
              "DTLS handshake failed: remote certificate does not match its sha-256 fingerprint");
    EXPECT_THAT(link[1 - refusing].FailureReason()->Text(),
                HasSubstr("remote sent fatal alert: bad certificate"));
  }
}

TEST(TransportTest, CloseNotifyClosesTheRemote) {
  for (const int closing : {0, 1}) {
    SCOPED_TRACE(closing == 0 ? "client closes" : "server closes");
    Link link = ClientServerLink();
    link.StartBoth();
    link.Run();
    ASSERT_EQ(link[1 - closing].GetState(), State::kConnected);
    link[closing].Close();
    EXPECT_EQ(link[closing].GetState(), State::kClosed);
    link.Run();
    EXPECT_EQ(link[1 - closing].GetState(), State::kClosed);
    EXPECT_FALSE(link[1 - closing].FailureReason()) << "an orderly close is no failure";
    EXPECT_FALSE(link[1 - closing].NextTimeout());
  }
}

TEST(TransportTest, AServerStartsOnTheFirstClientHello) {
  Link link = ClientServerLink();
  link[0].Start(Clock::now());
  EXPECT_EQ(link[1].GetState(), State::kNew);
  link.Run();
  ExpectConnectedWithSharedKeys(link, kGcm, 56);
}

TEST(TransportTest, FragmentsFlightsToTheMtu) {
  TransportOptions options = TestOptions();
  options.mtu = 300;  // below the certificate message, so it must be fragmented
  Link link = ClientServerLink(options, options);
  link.StartBoth();
  link.Run();
  ExpectConnectedWithSharedKeys(link, kGcm, 56);
  for (int side = 0; side < 2; ++side) EXPECT_LE(link.side(side).largestDatagram, 300u) << "side " << side;
}

// Datagrams an attacker or a confused peer can send. Each header is
// type(1) version(2) epoch(2) sequence(6) length(2), RFC 6347 section 4.1.
std::vector<std::vector<std::uint8_t>> RecordLayerGarbage() {
  std::vector<std::vector<std::uint8_t>> garbage{
      {0x17},                                                                          // a lone type byte
      {0x16, 0xfe, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x40},  // length past the end
      {0x16, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x01},  // bad version
      {0x80, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef},              // RTP, not DTLS
  };
  // Application data in epoch 1 that cannot authenticate.
  std::vector<std::uint8_t> forged{0x17, 0xfe, 0xfd, 0x00, 0x01, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x09, 0x00, 0x40};
  forged.resize(forged.size() + 0x40, 0xa5);
  garbage.push_back(forged);
  // An oversized datagram of noise.
  std::vector<std::uint8_t> noise(3000);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 37 + 22);
  noise[0] = 0x16;
  garbage.push_back(noise);
  return garbage;
}

// Records that parse but are not authenticated once the handshake has switched to epoch 1.
std::vector<std::vector<std::uint8_t>> UnauthenticatedPlaintext() {
  return {
      // fatal(2) handshake_failure(40) alert in epoch 0
      {0x15, 0xfe, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x02, 0x02, 0x28},
      // close_notify in epoch 0
      {0x15, 0xfe, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x31, 0x00, 0x02, 0x01, 0x00},
      // change_cipher_spec in epoch 0
      {0x14, 0xfe, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32, 0x00, 0x01, 0x01},
      // a ClientHello fragment header with a bogus body in epoch 0
      {0x16, 0xfe, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x33, 0x00, 0x10, 0x01, 0x00,
       0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xde, 0xad, 0xbe, 0xef},
      // a fatal alert in epoch 1 whose ciphertext does not authenticate
      {0x15, 0xfe, 0xfd, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x00, 0x20, 0x01, 0x02,
       0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11,
       0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20},
  };
}

TEST(TransportTest, MalformedRecordsDuringTheHandshakeAreDropped) {
  Link link = ClientServerLink();
  for (const auto& datagram : RecordLayerGarbage()) link.Deliver(1, datagram);  // starts the server
  link[0].Start(Clock::now());
  for (const auto& datagram : RecordLayerGarbage()) link.Deliver(0, datagram);
  link.Run();
  ExpectConnectedWithSharedKeys(link, kGcm, 56);
}

TEST(TransportTest, GarbageDoesNotHarmAnEstablishedAssociation) {
  Link link = ClientServerLink();
  link.StartBoth();
  link.Run();
  ASSERT_EQ(link[0].GetState(), State::kConnected);
  const auto keys = link[0].KeyMaterial()->exported;
  auto garbage = RecordLayerGarbage();
  for (auto& datagram : UnauthenticatedPlaintext()) garbage.push_back(std::move(datagram));
  for (int side = 0; side < 2; ++side) {
    for (const auto& datagram : garbage) {
      link.Deliver(side, datagram);
      ASSERT_EQ(link[side].GetState(), State::kConnected)
          << "side " << side << " after a datagram of " << datagram.size() << " bytes";
    }
  }
  link.Run();
  EXPECT_EQ(link[1].KeyMaterial()->exported, keys);
  // The association still carries authentic records.
  link[0].Close();
  link.Run();
  EXPECT_EQ(link[1].GetState(), State::kClosed);
}

TEST(TransportTest, CreateRefusesUnusableParameters) {
  const auto certificate = NewCertificate();
  const std::string sha256Pin = certificate->Fingerprint();
  const std::string sha1Length = sha256Pin.substr(0, 20 * 3 - 1);
  struct Case {
    const char* name;
    std::string algorithm;
    std::string fingerprint;
    TransportOptions options;
    const char* error;
  };
  TransportOptions noProfiles = TestOptions();
  noProfiles.srtpProfiles.clear();
  TransportOptions tinyMtu = TestOptions();
  tinyMtu.mtu = 64;
  TransportOptions pathExceedingMtu = TestOptions();
  pathExceedingMtu.mtu = mux::kMaxDatagramSize + 1;
  const Case cases[] = {
      {"md5", "md5", sha256Pin, TestOptions(), "unsupported fingerprint algorithm \"md5\""},
      {"sha-1", "sha-1", sha1Length, TestOptions(), "unsupported fingerprint algorithm \"sha-1\""},
      {"not hex", "sha-256", "ZZ" + sha256Pin.substr(2), TestOptions(), "not hex"},
      {"short for sha-256", "sha-256", sha1Length, TestOptions(), "fingerprint length does not fit sha-256"},
      {"long for sha-256", "sha-512", sha256Pin, TestOptions(), "fingerprint length does not fit sha-512"},
      {"empty", "sha-256", "", TestOptions(), "colon-separated"},
      {"no SRTP profile", "sha-256", sha256Pin, noProfiles, "SRTP protection profiles"},
      {"tiny MTU", "sha-256", sha256Pin, tinyMtu, "MTU"},
      {"MTU over a peer's path", "sha-256", sha256Pin, pathExceedingMtu,
       "MTU of 1233 exceeds the 1232 bytes"},
  };
  for (const Case& c : cases) {
    const auto transport =
        Transport::Create(Role::kClient, certificate, c.algorithm, c.fingerprint, c.options);
    ASSERT_FALSE(transport) << c.name;
    EXPECT_THAT(transport.error().Text(), HasSubstr(c.error)) << c.name;
    EXPECT_THAT(transport.error().Text(), ::testing::StartsWith("create DTLS transport")) << c.name;
  }
  EXPECT_FALSE(Transport::Create(Role::kClient, nullptr, "sha-256", sha256Pin));
  EXPECT_TRUE(Transport::Create(Role::kClient, certificate, "SHA-256", sha256Pin))
      << "names are case-insensitive";
}

TEST(TransportTest, DemultiplexesDtlsByFirstByte) {
  // RFC 7983: 0..3 STUN, 20..63 DTLS, 128..191 RTP/RTCP.
  for (const std::uint8_t first : {0, 1, 3, 19, 64, 127, 128, 191, 255}) {
    EXPECT_FALSE(Transport::IsDtlsDatagram(std::vector<std::uint8_t>{first, 0})) << int(first);
  }
  for (const std::uint8_t first : {20, 22, 23, 63}) {
    EXPECT_TRUE(Transport::IsDtlsDatagram(std::vector<std::uint8_t>{first, 0})) << int(first);
  }
  EXPECT_FALSE(Transport::IsDtlsDatagram({}));
}

}  // namespace
}  // namespace rtc::dtls
