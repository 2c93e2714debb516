// The gateway's guards (admission, then the daily quotas and limits), its
// refusals and its per-request log line.
#include <algorithm>
#include <chrono>

#include "core/text.hpp"
#include "llm_gateway/gateway_parts.hpp"
#include "llm_gateway/openrouter_handler.hpp"
#include "llm_gateway/path_allowlist.hpp"

namespace tw::llm_gateway {
namespace {

// The log line of a request refused at admission, kept by its error until the
// refusal is answered.
struct RefusedLog : ErrorDetail {
  explicit RefusedLog(std::shared_ptr<ExchangeLog> l) : log(std::move(l)) {}
  std::shared_ptr<ExchangeLog> log;
};

std::string logPathOf(std::string_view raw) {
  raw = text::TrimAsciiSpace(raw);
  while (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  return std::string(raw);
}

// Whole seconds, rounded up, at least 1.
std::string retryAfterSeconds(std::chrono::nanoseconds d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return std::to_string(std::max<std::int64_t>(s, 1));
}

}  // namespace

ExchangeLog::ExchangeLog(LogEntry e) : entry(std::move(e)), start_(std::chrono::steady_clock::now()) {}

ExchangeLog::~ExchangeLog() {
  entry.LatencyMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  Emit(entry);
}

Error parts::Refusal(LogEntry& entry, const ErrorIdentity& id, std::string_view reason, std::string text,
                     http::HeaderFields headers, std::string cause) {
  entry.Status = id.httpStatus;
  entry.Reason = std::string(reason);
  Error e = text.empty() ? Error(id) : Error(id, std::move(text));
  http::AnswerDetail detail;
  detail.headers = std::move(headers);
  // Designed answers (the kill switch's and a missing key's 503 among them), not
  // failures: nothing noted for the failure log.
  detail.designed = cause.empty();
  detail.cause = std::move(cause);
  return http::WithAnswerDetail(std::move(e), std::move(detail));
}

Task<Result<GatewayFact>> OpenRouterProxyHandler::Admission(http::Context& ctx) const {
  LogEntry first;
  first.Method = std::string(ctx.methodString());
  first.UserID = ctx.facts.user.id;
  if (auto len = ctx.BodyLength()) first.RequestBytes = static_cast<std::int64_t>(*len);
  // From here on the request is logged however it ends.
  auto log = std::make_shared<ExchangeLog>(std::move(first));
  LogEntry& entry = log->entry;
  auto refused = [&](const ErrorIdentity& id, std::string_view reason, std::string text = {}) {
    Error e = parts::Refusal(entry, id, reason, std::move(text));
    return Fail(e.WithDetail(std::make_shared<RefusedLog>(log)));
  };
  const Config& cfg = *deps.Cfg;

  if (cfg.OpenRouterProxyDisabled) co_return refused(ErrProxyDisabled, "kill_switch");
  if (text::TrimAsciiSpace(cfg.OpenRouterAPIKey).empty()) co_return refused(ErrProxyUnconfigured, "missing_key");
  std::string rawPath(ctx.Param("proxyPath"));
  auto sanitized = SanitizeProxyPath(rawPath);
  if (!sanitized) {
    entry.Path = logPathOf(rawPath);
    co_return refused(ErrProxyPath, "path_not_allowed", sanitized.error().text());
  }
  entry.Path = *sanitized;
  if (ctx.facts.user.id.empty()) co_return refused(ErrNoCaller, "no_user");
  GatewayFact fact{log, std::move(*sanitized), std::nullopt};
  // The model allowlist reads the body before any quota unit is taken; a body it
  // cannot read is answered after the quota stage, as it always was.
  if (!models_.Empty() && ctx.method() == http::bhttp::verb::post) {
    const std::int64_t limit = std::max<std::int64_t>(cfg.OpenRouterProxyMaxBodyBytes, 0);
    const std::int64_t declared = entry.RequestBytes;
    fact.body = co_await parts::ReadWhole(ctx, limit, declared);
    if (fact.body->failStatus == 0) {
      fact.body->facts = InspectRequestBody(fact.body->bytes);
      if (!models_.AllowsBody(fact.body->facts)) {
        parts::CountRefusal("model_not_allowed");
        co_return refused(ErrModelRefused, "model_not_allowed");
      }
    }
  }
  co_return fact;
}

Task<Status> OpenRouterProxyHandler::QuotaCheck(http::Context& ctx) const {
  GatewayFact* fact = ctx.facts.Get<GatewayFact>();
  if (!fact) co_return Fail(ErrAdmissionNotRun);
  ReserveResult quota;
  if (deps.Shared) {
    std::string user = ctx.facts.user.id;
    quota = co_await deps.Shared->Reserve(std::move(user));
  } else {
    quota = deps.Quotas->Reserve(ctx.facts.user.id);
  }
  if (quota.Allowed) {
    // The token and spend limits, once the request has its unit.
    if (!limits_.Any()) co_return Status{};
    std::string reason;
    if (deps.SharedLedger) {
      std::string user = ctx.facts.user.id;
      reason = co_await deps.SharedLedger->Check(std::move(user));
    } else {
      reason = deps.Ledger->Check(ctx.facts.user.id);
    }
    if (reason.empty()) co_return Status{};
    parts::CountRefusal(reason);
    http::HeaderFields retry{{"Retry-After", retryAfterSeconds(durationUntilNextUTCMidnight(deps.Ledger->clockNow()))}};
    co_return Fail(parts::Refusal(fact->log->entry, ErrDailyLimit, reason, reason, std::move(retry)));
  }
  parts::CountQuotaRefusal(quota.Reason);
  http::HeaderFields retry{{"Retry-After", retryAfterSeconds(quota.RetryAfter)}};
  co_return Fail(parts::Refusal(fact->log->entry, ErrDailyLimit, quota.Reason, quota.Reason, std::move(retry)));
}

Task<void> OpenRouterProxyHandler::Admit(http::Context& ctx) const { return http::RunGuard(ctx, Admission(ctx)); }

Task<void> OpenRouterProxyHandler::Reserve(http::Context& ctx) const { return http::RunGuard(ctx, QuotaCheck(ctx)); }

}  // namespace tw::llm_gateway
