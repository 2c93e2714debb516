// ANY /v1/ai/openrouter/*proxyPath, after the token check: two guard stages
// refuse what the gateway must not pass (Admit: kill switch, missing key, unknown
// path, no caller; Reserve: the daily quotas), then Proxy refuses a body past the
// limit, forwards the rest through the proxy client and relays the answer, chunk
// by chunk when it is a stream. Every request ends with one log line.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/asio.hpp"
#include "core/config.hpp"
#include "http/context.hpp"
#include "llm_gateway/client.hpp"
#include "llm_gateway/quotas.hpp"
#include "llm_gateway/quotas_shared.hpp"
#include "llm_gateway/request_log.hpp"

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
};

// Requests refused by a daily quota since the process started.
struct QuotaRefusalCounts {
  std::uint64_t global = 0;  // "global_daily_limit"
  std::uint64_t user = 0;    // "user_daily_limit"
};
QuotaRefusalCounts QuotaRefusals();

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

// What the admission stage attaches.
struct GatewayFact {
  std::shared_ptr<ExchangeLog> log;
  std::string path;  // the vetted upstream path
};

class OpenRouterProxyHandler {
 public:
  explicit OpenRouterProxyHandler(OpenRouterDeps d) : deps(std::move(d)) {}

  // Guard stage: starts the log line (attaches GatewayFact), then refuses with
  // the kill switch on (503), without a key (503), a path off the allowlist
  // (404) or no caller (401).
  Task<void> Admit(http::Context& ctx) const;
  // Guard stage, after Admit: takes a unit of the caller's and the global daily
  // quota, or refuses 429 with Retry-After.
  Task<void> Reserve(http::Context& ctx) const;
  // The handler, after both stages.
  Task<void> Proxy(http::Context& ctx) const;

 private:
  Task<std::optional<UpstreamResult>> forward(http::Context& ctx, const GatewayFact& fact) const;
  OpenRouterDeps deps;
};

}  // namespace tw::llm_gateway
