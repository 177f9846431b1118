#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace rtc::sdp::testing {

// The bytes of a file in the fixtures folder; empty when it cannot be read.
inline std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(SDP_FIXTURE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace rtc::sdp::testing
