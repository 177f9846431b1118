#include "http/prometheus_text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace http {
namespace {

// Backslash and line feed always; the double quote too inside a label value (HELP text keeps it).
std::string Escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// Go's ParseFloat spellings, which Prometheus reads.
std::string FormatDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) { return Escape(value, true); }

void PrometheusText::Family(std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, Escape(help, false), name,
                 type);
}

void PrometheusText::SampleStart(std::string_view name, MetricLabels labels, std::string_view extraName,
                                 std::string_view extraValue) {
  text_ += name;
  if (labels.size() == 0 && extraName.empty()) {
    text_ += ' ';
    return;
  }
  char separator = '{';
  for (const MetricLabel& label : labels) {
    fmt::format_to(std::back_inserter(text_), "{}{}=\"{}\"", separator, label.name,
                   EscapeLabelValue(label.value));
    separator = ',';
  }
  if (!extraName.empty())
    fmt::format_to(std::back_inserter(text_), "{}{}=\"{}\"", separator, extraName, extraValue);
  text_ += "} ";
}

void PrometheusText::Sample(std::string_view name, MetricLabels labels, std::uint64_t value) {
  SampleStart(name, labels);
  fmt::format_to(std::back_inserter(text_), "{}\n", value);
}

void PrometheusText::Sample(std::string_view name, MetricLabels labels, double value) {
  SampleStart(name, labels);
  text_ += FormatDouble(value);
  text_ += '\n';
}

void PrometheusText::Histogram(std::string_view name, MetricLabels labels,
                               const common::HistogramSnapshot& histogram) {
  const std::string bucket = fmt::format("{}_bucket", name);
  for (std::size_t i = 0; i < histogram.cumulativeCounts.size(); ++i) {
    const bool last = i == histogram.upperBounds.size();
    const std::string bound = last ? "+Inf" : FormatDouble(histogram.upperBounds[i]);
    SampleStart(bucket, labels, "le", bound);
    fmt::format_to(std::back_inserter(text_), "{}\n", histogram.cumulativeCounts[i]);
  }
  Sample(fmt::format("{}_sum", name), labels, histogram.sum);
  Sample(fmt::format("{}_count", name), labels, histogram.count);
}

}  // namespace http
