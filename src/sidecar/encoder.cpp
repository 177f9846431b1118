#include "sidecar/encoder.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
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

// What ffmpeg may open for each kind of source, playlists' entries and redirects included: an
// http(s) source needs TLS over TCP, and "crypto" for encrypted HLS segments; a local file only
// files, so a playlist on disk cannot reach the network.
constexpr std::string_view kRemoteProtocols = "http,https,tcp,tls,crypto";
constexpr std::string_view kLocalProtocols = "file";

// The characters of a protocol name as ffmpeg reads one off the front of an input
// (URL_SCHEME_CHARS in libavformat/url.h).
constexpr std::string_view kSchemeChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";

// The protocol ffmpeg would open `source` with (url_find_protocol in libavformat/avio.c), or
// nothing for a file: a run of scheme characters, even an empty one, followed by ':' names a
// protocol, and so does "subfile," with a ':' anywhere after it.
std::optional<std::string_view> protocolOf(std::string_view source) {
  std::size_t end = std::min(source.find_first_not_of(kSchemeChars), source.size());
  if (end < source.size() && source[end] == ':') return source.substr(0, end);
  constexpr std::string_view kSubfile = "subfile,";
  if (source.starts_with(kSubfile) && source.find(':', kSubfile.size()) != std::string_view::npos) {
    return kSubfile.substr(0, kSubfile.size() - 1);
  }
  return std::nullopt;
}

void appendInput(std::vector<std::string>& args, const std::string& source, SourceKind kind,
                 const EncoderSettings& s) {
  switch (kind) {
    case SourceKind::kRemoteUrl:
      args.insert(args.end(), {"-reconnect", "1", "-reconnect_streamed", "1", "-reconnect_delay_max", "5",
                               "-fflags", "+genpts+discardcorrupt", "-re", "-protocol_whitelist",
                               std::string(kRemoteProtocols), "-i", source});
      break;
    case SourceKind::kLocal:
      args.insert(args.end(), {"-stream_loop", "-1", "-fflags", "+genpts+discardcorrupt", "-re",
                               "-protocol_whitelist", std::string(kLocalProtocols), "-i", source});
      break;
    case SourceKind::kNone:
      args.insert(args.end(),
                  {"-re", "-f", "lavfi", "-i", fmt::format("color=c=black:s={}x{}:r=1", s.width, s.height)});
      break;
  }
}

// These options belong to the output that appendVideoOutput finishes with its URL, so they must
// come before it. The picture keeps its shape and bars fill the rest: 640x480 in 1280x720 scales
// to 960x720, with (1280-960)/2 = 160 columns on each side.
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
  // In-band FEC tuned for 10 % loss: packets carry a coarse copy of the one before, so a viewer
  // rebuilds a lost packet from the next instead of concealing it. libopus carries it only in its
  // SILK and hybrid modes, and only for frames its voice detector finds active: a steady tone is
  // background to it within half a second and gets none. The loss figure is what moves audio it
  // takes for music out of CELT-only mode: 7 % or less leaves it there. The stream specifier
  // keeps the options from the RTP muxer, which reads "-fec" as its own.
  args.insert(args.end(), {"-map",
                           "0:a:0?",
                           "-c:a",
                           "libopus",
                           "-b:a",
                           s.audioBitrate,
                           "-fec:a",
                           "1",
                           "-packet_loss:a",
                           "10",
                           "-ar",
                           "48000",
                           "-ac",
                           "2",
                           "-payload_type",
                           std::to_string(kOpusPayloadType),
                           "-ssrc",
                           "22222222",
                           "-f",
                           "rtp",
                           rtpUrl(audioPort)});
}

