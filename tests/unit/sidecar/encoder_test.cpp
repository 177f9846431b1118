#include "sidecar/encoder.hpp"

#include <gtest/gtest.h>

#include <optional>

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
const Args kAudioOutput = {"-map",    "0:a:0?", "-c:a",
                           "libopus", "-b:a",   "128k",
                           "-fec:a",  "1",      "-packet_loss:a",
                           "10",      "-ar",    "48000",
                           "-ac",     "2",      "-payload_type",
                           "111",     "-ssrc",  "22222222",
                           "-f",      "rtp",    "rtp://127.0.0.1:5002?pkt_size=1200"};

Args concat(std::initializer_list<Args> blocks) {
  Args all;
  for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
  return all;
}

TEST(EncoderArguments, ExactVectorsForEachSourceKind) {
  EncoderSettings s;
  const std::string url = "https://example.test/live.m3u8";
  Args remote = concat(
      {{"-reconnect", "1", "-reconnect_streamed", "1", "-reconnect_delay_max", "5", "-fflags",
        "+genpts+discardcorrupt", "-re", "-protocol_whitelist", "http,https,tcp,tls,crypto", "-i", url},
       kVideoSelection,
       kVideoOutput,
       kAudioOutput});
  Args local = concat({{"-stream_loop", "-1", "-fflags", "+genpts+discardcorrupt", "-re",
                        "-protocol_whitelist", "file", "-i", "/media/a:b.mp4"},
                       kVideoSelection,
                       kVideoOutput,
                       kAudioOutput});
  Args none = concat({{"-re", "-f", "lavfi", "-i", "color=c=black:s=1280x720:r=1"}, kVideoOutput});

  EXPECT_EQ(ffmpegArguments(url, s, 5000, 5002), remote);
  EXPECT_EQ(remote.size(), 71u);
  EXPECT_EQ(ffmpegArguments("/media/a:b.mp4", s, 5000, 5002), local);
  EXPECT_EQ(local.size(), 67u);
  EXPECT_EQ(ffmpegArguments("", s, 5000, 5002), none);
  EXPECT_EQ(none.size(), 36u);
  // A source without audio loses only its audio block.
  EXPECT_EQ(ffmpegArguments("/media/a:b.mp4", s, 5000, 5002, false), Args(local.begin(), local.end() - 21));
  // A refused source gets no arguments at all.
  auto refused = ffmpegArguments("gopher://127.0.0.1:70/_x", s, 5000, 5002);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("unsupported source scheme \"gopher\":"));
}

// What ffmpeg would read each text as (its protocol is the run of letters, digits and "+-." before
// the first ':'): only a file path or an http(s):// URL is accepted; "" names the protocol refused.
TEST(EncoderArguments, SourceKindIsDecidedOnTheExactTextAsFfmpegReadsIt) {
  struct Case {
    std::string source;
    std::optional<SourceKind> kind;
    std::string refusedProtocol;
  };
  const Case cases[] = {
      {"http://x", SourceKind::kRemoteUrl, ""},
      {"https://example.test/live.m3u8", SourceKind::kRemoteUrl, ""},
      {"/media/a:b.mp4", SourceKind::kLocal, ""},
      {"clip.webm", SourceKind::kLocal, ""},
      {"./x:y", SourceKind::kLocal, ""},
      {"my clip:1.webm", SourceKind::kLocal, ""},  // the space ends the run before the colon
      {" https://x", SourceKind::kLocal, ""},
      {"-i", SourceKind::kLocal, ""},
      {"subfile,x", SourceKind::kLocal, ""},
      {"", SourceKind::kNone, ""},
      {"gopher://127.0.0.1:70/_GET%0D%0A", std::nullopt, "gopher"},
      {"tcp://127.0.0.1:9", std::nullopt, "tcp"},
      {"ftp://127.0.0.1/f", std::nullopt, "ftp"},
      {"rtmp://127.0.0.1/app", std::nullopt, "rtmp"},
      {"rtsp://x", std::nullopt, "rtsp"},
      {"unix:/run/x.sock", std::nullopt, "unix"},
      {"file:/etc/passwd", std::nullopt, "file"},
      {"pipe:0", std::nullopt, "pipe"},
      {"crypto+http://x", std::nullopt, "crypto+http"},
      {"HTTPS://x", std::nullopt, "HTTPS"},  // ffmpeg's protocol names are lower case
      {"http:x", std::nullopt, "http"},
      {"a:b", std::nullopt, "a"},  // ambiguous: ffmpeg opens protocol "a"
      {"1.2-x:y", std::nullopt, "1.2-x"},
      {":x", std::nullopt, ""},
      {"subfile,,0,10,,:/etc/passwd", std::nullopt, "subfile"},
  };
  for (const auto& c : cases) {
    common::Result<SourceKind> kind = sourceKindOf(c.source);
    if (c.kind) {
      EXPECT_EQ(kind, *c.kind) << c.source;
      continue;
    }
    ASSERT_FALSE(kind) << c.source;
    EXPECT_TRUE(kind.error().Text().starts_with("unsupported source scheme \"" + c.refusedProtocol + "\":"))
        << c.source << ": " << kind.error().Text();
  }
  auto cut = sourceKindOf(std::string("a.webm\0b", 8));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "source contains a NUL byte");
}

TEST(EncoderArguments, SettingsFillPictureSizeAndBitrates) {
  EncoderSettings s;
  s.height = 480;
  s.videoBitrate = "3M";
  s.audioBitrate = "64k";
  Args none = ffmpegArguments("", s, 1, 2).value();
  EXPECT_EQ(none[4], "color=c=black:s=1280x480:r=1");
  Args local = ffmpegArguments("f.webm", s, 1, 2).value();
  EXPECT_EQ(
      local[12],
      "scale=1280:480:force_original_aspect_ratio=decrease,pad=1280:480:(ow-iw)/2:(oh-ih)/2,format=yuv420p");
  EXPECT_EQ(local[15 + 13], "3M");  // after "-b:v"
  EXPECT_EQ(local[15 + 15], "2M");  // "-maxrate" does not follow the bitrate
  EXPECT_EQ(local[46 + 5], "64k");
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
