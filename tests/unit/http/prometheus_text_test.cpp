#include "http/prometheus_text.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace http {
namespace {

using namespace std::chrono_literals;

TEST(PrometheusTextTest, LabelValuesAreEscaped) {
  struct Case {
    std::string_view value;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"plain-id_1", "plain-id_1"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"tab\tand \xC3\xA9", "tab\tand \xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeLabelValue(c.value), c.escaped) << c.value;
}

TEST(PrometheusTextTest, FamiliesSamplesAndACumulativeHistogram) {
  common::AtomicHistogram<3> histogram({1ms, 10ms, 100ms});
  histogram.Observe(500us);
  histogram.Observe(1ms);  // on a bound: counted in that bucket ("le")
  histogram.Observe(5ms);
  histogram.Observe(2s);

  PrometheusText out;
  out.Family("x_total", "counter", "Help with a \\ and a\nline feed.");
  out.Sample("x_total", {{"peer", "a\"b"}, {"stream", "video"}}, std::uint64_t{7});
  out.Sample("x_total", {}, 0.25);
  out.Family("x_seconds", "histogram", "Durations.");
  out.Histogram("x_seconds", {{"stream", "audio"}}, histogram.Read());
  EXPECT_EQ(out.Text(),
            "# HELP x_total Help with a \\\\ and a\\nline feed.\n"
            "# TYPE x_total counter\n"
            "x_total{peer=\"a\\\"b\",stream=\"video\"} 7\n"
            "x_total 0.25\n"
            "# HELP x_seconds Durations.\n"
            "# TYPE x_seconds histogram\n"
            "x_seconds_bucket{stream=\"audio\",le=\"0.001\"} 2\n"
            "x_seconds_bucket{stream=\"audio\",le=\"0.01\"} 3\n"
            "x_seconds_bucket{stream=\"audio\",le=\"0.1\"} 3\n"
            "x_seconds_bucket{stream=\"audio\",le=\"+Inf\"} 4\n"
            "x_seconds_sum{stream=\"audio\"} 2.0065\n"
            "x_seconds_count{stream=\"audio\"} 4\n");
}

}  // namespace
}  // namespace http
