/*
 * Checks the metrics code from single observations up to the exposition text a scraper reads.
 * Counters and latency histograms are fed first, then a snapshot or a collector turns them into
 * lines in an Exposition. The text tests search for single lines, most of them ending in a newline
 * so that a longer number cannot match by its prefix. HTTP metrics, the registry and the process
 * figures all write through the same Exposition type.
 */
#include "core/metrics.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <thread>

namespace tw::metrics {
namespace {

using namespace std::chrono_literals;

// Indexes 0 to 16 stand for finite bounds, the last being 30 s, and index 17 takes whatever is
// larger. One nanosecond past a bound moves a value to the next bucket.
TEST(Metrics, LatencyBucketIsTheFirstBoundAtOrAboveTheValue) {
  struct Case {
    std::chrono::nanoseconds d;
    std::size_t bucket;
  } cases[] = {
      {0ns, 0},
      {100us, 0},          // exactly on the first bound: le is inclusive
      {100us + 1ns, 1},
      {1ms, 3},
      {30s, 16},
      {30s + 1ns, 17},     // +Inf
      {std::chrono::hours(5), 17},
  };
  for (const auto& c : cases) EXPECT_EQ(LatencyBucket(c.d), c.bucket) << c.d.count();
}

TEST(Metrics, CountersSumAcrossThreads) {
  LatencyStats<2> stats;
  Counter counter;
  std::vector<std::thread> ts;
  // Six threads of 5000 rounds give 30000 observations. The parity of t sends three threads to
  // each outcome, hence 15000 for outcome 0, and 30000 times 2 ms makes the 60 seconds.
  for (int t = 0; t < 6; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        counter.Inc();
        stats.Observe(2ms, static_cast<std::size_t>(t % 2));
      }
    });
  // Joining first makes every increment visible to the reads below, so exact totals can be
  // expected.
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter.Value(), 30000u);
  auto snap = stats.Snapshot();
  EXPECT_EQ(snap.count, 30000u);
  EXPECT_EQ(snap.buckets[LatencyBucket(2ms)], 30000u);
  EXPECT_DOUBLE_EQ(snap.sumSeconds, 60.0);
  EXPECT_EQ(stats.Outcome(0) + stats.Outcome(1), 30000u);
  EXPECT_EQ(stats.Outcome(0), 15000u);
}

