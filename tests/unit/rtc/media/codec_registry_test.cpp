#include "rtc/media/codec_registry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rtc::media {
namespace {

const RtpCodecCapability kVp8{"video/VP8", 90000, 0, "", {}};

TEST(CodecRegistryTest, PayloadTypeMustBeFreeAndSevenBits) {
  CodecRegistry codecs;
  EXPECT_TRUE(codecs.RegisterCodec(MediaKind::kVideo, kVp8, 96));
  auto duplicate = codecs.RegisterCodec(MediaKind::kVideo, {"video/H264", 90000, 0, "", {}}, 96);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().Text(), "payload type 96 already registered for video");
  EXPECT_FALSE(codecs.RegisterCodec(MediaKind::kVideo, kVp8, 128));
  EXPECT_TRUE(codecs.RegisterCodec(MediaKind::kAudio, {"audio/opus", 48000, 2, "", {}}, 96));
}

TEST(CodecRegistryTest, FeedbackReachesOnlyCodecsAlreadyRegisteredAndIsNotRepeated) {
  CodecRegistry codecs;
  ASSERT_TRUE(codecs.RegisterCodec(MediaKind::kVideo, kVp8, 96));
  codecs.AddFeedback(MediaKind::kVideo, {"nack", ""});
  codecs.AddFeedback(MediaKind::kVideo, {"nack", ""});
  ASSERT_TRUE(codecs.RegisterCodec(MediaKind::kVideo, {"video/VP9", 90000, 0, "", {}}, 98));
  codecs.AddFeedback(MediaKind::kVideo, {"nack", "pli"});
  EXPECT_EQ(codecs.Codecs(MediaKind::kVideo)[0].capability.rtcpFeedback,
            (std::vector<RtcpFeedback>{{"nack", ""}, {"nack", "pli"}}));
  EXPECT_EQ(codecs.Codecs(MediaKind::kVideo)[1].capability.rtcpFeedback,
            (std::vector<RtcpFeedback>{{"nack", "pli"}}));
  EXPECT_TRUE(codecs.Codecs(MediaKind::kAudio).empty());
}

TEST(CodecRegistryTest, ExtensionIdsAreTheLowestFreeAndRunOutAfter14) {
  CodecRegistry codecs;
  for (int i = 1; i <= 14; ++i) {
    ASSERT_TRUE(codecs.RegisterHeaderExtension(i % 2 ? MediaKind::kVideo : MediaKind::kAudio,
                                               "urn:x:" + std::to_string(i)));
  }
  // Re-registering, here or under the other kind, reuses the id.
  ASSERT_TRUE(codecs.RegisterHeaderExtension(MediaKind::kVideo, "urn:x:1"));
  ASSERT_TRUE(codecs.RegisterHeaderExtension(MediaKind::kVideo, "urn:x:2"));
  const auto& video = codecs.HeaderExtensions(MediaKind::kVideo);
  EXPECT_EQ(video.size(), 8u);
  EXPECT_EQ(video.back(), (RtpHeaderExtensionParameters{"urn:x:2", 2}));
  EXPECT_EQ(codecs.HeaderExtensions(MediaKind::kAudio)[0], (RtpHeaderExtensionParameters{"urn:x:2", 2}));
  EXPECT_FALSE(codecs.RegisterHeaderExtension(MediaKind::kAudio, "urn:x:15"));
}

TEST(CodecRegistryTest, FindCodecIgnoresMimeCase) {
  CodecRegistry codecs;
  ASSERT_TRUE(codecs.RegisterCodec(MediaKind::kVideo, kVp8, 96));
  auto found = codecs.FindCodec(MediaKind::kVideo, "VIDEO/vp8");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->payloadType, 96);
  EXPECT_FALSE(codecs.FindCodec(MediaKind::kAudio, "video/VP8"));
}

}  // namespace
}  // namespace rtc::media
