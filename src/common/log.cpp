#include "common/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace common {
namespace {

spdlog::logger& Logger() {
  // One writer for the whole process; the sink's mutex keeps lines whole. Never destroyed:
  // detached threads (an encoder's exit watcher) may still log while exit runs static destructors.
  static spdlog::logger& logger = *[] {
    auto* l = new spdlog::logger("sidecar", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return logger;
}

}  // namespace

std::string EscapeControlCharacters(std::string_view text) {
  const auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!isControl(c)) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

void LogLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Logger().info("{}", line);
}

}  // namespace common
