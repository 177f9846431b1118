#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

// Encoder: Sidecar's StartFFmpeg and StopFFmpegLocked (state.hpp) own `ffmpeg` and `source` under
// ffmpegLock; each started child has an exit watcher thread of its own. This header holds the
// argument vector and the settings an encoder start reads.
namespace sidecar {

// What an encoder start reads from the environment, every time.
struct EncoderSettings {
  std::int64_t width = 1280;
  std::int64_t height = 720;
  std::string videoBitrate = "1500k";
  std::string audioBitrate = "128k";
  std::string executable = "ffmpeg";

  static EncoderSettings FromEnvironment();
};

enum class SourceKind { kRemoteUrl, kLocal, kNone };

// How the encoder reads `source`, decided on its exact text as ffmpeg would: a file path, an
// http:// or https:// URL, or nothing (empty). Anything ffmpeg would open with another protocol
// ("gopher://", "tcp:", "unix:", "subfile,...:", even "a:b") fails, as does a NUL byte, which
// would cut the text the child sees.
common::Result<SourceKind> sourceKindOf(const std::string& source);

// The encoder's arguments (without argv[0]) for a source: 67 for a remote URL, 63 for a local
// source, 36 for none; fails for a source sourceKindOf refuses. With `withAudio` false a source's
// audio output block is left out.
common::Result<std::vector<std::string>> ffmpegArguments(const std::string& source,
                                                         const EncoderSettings& settings,
                                                         std::int64_t videoPort, std::int64_t audioPort,
                                                         bool withAudio = true);

// True only when `source` is an existing local file and ffprobe, found beside the encoder (or on
// PATH for a bare name), answers in time that it has no audio stream. Any doubt gives false.
bool localSourceLacksAudio(const std::string& source, const std::string& encoderExecutable);

}  // namespace sidecar
