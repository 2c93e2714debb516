// ANY /v1/ai/openrouter/*proxyPath, after the token check: two guards refuse
// what the gateway must not pass (Admission: kill switch, missing key, unknown
// path, no caller, model; QuotaCheck: the daily quotas and limits), then Proxy
// refuses a body past the limit, forwards the rest through the proxy client and
// relays the answer, chunk by chunk when it is a stream. Every request ends with
// one log line.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/asio.hpp"
#include "core/config.hpp"
#include "http/context.hpp"
#include "http/guard.hpp"
#include "http/shape.hpp"
#include "llm_gateway/client.hpp"
#include "llm_gateway/quotas.hpp"
#include "llm_gateway/quotas_shared.hpp"
#include "llm_gateway/request_body.hpp"
#include "llm_gateway/request_log.hpp"
#include "llm_gateway/usage_ledger.hpp"

namespace tw::llm_gateway {

// Read size that decides about streaming and the first size check.
inline constexpr std::size_t kBodyPeekBytes = 4096;
// Largest relayed chunk; each is flushed on its own.
inline constexpr std::size_t kRelayChunkBytes = 32768;

struct OpenRouterDeps {
  // Reads OpenRouterProxyDisabled, OpenRouterAPIKey and OpenRouterProxyMaxBodyBytes.
  std::shared_ptr<const tw::Config> Cfg;
  std::shared_ptr<OpenRouterForwarder> Proxy;
  std::shared_ptr<llm_gateway::Quotas> Quotas;
  // Set with REDIS_URL: decides instead of Quotas (which it falls back on).
  std::shared_ptr<llm_gateway::SharedQuotas> Shared = nullptr;
  // Tokens and spend of the day; made from Cfg's limits when absent.
  std::shared_ptr<UsageLedger> Ledger = nullptr;
  // Set with REDIS_URL: the shared ledger (which falls back on Ledger).
  std::shared_ptr<SharedUsage> SharedLedger = nullptr;
};

// Requests refused by a daily quota since the process started.
struct QuotaRefusalCounts {
  std::uint64_t global = 0;  // "global_daily_limit"
  std::uint64_t user = 0;    // "user_daily_limit"
};
QuotaRefusalCounts QuotaRefusals();

// What the gateway counted from relayed answers since the process started.
struct ModelUsage {
  std::string Model;  // "" when the answer named none
  std::uint64_t Prompt = 0, Completion = 0;
  double Cost = 0;
};
struct UsageCounts {
  std::vector<ModelUsage> Models;
  std::uint64_t Unaccounted = 0;  // completions answered 2xx without usage
  // Refusals by model_not_allowed and the token and spend limits, in kRefusalReasons order.
  std::vector<std::pair<std::string_view, std::uint64_t>> Refusals;
};
UsageCounts UsageCountsNow();

// The answer of GET /v1/ai/usage.
const http::Shape& UsageTodayShape();

// The limits of Cfg.
UsageLimits UsageLimitsOf(const Config& cfg);

// One gateway request's log line, written when the request is over (its fact is
// let go with the request), whichever stage or the relay answered it.
class ExchangeLog {
 public:
  explicit ExchangeLog(LogEntry e);
  ~ExchangeLog();
  ExchangeLog(const ExchangeLog&) = delete;
  ExchangeLog& operator=(const ExchangeLog&) = delete;

  LogEntry entry;

 private:
  std::chrono::steady_clock::time_point start_;
};

// A request body read whole (for the model allowlist or to ask for usage).
struct WholeBody {
  std::string bytes;
  int failStatus = 0;  // 413 or 400 when it could not be read
  BodyFacts facts;
};

// What the admission stage attaches.
struct GatewayFact {
  std::shared_ptr<ExchangeLog> log;
  std::string path;  // the vetted upstream path
  std::optional<WholeBody> body;  // read by the admission stage
};

// The gateway's refusals, answered {"error": text} by the error function; the
// log line names the reason. All are designed answers: none is noted as a
// failure but the upstream's 502, which notes its cause.
inline constexpr ErrorIdentity ErrProxyDisabled{"openrouter_proxy_disabled", 503};
inline constexpr ErrorIdentity ErrProxyUnconfigured{"openrouter_proxy_unconfigured", 503};
inline constexpr ErrorIdentity ErrProxyPath{"path not allowed", 404};  // the path error's text
inline constexpr ErrorIdentity ErrNoCaller{"missing user", 401};
inline constexpr ErrorIdentity ErrModelRefused{"model_not_allowed", 400};
inline constexpr ErrorIdentity ErrDailyLimit{"daily limit", 429};  // the limit's reason as text
inline constexpr ErrorIdentity ErrRequestTooLarge{"request_too_large", 413};
inline constexpr ErrorIdentity ErrInvalidBody{"invalid body", 400};
inline constexpr ErrorIdentity ErrUpstreamUnavailable{"upstream_unavailable", 502};
// A route wired without the admission stage.
inline constexpr ErrorIdentity ErrAdmissionNotRun{"gateway admission not run", 500};

class OpenRouterProxyHandler {
 public:
  explicit OpenRouterProxyHandler(OpenRouterDeps d);

  // Guard: starts the log line, then refuses with the kill switch on (503),
  // without a key (503), a path off the allowlist (404), no caller (401) or a
  // model off the allowlist (400); a refusal carries the log line, written once
  // it is answered. Admitted: the GatewayFact, which keeps the line from then on.
  Task<Result<GatewayFact>> Admission(http::Context& ctx) const;
  // Guard, after Admission: takes a unit of the caller's and the global daily
  // quota, then checks the token and spend limits; refuses 429 with Retry-After.
  Task<Status> QuotaCheck(http::Context& ctx) const;
  // Their chain stages.
  Task<void> Admit(http::Context& ctx) const;
  Task<void> Reserve(http::Context& ctx) const;
  // The handler, after both stages.
  Task<void> Proxy(http::Context& ctx) const;
  // GET /v1/ai/usage: the caller's use of the UTC day and the limits in force.
  Task<Result<http::Reply>> Usage(const http::Facts& facts, http::ClientGone) const;

 private:
  Task<std::optional<UpstreamResult>> forward(http::Context& ctx, GatewayFact& fact) const;
  // Counts an answer's usage; true when it had some.
  bool account(const std::string& user, std::string_view path, int status,
               const std::optional<llm_gateway::Usage>& u) const;
  OpenRouterDeps deps;
  ModelAllowlist models_;
  UsageLimits limits_;
};

}  // namespace tw::llm_gateway
