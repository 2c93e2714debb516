// Outbound calls counted by target service and outcome, with their latency: a
// client that wraps the process's client and records each call where it
// completes (for a stream, when its answer head arrives or fails).
#pragma once
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/metrics.hpp"
#include "net/http_client.hpp"

namespace tw::net {

enum class CallOutcome { S2xx, S3xx, S4xx, S5xx, Timeout, Canceled, Error, Count_ };
inline constexpr std::array<std::string_view, 7> kCallOutcomes{"2xx",     "3xx",      "4xx",  "5xx",
                                                               "timeout", "canceled", "error"};
CallOutcome OutcomeOfStatus(int status);
CallOutcome OutcomeOfError(const Error& e);

// A service and the address prefix its calls start with.
struct ServicePrefix {
  std::string service;
  std::string prefix;
};

class OutboundMetrics {
 public:
  // Prefixes are tried in order; empty ones are ignored; anything unmatched is "other".
  explicit OutboundMetrics(const std::vector<ServicePrefix>& services);
  std::size_t ServiceOf(std::string_view url) const;
  void Observe(std::size_t service, CallOutcome outcome, std::chrono::nanoseconds latency) noexcept {
    stats_[service]->Observe(latency, static_cast<std::size_t>(outcome));
  }
  void Collect(metrics::Exposition& e) const;
  const std::vector<std::string>& services() const { return names_; }

 private:
  std::vector<std::pair<std::string, std::size_t>> prefixes_;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<metrics::LatencyStats<static_cast<std::size_t>(CallOutcome::Count_)>>> stats_;
};

class MeteredClient final : public HttpClient {
 public:
  MeteredClient(std::shared_ptr<HttpClient> inner, std::shared_ptr<OutboundMetrics> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}
  Task<Result<OutResponse>> Do(OutRequest req) override;
  Task<Result<std::unique_ptr<Stream>>> Open(OutRequest req, StreamOptions opt) override;

 private:
  std::shared_ptr<HttpClient> inner_;
  std::shared_ptr<OutboundMetrics> metrics_;
};

}  // namespace tw::net
