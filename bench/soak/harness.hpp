#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "common/result.hpp"
#include "http_client.hpp"

namespace soak {

// The service under test and what it needs: a temp dir, a looping sample clip, a loopback STUN
// server (coturn) and the built sidecar, whose output goes to a log file that is scanned at the end.
class Harness {
 public:
  static common::Result<std::unique_ptr<Harness>> Start(const std::string& sidecarPath);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Starts (or replaces) the encoder on the sample clip.
  common::Status StartSource();
  common::Result<fanout::HttpReply> Post(const std::string& target, const nlohmann::json& body);
  common::Result<nlohmann::json> Stats();

  pid_t SidecarPid() const { return sidecar_->Pid(); }
  bool SidecarRunning() const;
  std::uint16_t Port() const { return port_; }
  // SIGTERM, then the exit status once the service has shut down by itself; an error when it had
  // to be killed or was gone already.
  common::Result<int> StopSidecar();
  // The lines of the service's output that a sanitizer wrote.
  std::vector<std::string> SanitizerReports() const;

  const std::string& Dir() const { return dir_; }
  // Keeps the logs of a failed run.
  void Keep() { keepDir_ = true; }

 private:
  Harness() = default;
  common::Status MakeClip(const std::string& ffmpeg);

  std::string dir_;
  std::string clip_;
  std::string sidecarLog_;
  std::uint16_t port_ = 0;
  std::optional<fanout::ChildProcess> turn_;
  std::optional<fanout::ChildProcess> sidecar_;
  bool keepDir_ = false;
};

}  // namespace soak
