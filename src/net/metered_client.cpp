/*
 * Wraps another HttpClient and files calls under a service index and an outcome, with the time
 * they took. MeteredClient fixes the service and start time before handing the request on; a
 * buffered call is recorded when the inner Do returns, a failed Open at once, and an opened stream
 * by its MeteredStream, at the first Head result or on destruction. OutboundMetrics keeps names_
 * and stats_ in step by index, and Collect writes them out.
 */
#include "net/metered_client.hpp"

#include <algorithm>

namespace tw::net {
namespace {

using Clock = std::chrono::steady_clock;

// Records the call when the answer head arrives (or fails); forwards the rest.
class MeteredStream final : public Stream {
 public:
  MeteredStream(std::unique_ptr<Stream> inner, std::shared_ptr<OutboundMetrics> m, std::size_t service,
                Clock::time_point start)
      : inner_(std::move(inner)), m_(std::move(m)), service_(service), start_(start) {}
  ~MeteredStream() override {
    // No Head result was seen, so the stream was dropped early; without this it would go
    // uncounted.
    if (!recorded_) m_->Observe(service_, CallOutcome::Canceled, Clock::now() - start_);
  }
  Task<Status> WriteBody(std::string_view piece) override { return inner_->WriteBody(piece); }
  Task<Status> FinishBody() override { return inner_->FinishBody(); }
  Task<Result<OutResponse>> Head() override {
    auto r = co_await inner_->Head();
    // Only the first result counts: a second Head() or a later body failure leaves the record
    // alone.
    if (!recorded_) {
      recorded_ = true;
      m_->Observe(service_, r ? OutcomeOfStatus(r->status) : OutcomeOfError(r.error()), Clock::now() - start_);
    }
    co_return r;
  }
  Task<Result<std::string>> Next() override { return inner_->Next(); }
  void Cancel() override { inner_->Cancel(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::shared_ptr<OutboundMetrics> m_;
  std::size_t service_;
  Clock::time_point start_;
  bool recorded_ = false;
};

}  // namespace

CallOutcome OutcomeOfStatus(int status) {
  if (status >= 200 && status < 300) return CallOutcome::S2xx;
  if (status >= 300 && status < 400) return CallOutcome::S3xx;
  if (status >= 400 && status < 500) return CallOutcome::S4xx;
  if (status >= 500 && status < 600) return CallOutcome::S5xx;
  // Reached for a status outside 200 to 599, such as 0 or 101.
  return CallOutcome::Error;
}

CallOutcome OutcomeOfError(const Error& e) {
  if (e.Is(ErrDeadlineExceeded)) return CallOutcome::Timeout;
  if (e.Is(ErrCanceled)) return CallOutcome::Canceled;
  return CallOutcome::Error;
}

OutboundMetrics::OutboundMetrics(const std::vector<ServicePrefix>& services) {
  // Gives a repeated service name its first index, so several prefixes can share one set of stats:
  // a, b, a yields 0, 1, 0.
  auto indexOf = [&](const std::string& name) {
    auto it = std::find(names_.begin(), names_.end(), name);
    if (it != names_.end()) return static_cast<std::size_t>(it - names_.begin());
    names_.push_back(name);
    return names_.size() - 1;
  };
  for (const auto& s : services)
    if (!s.prefix.empty()) prefixes_.emplace_back(s.prefix, indexOf(s.service));
  // Comes after the loop because ServiceOf gives unmatched addresses the last index; it also keeps
  // names_ from being empty.
  indexOf("other");
  for (std::size_t i = 0; i < names_.size(); ++i)
    stats_.push_back(std::make_unique<metrics::LatencyStats<static_cast<std::size_t>(CallOutcome::Count_)>>());
}

std::size_t OutboundMetrics::ServiceOf(std::string_view url) const {
  // The first match wins, so a narrower prefix must be listed before a wider one that covers it.
  for (const auto& [p, i] : prefixes_) {
    if (!url.starts_with(p)) continue;
    // Whole path segments only: a base of ".../gemini" does not take ".../geminix".
    if (p.back() == '/' || url.size() == p.size() || url[p.size()] == '/' || url[p.size()] == '?') return i;
  }
  return names_.size() - 1;
}

void OutboundMetrics::Collect(metrics::Exposition& e) const {
  e.Family("tw_outbound_requests_total", "Outbound calls by target service and outcome.", "counter");
  // o indexes both the counters and the labels, so kCallOutcomes must keep the order of
  // CallOutcome.
  for (std::size_t s = 0; s < names_.size(); ++s)
    for (std::size_t o = 0; o < kCallOutcomes.size(); ++o)
      if (auto n = stats_[s]->Outcome(o); n > 0)
        e.Sample("tw_outbound_requests_total", {{"service", names_[s]}, {"outcome", kCallOutcomes[o]}}, n);
  e.Family("tw_outbound_request_duration_seconds",
           "Outbound call latency by target service (to the answer head for streams).", "histogram");
  for (std::size_t s = 0; s < names_.size(); ++s) {
    auto snap = stats_[s]->Snapshot();
    if (snap.count > 0) e.Histogram("tw_outbound_request_duration_seconds", {{"service", names_[s]}}, snap);
  }
}

Task<Result<OutResponse>> MeteredClient::Do(OutRequest req) {
  // Worked out before req is moved into the inner call.
  const std::size_t service = metrics_->ServiceOf(req.url);
  const auto start = Clock::now();
  auto r = co_await inner_->Do(std::move(req));
  metrics_->Observe(service, r ? OutcomeOfStatus(r->status) : OutcomeOfError(r.error()), Clock::now() - start);
  co_return r;
}

Task<Result<std::unique_ptr<Stream>>> MeteredClient::Open(OutRequest req, StreamOptions opt) {
  const std::size_t service = metrics_->ServiceOf(req.url);
  const auto start = Clock::now();
  auto r = co_await inner_->Open(std::move(req), std::move(opt));
  if (!r) {
    metrics_->Observe(service, OutcomeOfError(r.error()), Clock::now() - start);
    co_return Fail(std::move(r.error()));
  }
  // Passes start on, so the stream's latency includes the time Open took.
  std::unique_ptr<Stream> s = std::make_unique<MeteredStream>(std::move(*r), metrics_, service, start);
  co_return s;
}

}  // namespace tw::net
