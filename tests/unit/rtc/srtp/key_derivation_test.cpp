#include "rtc/srtp/key_derivation.hpp"

#include <gtest/gtest.h>

#include "rtc/srtp/keying_material.hpp"
#include "test_packets.hpp"

namespace rtc::srtp {
namespace {

using testing::Hex;

// RFC 3711 Appendix B.3.
const auto kB3MasterKey = Hex("E1F97A0D3E018BE0D64FA32C06DE4139");
const auto kB3MasterSalt = Hex("0EC675AD498AFEEBB6960B3AABE6");

TEST(KeyDerivation, MatchesRfc3711AppendixB3) {
  EXPECT_EQ(DeriveSessionKey(kB3MasterKey, kB3MasterSalt, KeyLabel::kRtpCipher, 16).value(),
            Hex("C61E7A93744F39EE10734AFE3FF7A087"));
  EXPECT_EQ(DeriveSessionKey(kB3MasterKey, kB3MasterSalt, KeyLabel::kRtpSalt, 14).value(),
            Hex("30CBBC08863D8C85D49DB34A9AE1"));
  // The appendix prints 94 octets of the auth-key PRF output: six AES blocks.
  EXPECT_EQ(DeriveSessionKey(kB3MasterKey, kB3MasterSalt, KeyLabel::kRtpAuth, 94).value(),
            Hex("CEBE321F6FF7716B6FD4AB49AF256A15 6D38BAA48F0A0ACF3C34E2359E6CDBCE"
                "E049646C43D9327AD175578EF7227098 6371C10C9A369AC2F94A8C5FBCDDDC25"
                "6D6E919A48B610EF17C2041E47403576 6B68642C59BBFC2F34DB60DBDFB2"));
}

TEST(KeyDerivation, SessionKeysHaveProfileLengthsAndDistinctLabels) {
  const MasterKey master{kB3MasterKey, kB3MasterSalt};
  const auto rtp = DeriveSessionKeys(Profile::kAes128CmHmacSha1_80, master, Protocol::kRtp).value();
  const auto rtcp = DeriveSessionKeys(Profile::kAes128CmHmacSha1_80, master, Protocol::kRtcp).value();
  EXPECT_EQ(rtp.cipherKey, Hex("C61E7A93744F39EE10734AFE3FF7A087"));
  EXPECT_EQ(rtp.salt, Hex("30CBBC08863D8C85D49DB34A9AE1"));
  EXPECT_EQ(rtp.authKey, Hex("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"));
  EXPECT_EQ(rtcp.cipherKey, DeriveSessionKey(kB3MasterKey, kB3MasterSalt, KeyLabel::kRtcpCipher, 16).value());
  EXPECT_NE(rtcp.cipherKey, rtp.cipherKey);
  EXPECT_EQ(rtcp.authKey.size(), 20u);
  EXPECT_NE(rtcp.authKey, rtp.authKey);
}

// RFC 9335 Appendix A.2 prints the AEAD_AES_128_GCM session key and 96-bit salt for this master
// key and salt, which pins how a 96-bit master salt enters the PRF.
TEST(KeyDerivation, GcmUsesTheTwelveByteSaltAsHighOrderOctets) {
  const MasterKey master{Hex("000102030405060708090a0b0c0d0e0f"), Hex("a0a1a2a3a4a5a6a7a8a9aaab")};
  const auto rtp = DeriveSessionKeys(Profile::kAeadAes128Gcm, master, Protocol::kRtp).value();
  EXPECT_EQ(rtp.cipherKey, Hex("077c6143cb221bc355ff23d5f984a16e"));
  EXPECT_EQ(rtp.salt, Hex("9af3e95364ebac9c99c5a7c4"));
  EXPECT_TRUE(rtp.authKey.empty());
}

TEST(KeyDerivation, RejectsMasterKeysOfTheWrongLength) {
  const MasterKey cmSized{kB3MasterKey, kB3MasterSalt};
  EXPECT_FALSE(DeriveSessionKeys(Profile::kAeadAes128Gcm, cmSized, Protocol::kRtp));
  const MasterKey shortKey{Hex("0001"), kB3MasterSalt};
  EXPECT_FALSE(DeriveSessionKeys(Profile::kAes128CmHmacSha1_80, shortKey, Protocol::kRtp));
}

struct SplitCase {
  Profile profile;
  std::size_t keyLength;
  std::size_t saltLength;
};

class SplitKeyingMaterial : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitKeyingMaterial, GivesEachRoleItsWriteKeys) {
  const SplitCase c = GetParam();
  ASSERT_EQ(ExportedKeyingMaterialLength(c.profile), 2 * (c.keyLength + c.saltLength));
  std::vector<std::uint8_t> exported(ExportedKeyingMaterialLength(c.profile));
  for (std::size_t i = 0; i < exported.size(); ++i) exported[i] = static_cast<std::uint8_t>(i);
  auto slice = [&](std::size_t from, std::size_t n) {
    return std::vector<std::uint8_t>(exported.begin() + from, exported.begin() + from + n);
  };
  const MasterKey client{slice(0, c.keyLength), slice(2 * c.keyLength, c.saltLength)};
  const MasterKey server{slice(c.keyLength, c.keyLength),
                         slice(2 * c.keyLength + c.saltLength, c.saltLength)};

  const auto [clientLocal, clientRemote] = SplitExportedKeyingMaterial(c.profile, exported, true).value();
  EXPECT_EQ(clientLocal.key, client.key);
  EXPECT_EQ(clientLocal.salt, client.salt);
  EXPECT_EQ(clientRemote.key, server.key);
  EXPECT_EQ(clientRemote.salt, server.salt);

  const auto [serverLocal, serverRemote] = SplitExportedKeyingMaterial(c.profile, exported, false).value();
  EXPECT_EQ(serverLocal.key, server.key);
  EXPECT_EQ(serverLocal.salt, server.salt);
  EXPECT_EQ(serverRemote.key, client.key);
  EXPECT_EQ(serverRemote.salt, client.salt);

  exported.pop_back();
  EXPECT_FALSE(SplitExportedKeyingMaterial(c.profile, exported, true));
}

INSTANTIATE_TEST_SUITE_P(Profiles, SplitKeyingMaterial,
                         ::testing::Values(SplitCase{Profile::kAes128CmHmacSha1_80, 16, 14},
                                           SplitCase{Profile::kAeadAes128Gcm, 16, 12}));

TEST(Profile, MapsOnlyImplementedIds) {
  EXPECT_EQ(ProfileFromId(0x0001), Profile::kAes128CmHmacSha1_80);
  EXPECT_EQ(ProfileFromId(0x0007), Profile::kAeadAes128Gcm);
  EXPECT_EQ(ProfileFromId(0x0002), std::nullopt);  // AES_CM_128_HMAC_SHA1_32
  EXPECT_EQ(ProfileFromId(0x0008), std::nullopt);  // AEAD_AES_256_GCM
}

}  // namespace
}  // namespace rtc::srtp
