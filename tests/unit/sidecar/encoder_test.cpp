#include "sidecar/encoder.hpp"

#include <gtest/gtest.h>

namespace sidecar {
namespace {

using Args = std::vector<std::string>;

const Args kVideoOutput = {"-pix_fmt",
                           "yuv420p",
                           "-c:v",
                           "libvpx",
                           "-cpu-used",
                           "8",
                           "-deadline",
                           "realtime",
                           "-lag-in-frames",
                           "0",
                           "-error-resilient",
                           "1",
                           "-b:v",
                           "1500k",
                           "-maxrate",
                           "2M",
                           "-bufsize",
                           "100k",
                           "-keyint_min",
                           "15",
                           "-g",
                           "15",
                           "-auto-alt-ref",
                           "0",
                           "-payload_type",
                           "96",
                           "-ssrc",
                           "11111111",
                           "-f",
                           "rtp",
                           "rtp://127.0.0.1:5000?pkt_size=1200"};
const Args kVideoSelection = {
    "-map",
    "0:v:0",
    "-vf",
    "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,format=yuv420p",
    "-vsync",
    "passthrough"};
const Args kAudioOutput = {"-map",
                           "0:a:0?",
                           "-c:a",
                           "libopus",
                           "-b:a",
                           "128k",
                           "-ar",
                           "48000",
                           "-ac",
                           "2",
                           "-payload_type",
                           "111",
                           "-ssrc",
                           "22222222",
                           "-f",
                           "rtp",
                           "rtp://127.0.0.1:5002?pkt_size=1200"};

Args concat(std::initializer_list<Args> blocks) {
  Args all;
  for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
  return all;
}

TEST(EncoderArguments, ExactVectorsForEachSourceKind) {
  EncoderSettings s;
  const std::string url = "https://example.test/live.m3u8";
  Args remote = concat({{"-reconnect", "1", "-reconnect_streamed", "1", "-reconnect_delay_max", "5",
                         "-fflags", "+genpts+discardcorrupt", "-re", "-i", url},
                        kVideoSelection,
                        kVideoOutput,
                        kAudioOutput});
  Args local =
      concat({{"-stream_loop", "-1", "-fflags", "+genpts+discardcorrupt", "-re", "-i", "/media/a b.mp4"},
              kVideoSelection,
              kVideoOutput,
              kAudioOutput});
  Args none = concat({{"-re", "-f", "lavfi", "-i", "color=c=black:s=1280x720:r=1"}, kVideoOutput});

  EXPECT_EQ(ffmpegArguments(url, s, 5000, 5002), remote);
  EXPECT_EQ(remote.size(), 65u);
  EXPECT_EQ(ffmpegArguments("/media/a b.mp4", s, 5000, 5002), local);
  EXPECT_EQ(local.size(), 61u);
  EXPECT_EQ(ffmpegArguments("", s, 5000, 5002), none);
  EXPECT_EQ(none.size(), 36u);
  // A source without audio loses only its audio block.
  EXPECT_EQ(ffmpegArguments("/media/a b.mp4", s, 5000, 5002, false), Args(local.begin(), local.end() - 17));
}

TEST(EncoderArguments, SourceKindIsDecidedOnTheExactText) {
  struct Case {
    const char* source;
    SourceKind kind;
  };
  const Case cases[] = {
      {"http://x", SourceKind::kRemoteUrl},
      {"https://x", SourceKind::kRemoteUrl},
      {"HTTPS://x", SourceKind::kLocal},
      {"rtsp://x", SourceKind::kLocal},
      {" https://x", SourceKind::kLocal},
      {"-i", SourceKind::kLocal},
      {"", SourceKind::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(sourceKindOf(c.source), c.kind) << c.source;
}

TEST(EncoderArguments, SettingsFillPictureSizeAndBitrates) {
  EncoderSettings s;
  s.height = 480;
  s.videoBitrate = "3M";
  s.audioBitrate = "64k";
  Args none = ffmpegArguments("", s, 1, 2);
  EXPECT_EQ(none[4], "color=c=black:s=1280x480:r=1");
  Args local = ffmpegArguments("f.webm", s, 1, 2);
  EXPECT_EQ(
      local[10],
      "scale=1280:480:force_original_aspect_ratio=decrease,pad=1280:480:(ow-iw)/2:(oh-ih)/2,format=yuv420p");
  EXPECT_EQ(local[13 + 13], "3M");  // after "-b:v"
  EXPECT_EQ(local[13 + 15], "2M");  // "-maxrate" does not follow the bitrate
  EXPECT_EQ(local[44 + 5], "64k");
}

TEST(EncoderSettings, EnvironmentIsReadWithDefaults) {
  ::setenv("VIDEO_WIDTH", "wide", 1);
  ::setenv("VIDEO_HEIGHT", "-2", 1);
  ::setenv("VIDEO_BITRATE", "", 1);
  ::unsetenv("AUDIO_BITRATE");
  ::setenv("FFMPEG_PATH", "/opt/ff/ffmpeg", 1);
  EncoderSettings s = EncoderSettings::FromEnvironment();
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, -2);
  EXPECT_EQ(s.videoBitrate, "1500k");
  EXPECT_EQ(s.audioBitrate, "128k");
  EXPECT_EQ(s.executable, "/opt/ff/ffmpeg");
  for (const char* v : {"VIDEO_WIDTH", "VIDEO_HEIGHT", "VIDEO_BITRATE", "FFMPEG_PATH"}) ::unsetenv(v);
}

}  // namespace
}  // namespace sidecar