// /opt/bin/ffmpeg gives /opt/bin/ffprobe. A bare name has no directory to share and goes to
// lookPath, whose empty result the caller takes as no answer.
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
// failed at once, say) is that child's own exit, not a stop. Its identity ends with it, unless a
// newer encoder's has taken its place.
void watchExit(const std::shared_ptr<ChildProcess>& child, const std::shared_ptr<EncoderExits>& exits,
               const std::shared_ptr<EncoderIdentityCell>& identities, EncoderIdentity identity) {
  common::Status result = child->Wait();
  identities->End(identity);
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

common::Result<SourceKind> sourceKindOf(const std::string& source) {
  if (source.contains('\0')) return common::Fail("source contains a NUL byte");
  if (source.empty()) return SourceKind::kNone;
  std::optional<std::string_view> protocol = protocolOf(source);
  if (!protocol) return SourceKind::kLocal;
  if (source.starts_with("http://") || source.starts_with("https://")) return SourceKind::kRemoteUrl;
  return common::Fail(fmt::format(
      "unsupported source scheme \"{}\": a source is a file path (a relative one with a colon starts "
      "with ./) or an http:// or https:// URL",
      *protocol));
}

common::Result<std::vector<std::string>> ffmpegArguments(const std::string& source,
                                                         const EncoderSettings& settings,
                                                         std::int64_t videoPort, std::int64_t audioPort,
                                                         bool withAudio) {
  common::Result<SourceKind> kind = sourceKindOf(source);
  if (!kind) return std::unexpected(kind.error());
  std::vector<std::string> args;
  args.reserve(67);
  appendInput(args, source, *kind, settings);
  if (*kind != SourceKind::kNone) appendVideoSelection(args, settings);
  appendVideoOutput(args, settings, videoPort);
  if (*kind != SourceKind::kNone && withAudio) appendAudioOutput(args, settings, audioPort);
  return args;
}

bool localSourceLacksAudio(const std::string& source, const std::string& encoderExecutable) {
  common::Result<SourceKind> kind = sourceKindOf(source);
  if (!kind || *kind != SourceKind::kLocal || !isRegularFile(source)) return false;
  std::string ffprobe = ffprobeBeside(encoderExecutable);
  if (ffprobe.empty()) return false;
  auto probe =
      ChildProcess::Start(ffprobe,
                          {"-v", "error", "-protocol_whitelist", std::string(kLocalProtocols),
                           "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0", source},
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
  // Before the kill frees its ports: a process that binds one is a stranger.
  encoderIdentity->End(ffmpegIdentity);
  (void)ffmpeg->Kill();
  ffmpeg.reset();
}

void Sidecar::StartFFmpeg(const std::string& newSource) {
  EncoderSettings settings = EncoderSettings::FromEnvironment();
  // The probe may wait seconds for a child, so it runs before the lock, which statistics
  // requests wait for.
  bool withAudio = !localSourceLacksAudio(newSource, settings.executable);
  common::MutexLock lock(ffmpegLock);
  // The running encoder's datagrams already queued are forwarded until its successor sends.
  EncoderIdentity handover = encoderIdentity->BeginHandover();
  StopFFmpegLocked();
  source = newSource;
  // A source the encoder must not be given fails here like a spawn that fails.
  auto args = ffmpegArguments(source, settings, videoPort, audioPort, withAudio);
  common::Log("[FFmpeg] Starting: source={} video=:{} audio=:{}", source, videoPort, audioPort);
  auto child = args ? ChildProcess::Start(settings.executable, *args) : std::unexpected(args.error());
  if (!child) {
    metrics.encoderStartFailures.fetch_add(1, std::memory_order_relaxed);
    common::Log("[FFmpeg] Start error: {}", child.error().Text());
    encoderIdentity->End(handover);
    return;
  }
  ffmpeg = *child;
  ffmpegIdentity = noteEncoderStarted(ffmpeg->Pid());
  metrics.encoderStarts.fetch_add(1, std::memory_order_relaxed);
  std::thread(watchExit, ffmpeg, metrics.encoderExits, encoderIdentity, ffmpegIdentity).detach();
}

}  // namespace sidecar
