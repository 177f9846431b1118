#include "sidecar/encoder.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "common/log.hpp"
#include "sidecar/child_process.hpp"
#include "sidecar/media_constants.hpp"
#include "sidecar/settings.hpp"
#include "sidecar/state.hpp"

namespace sidecar {
namespace {

// A silent probe must not hold up a source request for long: give up after this.
constexpr std::chrono::milliseconds kProbeTimeout{3000};

void appendInput(std::vector<std::string>& args, const std::string& source, SourceKind kind,
                 const EncoderSettings& s) {
  switch (kind) {
    case SourceKind::kRemoteUrl:
      args.insert(args.end(), {"-reconnect", "1", "-reconnect_streamed", "1", "-reconnect_delay_max", "5",
                               "-fflags", "+genpts+discardcorrupt", "-re", "-i", source});
      break;
    case SourceKind::kLocal:
      args.insert(args.end(),
                  {"-stream_loop", "-1", "-fflags", "+genpts+discardcorrupt", "-re", "-i", source});
      break;
    case SourceKind::kNone:
      args.insert(args.end(),
                  {"-re", "-f", "lavfi", "-i", fmt::format("color=c=black:s={}x{}:r=1", s.width, s.height)});
      break;
  }
}

void appendVideoSelection(std::vector<std::string>& args, const EncoderSettings& s) {
  args.insert(
      args.end(),
      {"-map", "0:v:0", "-vf",
       fmt::format(
           "scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2,format=yuv420p",
           s.width, s.height, s.width, s.height),
       "-vsync", "passthrough"});
}

// ffmpeg's RTP muxer fills packets up to 1,472 bytes unless told otherwise; with the SRTP tag
// those fragment on a 1,500-byte path. 1,200 is the size browsers use for their own packets and
// leaves room for the tag and header extensions within a 1,280-byte IPv6 path.
constexpr int kRtpPacketSize = 1200;

std::string rtpUrl(std::int64_t port) {
  return fmt::format("rtp://127.0.0.1:{}?pkt_size={}", port, kRtpPacketSize);
}

void appendVideoOutput(std::vector<std::string>& args, const EncoderSettings& s, std::int64_t videoPort) {
  args.insert(args.end(), {"-pix_fmt",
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
                           s.videoBitrate,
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
                           std::to_string(kVp8PayloadType),
                           "-ssrc",
                           "11111111",
                           "-f",
                           "rtp",
                           rtpUrl(videoPort)});
}

void appendAudioOutput(std::vector<std::string>& args, const EncoderSettings& s, std::int64_t audioPort) {
  args.insert(args.end(), {"-map", "0:a:0?", "-c:a", "libopus", "-b:a", s.audioBitrate, "-ar", "48000", "-ac",
                           "2", "-payload_type", std::to_string(kOpusPayloadType), "-ssrc", "22222222", "-f",
                           "rtp", rtpUrl(audioPort)});
}

std::string ffprobeBeside(const std::string& encoderExecutable) {
  std::size_t slash = encoderExecutable.rfind('/');
  if (slash == std::string::npos) return lookPath("ffprobe");
  return encoderExecutable.substr(0, slash + 1) + "ffprobe";
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Counted by what ended this child: a replacement or stop whose kill found it already gone (it
// failed at once, say) is that child's own exit, not a stop.
void watchExit(const std::shared_ptr<ChildProcess>& child, const std::shared_ptr<EncoderExits>& exits) {
  common::Status result = child->Wait();
  std::atomic<std::uint64_t>& outcome = child->EndedByKill() ? exits->stopped
                                        : result             ? exits->clean
                                                             : exits->failed;
  outcome.fetch_add(1, std::memory_order_relaxed);
  common::Log("[FFmpeg] Exited: {}", common::OutcomeText(result));
}

}  // namespace

EncoderSettings EncoderSettings::FromEnvironment() {
  EncoderSettings s;
  s.width = envIntOrDefault("VIDEO_WIDTH", 1280);
  s.height = envIntOrDefault("VIDEO_HEIGHT", 720);
  s.videoBitrate = envTextOrDefault("VIDEO_BITRATE", "1500k");
  s.audioBitrate = envTextOrDefault("AUDIO_BITRATE", "128k");
  s.executable = envTextOrDefault("FFMPEG_PATH", "ffmpeg");
  return s;
}

SourceKind sourceKindOf(const std::string& source) {
  if (source.empty()) return SourceKind::kNone;
  if (source.starts_with("http://") || source.starts_with("https://")) return SourceKind::kRemoteUrl;
  return SourceKind::kLocal;
}

std::vector<std::string> ffmpegArguments(const std::string& source, const EncoderSettings& settings,
                                         std::int64_t videoPort, std::int64_t audioPort, bool withAudio) {
  SourceKind kind = sourceKindOf(source);
  std::vector<std::string> args;
  args.reserve(65);
  appendInput(args, source, kind, settings);
  if (kind != SourceKind::kNone) appendVideoSelection(args, settings);
  appendVideoOutput(args, settings, videoPort);
  if (kind != SourceKind::kNone && withAudio) appendAudioOutput(args, settings, audioPort);
  return args;
}

bool localSourceLacksAudio(const std::string& source, const std::string& encoderExecutable) {
  if (sourceKindOf(source) != SourceKind::kLocal || !isRegularFile(source)) return false;
  std::string ffprobe = ffprobeBeside(encoderExecutable);
  if (ffprobe.empty()) return false;
  auto probe = ChildProcess::Start(
      ffprobe,
      {"-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0", source},
      /*captureStdout=*/true);
  if (!probe) return false;
  std::string out;
  bool finished = (*probe)->ReadStdout(out, kProbeTimeout);
  if (!finished) (void)(*probe)->Kill();
  bool exitedCleanly = (*probe)->Wait().has_value();
  return finished && exitedCleanly && out.find_first_not_of(" \t\r\n") == std::string::npos;
}

void Sidecar::StopFFmpegLocked() {
  if (!ffmpeg) return;
  (void)ffmpeg->Kill();
  ffmpeg.reset();
}

void Sidecar::StartFFmpeg(const std::string& newSource) {
  EncoderSettings settings = EncoderSettings::FromEnvironment();
  // The probe may wait seconds for a child, so it runs before the lock, which statistics
  // requests wait for.
  bool passable = !newSource.contains('\0');
  bool withAudio = passable && !localSourceLacksAudio(newSource, settings.executable);
  common::MutexLock lock(ffmpegLock);
  StopFFmpegLocked();
  source = newSource;
  std::vector<std::string> args = ffmpegArguments(source, settings, videoPort, audioPort, withAudio);
  common::Log("[FFmpeg] Starting: source={} video=:{} audio=:{}", source, videoPort, audioPort);
  auto child =
      passable ? ChildProcess::Start(settings.executable, args) : common::Fail("source contains a NUL byte");
  if (!child) {
    metrics.encoderStartFailures.fetch_add(1, std::memory_order_relaxed);
    common::Log("[FFmpeg] Start error: {}", child.error().Text());
    return;
  }
  ffmpeg = *child;
  noteEncoderStarted(ffmpeg->Pid());
  metrics.encoderStarts.fetch_add(1, std::memory_order_relaxed);
  std::thread(watchExit, ffmpeg, metrics.encoderExits).detach();
}

}  // namespace sidecar
