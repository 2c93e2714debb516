// Process metrics cheap enough for the request path: counters sharded per thread
// (relaxed atomics, each shard on its own cache line), gauges, and histograms with
// one fixed set of latency buckets. Nothing here locks or allocates when a value
// is recorded; collectors registered at start-up write the Prometheus text
// exposition format (0.0.4) when scraped.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::metrics {

inline constexpr std::size_t kShards = 8;

// The calling thread's shard, fixed for the thread's life.
std::size_t ShardIndex() noexcept;

// N counters, one copy per shard; a scrape sums the copies.
template <std::size_t N>
class ShardedCounters {
 public:
  void Add(std::size_t i, std::uint64_t d = 1) noexcept {
    shards_[ShardIndex()].v[i].fetch_add(d, std::memory_order_relaxed);
  }
  std::uint64_t Sum(std::size_t i) const noexcept {
    std::uint64_t s = 0;
    for (const auto& sh : shards_) s += sh.v[i].load(std::memory_order_relaxed);
    return s;
  }

 private:
  struct alignas(64) Shard {
    std::array<std::atomic<std::uint64_t>, N> v{};
  };
  std::array<Shard, kShards> shards_{};
};

class Counter {
 public:
  void Inc(std::uint64_t d = 1) noexcept { c_.Add(0, d); }
  std::uint64_t Value() const noexcept { return c_.Sum(0); }

 private:
  ShardedCounters<1> c_;
};

class Gauge {
 public:
  void Add(std::int64_t d) noexcept { v_.fetch_add(d, std::memory_order_relaxed); }
  void Set(std::int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  std::int64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// Upper bounds, in seconds, of the latency buckets every histogram here uses
// (+Inf follows the last).
inline constexpr std::array<double, 17> kLatencyBounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                       0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                       1,      2.5,     5,      10,    30};
inline constexpr std::size_t kLatencyBuckets = kLatencyBounds.size() + 1;

// The bucket a duration falls into (the last one is +Inf).
std::size_t LatencyBucket(std::chrono::nanoseconds d) noexcept;

struct HistogramSnapshot {
  std::array<std::uint64_t, kLatencyBuckets> buckets{};  // per bucket, not cumulative
  std::uint64_t count = 0;
  double sumSeconds = 0;
};

// Latency histogram, optionally with a few outcome counters in the same shard so
// that one observation touches one cache line.
template <std::size_t Outcomes = 0>
class LatencyStats {
 public:
  void Observe(std::chrono::nanoseconds d, std::size_t outcome = 0) noexcept {
    if (d.count() < 0) d = std::chrono::nanoseconds(0);
    c_.Add(LatencyBucket(d));
    c_.Add(kLatencyBuckets, static_cast<std::uint64_t>(d.count()));
    if constexpr (Outcomes > 0) c_.Add(kLatencyBuckets + 1 + outcome);
  }
  HistogramSnapshot Snapshot() const noexcept {
    HistogramSnapshot s;
    for (std::size_t i = 0; i < kLatencyBuckets; ++i) {
      s.buckets[i] = c_.Sum(i);
      s.count += s.buckets[i];
    }
    s.sumSeconds = static_cast<double>(c_.Sum(kLatencyBuckets)) / 1e9;
    return s;
  }
  std::uint64_t Outcome(std::size_t i) const noexcept { return c_.Sum(kLatencyBuckets + 1 + i); }

 private:
  ShardedCounters<kLatencyBuckets + 1 + Outcomes> c_;
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writer of the text exposition format: a family's HELP and TYPE lines once, then
// its samples.
class Exposition {
 public:
  void Family(std::string_view name, std::string_view help, std::string_view type);
  void Sample(std::string_view name, Labels labels, double value);
  void Sample(std::string_view name, Labels labels, std::uint64_t value);
  void Sample(std::string_view name, Labels labels, std::int64_t value);
  // name_bucket (cumulative, with le), name_sum and name_count.
  void Histogram(std::string_view name, Labels labels, const HistogramSnapshot& h);

  std::string& text() { return out_; }

 private:
  void head(std::string_view name, Labels labels, std::string_view extraKey = {}, std::string_view extraValue = {});
  std::string out_;
};

// Label values escaped for the text format (backslash, quote, newline).
std::string EscapeLabelValue(std::string_view v);
// A sample value: integers exactly, others in the shortest form, NaN and +Inf/-Inf by name.
std::string FormatValue(double v);

// The collectors of one process, run in registration order on each scrape.
class Registry {
 public:
  using Collector = std::function<void(Exposition&)>;
  void Add(Collector c);
  std::string Render() const;

 private:
  mutable std::mutex mu_;
  std::vector<Collector> collectors_;
};

// ---- instruments of the shared machinery ----

// Status classes 1xx to 5xx; anything else counts as 5xx.
inline constexpr std::array<std::string_view, 5> kStatusClasses{"1xx", "2xx", "3xx", "4xx", "5xx"};
inline std::size_t StatusClass(int status) noexcept {
  return status >= 100 && status < 500 ? static_cast<std::size_t>(status / 100 - 1) : 4;
}

// One (route pattern, method) pair of the public router: requests by status class
// and their latency.
struct RouteSlot {
  std::string route;
  std::string method;
  LatencyStats<kStatusClasses.size()> stats;
};

// The public HTTP server: per-route requests and latency, open connections.
class HttpMetrics {
 public:
  // A slot made at route registration (never on the request path); the address is stable.
  RouteSlot* Slot(std::string_view route, std::string_view method);
  static void Observe(RouteSlot* slot, int status, std::chrono::nanoseconds latency) noexcept {
    if (slot) slot->stats.Observe(latency, StatusClass(status));
  }
  Gauge openConnections;
  Counter acceptedConnections;
  void Collect(Exposition& e) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<RouteSlot>> slots_;
};

// The blocking-work pool: jobs waiting, their wait before a thread took them, and
// jobs done.
struct PoolMetrics {
  Gauge queued;
  Gauge running;
  LatencyStats<> wait;
  void Collect(Exposition& e) const;
};

// The descriptor limit and use of this process (read at scrape time).
void CollectProcess(Exposition& e);

}  // namespace tw::metrics