TEST(Metrics, ExpositionText) {
  Exposition e;
  e.Family("x_total", "Things.", "counter");
  // This label value holds a quote, a backslash and a newline, the three characters that must be
  // escaped to keep a sample on one line.
  e.Sample("x_total", {{"route", "/a/\"b\"\\c\nd"}, {"method", "GET"}}, std::uint64_t{3});
  e.Sample("x_total", {}, 0.5);
  LatencyStats<> h;
  // The three values fall under 0.0001, under 0.005 and past 30, so the cumulative counts run 1,
  // 1, 2, 2, 3 over the bounds checked below. Their sum is 0.00005 + 0.003 + 60 = 60.00305.
  h.Observe(50us);
  h.Observe(3ms);
  h.Observe(1min);
  e.Family("lat_seconds", "Latency.", "histogram");
  e.Histogram("lat_seconds", {{"route", "/r"}}, h.Snapshot());
  const std::string& t = e.text();
  EXPECT_NE(t.find("# HELP x_total Things.\n# TYPE x_total counter\n"), std::string::npos);
  EXPECT_NE(t.find("x_total{route=\"/a/\\\"b\\\"\\\\c\\nd\",method=\"GET\"} 3\n"), std::string::npos) << t;
  EXPECT_NE(t.find("x_total 0.5\n"), std::string::npos);
  // cumulative buckets, +Inf last, then sum and count
  EXPECT_NE(t.find("lat_seconds_bucket{route=\"/r\",le=\"0.0001\"} 1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("lat_seconds_bucket{route=\"/r\",le=\"0.0025\"} 1\n"), std::string::npos);
  EXPECT_NE(t.find("lat_seconds_bucket{route=\"/r\",le=\"0.005\"} 2\n"), std::string::npos);
  EXPECT_NE(t.find("lat_seconds_bucket{route=\"/r\",le=\"30\"} 2\n"), std::string::npos);
  EXPECT_NE(t.find("lat_seconds_bucket{route=\"/r\",le=\"+Inf\"} 3\n"), std::string::npos);
  EXPECT_NE(t.find("lat_seconds_sum{route=\"/r\"} 60.00305\n"), std::string::npos) << t;
  EXPECT_NE(t.find("lat_seconds_count{route=\"/r\"} 3\n"), std::string::npos);
  EXPECT_EQ(t.back(), '\n');
}

TEST(Metrics, FormatValue) {
  EXPECT_EQ(FormatValue(0), "0");
  EXPECT_EQ(FormatValue(12), "12");
  EXPECT_EQ(FormatValue(0.25), "0.25");
  EXPECT_EQ(FormatValue(1.0 / 0.0), "+Inf");
  EXPECT_EQ(FormatValue(0.0 / 0.0), "NaN");
}

TEST(Metrics, HttpMetricsListsOnlyRoutesThatServed) {
  HttpMetrics m;
  RouteSlot* health = m.Slot("/v1/health", "GET");
  EXPECT_EQ(m.Slot("/v1/health", "GET"), health);  // one slot per pair
  RouteSlot* vin = m.Slot("/v1/vin/decode/:vin", "GET");
  // A slot that is created but never observed must leave no trace in the output.
  m.Slot("/v1/never", "POST");
  HttpMetrics::Observe(health, 200, 1ms);
  HttpMetrics::Observe(health, 204, 1ms);
  HttpMetrics::Observe(vin, 401, 1ms);
  HttpMetrics::Observe(vin, 503, 1ms);
  // Together with the 503 above, this makes the 5xx count of 2.
  HttpMetrics::Observe(vin, 999, 1ms);  // out of range: a server fault
  // A null slot is accepted and counts nowhere: the health route stays at 2.
  HttpMetrics::Observe(nullptr, 200, 1ms);
  m.openConnections.Add(2);
  Exposition e;
  m.Collect(e);
  const std::string& t = e.text();
  EXPECT_NE(t.find("tw_http_requests_total{route=\"/v1/health\",method=\"GET\",status=\"2xx\"} 2\n"),
            std::string::npos) << t;
  EXPECT_NE(t.find("tw_http_requests_total{route=\"/v1/vin/decode/:vin\",method=\"GET\",status=\"4xx\"} 1\n"),
            std::string::npos);
  EXPECT_NE(t.find("tw_http_requests_total{route=\"/v1/vin/decode/:vin\",method=\"GET\",status=\"5xx\"} 2\n"),
            std::string::npos);
  // A status class without hits is left out and not written as zero.
  EXPECT_EQ(t.find("status=\"3xx\""), std::string::npos);
  EXPECT_EQ(t.find("/v1/never"), std::string::npos);
  EXPECT_NE(t.find("tw_http_request_duration_seconds_count{route=\"/v1/health\",method=\"GET\"} 2\n"),
            std::string::npos);
  EXPECT_NE(t.find("tw_http_open_connections 2\n"), std::string::npos);
}

TEST(Metrics, RegistryRunsCollectorsInOrder) {
  Registry r;
  r.Add([](Exposition& e) { e.text() += "a\n"; });
  r.Add([](Exposition& e) { e.text() += "b\n"; });
  EXPECT_EQ(r.Render(), "a\nb\n");
}

TEST(Metrics, ProcessDescriptorLimitIsTheSoftLimit) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  Exposition e;
  CollectProcess(e);
  // The expected number goes through FormatValue as well, so both sides write a large limit the
  // same way.
  EXPECT_NE(e.text().find("process_max_fds " + FormatValue(static_cast<double>(rl.rlim_cur)) + "\n"),
            std::string::npos)
      << e.text();
  // The number of open descriptors varies from run to run, so only the name is checked.
  EXPECT_NE(e.text().find("process_open_fds "), std::string::npos);
}

}  // namespace
}  // namespace tw::metrics
