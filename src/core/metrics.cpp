/*
 * Records metrics and renders them in the Prometheus text format. Recording adds to sharded
 * atomics without a lock; on a scrape the registry runs its collectors in turn, and each appends
 * families and samples to one shared Exposition. Histograms are stored per bucket and made
 * cumulative only when written. The registry and the route slots have separate mutexes, which
 * guard the lists, not the counters.
 */
#include "core/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tw::metrics {

std::size_t ShardIndex() noexcept {
  static std::atomic<std::size_t> next{0};
  // Threads are numbered in order of first use, so the ninth wraps round to shard 0 (8 % 8).
  // Sharing a shard stays correct because the counters are atomic; it only costs contention.
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return mine;
}

std::size_t LatencyBucket(std::chrono::nanoseconds d) noexcept {
  // Bounds in nanoseconds, computed once.
  static const auto bounds = [] {
    std::array<std::int64_t, kLatencyBounds.size()> b{};
    // Rounded rather than truncated, so a product that lands just below a whole number still gives
    // the intended bound.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::int64_t>(std::llround(kLatencyBounds[i] * 1e9));
    return b;
  }();
  // Bounds are inclusive, as le requires: 100000 ns falls in bucket 0, 100001 ns in bucket 1, and
  // anything above 30 s in bucket 17.
  const std::int64_t ns = d.count();
  std::size_t i = 0;
  while (i < bounds.size() && ns > bounds[i]) ++i;
  return i;
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Below 1e15 whole doubles convert exactly to an integer, so 5.0 prints as 5; the earlier tests
  // keep NaN and infinities out of the cast.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<std::int64_t>(v));
  return fmt::format("{}", v);
}

