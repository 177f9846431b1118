#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/atomic_histogram.hpp"

namespace http {

// The content type of the Prometheus text exposition format, version 0.0.4.
inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

struct MetricLabel {
  std::string_view name;
  std::string_view value;
};
using MetricLabels = std::initializer_list<MetricLabel>;

// Builds a reply in the text exposition format: each family opens with its HELP and TYPE lines,
// then its samples, one a line. Names are the caller's constants; label values may come from
// outside and are escaped.
class PrometheusText {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, MetricLabels labels, std::uint64_t value);
  void Sample(std::string_view name, MetricLabels labels, double value);
  // The _bucket lines (with "le"), _sum and _count of one histogram of family `name`.
  void Histogram(std::string_view name, MetricLabels labels, const common::HistogramSnapshot& histogram);

  const std::string& Text() const { return text_; }

 private:
  void SampleStart(std::string_view name, MetricLabels labels, std::string_view extraName = {},
                   std::string_view extraValue = {});

  std::string text_;
};

// A label value as the format wants it: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace http
