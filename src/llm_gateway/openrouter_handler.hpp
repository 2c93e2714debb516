// ANY /v1/ai/openrouter/*proxyPath: refuses what the gateway must not pass (kill
// switch, missing key, unknown path, no caller, quota, body size), forwards the
// rest through the proxy client and relays the answer, chunk by chunk when it is
// a stream. Every request ends with one log line.
#pragma once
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

class OpenRouterProxyHandler {
 public:
  explicit OpenRouterProxyHandler(OpenRouterDeps d) : deps(std::move(d)) {}
  Task<void> Proxy(http::Context& ctx);

 private:
  Task<std::optional<UpstreamResult>> admit(http::Context& ctx, LogEntry& entry);
  OpenRouterDeps deps;
};

}  // namespace tw::llm_gateway