void Exposition::Family(std::string_view name, std::string_view help, std::string_view type) {
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void Exposition::head(std::string_view name, Labels labels, std::string_view extraKey, std::string_view extraValue) {
  out_.append(name);
  // Without labels the braces are left out: name, space, value.
  if (labels.size() == 0 && extraKey.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out_ += ',';
    first = false;
    out_.append(k).append("=\"").append(EscapeLabelValue(v)).append("\"");
  }
  if (!extraKey.empty()) {
    if (!first) out_ += ',';
    // Written unescaped, so it must hold no quote, backslash or newline; the le bounds passed here
    // are plain numbers or +Inf.
    out_.append(extraKey).append("=\"").append(extraValue).append("\"");
  }
  out_ += "} ";
}

void Exposition::Sample(std::string_view name, Labels labels, double value) {
  head(name, labels);
  out_.append(FormatValue(value)).append("\n");
}

void Exposition::Sample(std::string_view name, Labels labels, std::uint64_t value) {
  head(name, labels);
  // Printed as an integer, because a double would lose exactness above 2^53.
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void Exposition::Sample(std::string_view name, Labels labels, std::int64_t value) {
  head(name, labels);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void Exposition::Histogram(std::string_view name, Labels labels, const HistogramSnapshot& h) {
  std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cum = 0;
  for (std::size_t i = 0; i < kLatencyBuckets; ++i) {
    // Buckets of 2, 3 and 1 come out as 2, 5 and 6 when summed, so the last, +Inf, equals the
    // count written below.
    cum += h.buckets[i];
    std::string le = i < kLatencyBounds.size() ? FormatValue(kLatencyBounds[i]) : std::string("+Inf");
    head(bucket, labels, "le", le);
    fmt::format_to(std::back_inserter(out_), "{}\n", cum);
  }
  head(std::string(name) + "_sum", labels);
  out_.append(FormatValue(h.sumSeconds)).append("\n");
  head(std::string(name) + "_count", labels);
  fmt::format_to(std::back_inserter(out_), "{}\n", cum);
}

void Registry::Add(Collector c) {
  std::lock_guard lk(mu_);
  collectors_.push_back(std::move(c));
}

std::string Registry::Render() const {
  Exposition e;
  e.text().reserve(16 * 1024);
  // Held while the collectors run, so one that calls Add on this registry would deadlock.
  std::lock_guard lk(mu_);
  for (const auto& c : collectors_) c(e);
  // text() returns a reference, so without the move the whole page would be copied.
  return std::move(e.text());
}

RouteSlot* HttpMetrics::Slot(std::string_view route, std::string_view method) {
  std::lock_guard lk(mu_);
  // A repeated pair gets its existing slot, so registering twice does not split the counts.
  for (auto& s : slots_)
    if (s->route == route && s->method == method) return s.get();
  auto s = std::make_unique<RouteSlot>();
  s->route = std::string(route);
  s->method = std::string(method);
  // Only the pointer moves when the vector grows, so addresses handed out earlier stay valid.
  slots_.push_back(std::move(s));
  return slots_.back().get();
}

void HttpMetrics::Collect(Exposition& e) const {
  std::lock_guard lk(mu_);
  // A slot that has not served a request yet is left out, as client libraries do
  // for label sets never observed.
  std::vector<std::pair<const RouteSlot*, HistogramSnapshot>> used;
  for (const auto& s : slots_) {
    // One snapshot per slot serves both families below; outcomes are read later, so under traffic
    // they can run ahead of it.
    auto snap = s->stats.Snapshot();
    if (snap.count > 0) used.emplace_back(s.get(), snap);
  }
  e.Family("tw_http_requests_total", "Requests answered, by route pattern, method and status class.", "counter");
  for (const auto& [s, snap] : used)
    for (std::size_t c = 0; c < kStatusClasses.size(); ++c)
      if (auto n = s->stats.Outcome(c); n > 0)
        e.Sample("tw_http_requests_total", {{"route", s->route}, {"method", s->method}, {"status", kStatusClasses[c]}},
                 n);
  e.Family("tw_http_request_duration_seconds", "Time from the request head to the end of its answer, by route pattern.",
           "histogram");
  for (const auto& [s, snap] : used)
    e.Histogram("tw_http_request_duration_seconds", {{"route", s->route}, {"method", s->method}}, snap);
  e.Family("tw_http_open_connections", "Client connections open on the public listener.", "gauge");
  e.Sample("tw_http_open_connections", {}, openConnections.Value());
  e.Family("tw_http_connections_accepted_total", "Client connections accepted on the public listener.", "counter");
  e.Sample("tw_http_connections_accepted_total", {}, acceptedConnections.Value());
}

void PoolMetrics::Collect(Exposition& e) const {
  e.Family("tw_worker_pool_queued_jobs", "Blocking jobs waiting for a worker thread.", "gauge");
  e.Sample("tw_worker_pool_queued_jobs", {}, queued.Value());
  e.Family("tw_worker_pool_running_jobs", "Blocking jobs running on a worker thread.", "gauge");
  e.Sample("tw_worker_pool_running_jobs", {}, running.Value());
  e.Family("tw_worker_pool_wait_seconds", "Time a blocking job waited before a worker thread took it.", "histogram");
  e.Histogram("tw_worker_pool_wait_seconds", {}, wait.Snapshot());
}

void CollectProcess(Exposition& e) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    auto lim = [](rlim_t v) {
      return v == RLIM_INFINITY ? std::numeric_limits<double>::infinity() : static_cast<double>(v);
    };
    e.Family("process_max_fds", "Maximum number of open file descriptors (soft limit).", "gauge");
    e.Sample("process_max_fds", {}, lim(rl.rlim_cur));
    e.Family("tw_process_max_fds_hard", "Hard limit on open file descriptors.", "gauge");
    e.Sample("tw_process_max_fds_hard", {}, lim(rl.rlim_max));
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    // Each entry except . and .. stands for one open descriptor.
    std::int64_t n = 0;
    while (auto* ent = ::readdir(d))
      if (ent->d_name[0] != '.') ++n;
    ::closedir(d);
    e.Family("process_open_fds", "Number of open file descriptors.", "gauge");
    e.Sample("process_open_fds", {}, n - 1);  // not counting the directory read here
  }
}

}  // namespace tw::metrics
