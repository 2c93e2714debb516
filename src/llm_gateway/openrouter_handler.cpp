#include "llm_gateway/openrouter_handler.hpp"

#include <algorithm>
#include <chrono>

#include "core/metrics.hpp"
#include "http/relay.hpp"
#include "http/reply.hpp"
#include "llm_gateway/path_allowlist.hpp"
#include "llm_gateway/request_log.hpp"
#include "core/text.hpp"

namespace tw::llm_gateway {
namespace {

using std::chrono::steady_clock;

metrics::Counter gGlobalRefusals, gUserRefusals;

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

// Ends the upstream exchange when the handler ends (a no-op once its body was
// read to the end), before the log line is written.
struct CloseOnExit {
  std::shared_ptr<net::Stream>& body;
  ~CloseOnExit() {
    if (body) body->Cancel();
  }
};

bool namesDistinct(const HeaderList& h) {
  for (std::size_t i = 0; i < h.size(); ++i)
    for (std::size_t j = i + 1; j < h.size(); ++j)
      if (h[i].name == h[j].name) return false;
  return true;
}

}  // namespace

QuotaRefusalCounts QuotaRefusals() { return {gGlobalRefusals.Value(), gUserRefusals.Value()}; }

ExchangeLog::ExchangeLog(LogEntry e) : entry(std::move(e)), start_(steady_clock::now()) {}

ExchangeLog::~ExchangeLog() {
  entry.LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start_).count();
  Emit(entry);
}

namespace {

// Every refusal: the status and reason on the log line, {"error": error} answered.
Task<void> refuse(http::Context& ctx, LogEntry& entry, int status, std::string_view error, std::string_view reason) {
  entry.Status = status;
  entry.Reason = std::string(reason);
  // Designed answers (the kill switch's and a missing key's 503 among them), not
  // failures: nothing noted for the failure log.
  co_await ctx.Send(http::ErrorReply(status, error));
}

// A guard stage's refusal: the chain ends here.
Task<void> stop(http::Context& ctx, LogEntry& entry, int status, std::string_view error, std::string_view reason) {
  ctx.StopChain();
  co_await refuse(ctx, entry, status, error, reason);
}

// The fact the admission stage attached; null (with a 500 answered) on a route
// wired without it.
Task<GatewayFact*> factOf(http::Context& ctx) {
  auto* f = ctx.facts.Get<GatewayFact>();
  if (!f) {
    ctx.StopChain();
    co_await ctx.SendError(500, "gateway admission not run");
  }
  co_return f;
}

}  // namespace

Task<void> OpenRouterProxyHandler::Admit(http::Context& ctx) const {
  LogEntry first;
  first.Method = std::string(ctx.methodString());
  first.UserID = ctx.facts.user.id;
  if (auto len = ctx.BodyLength()) first.RequestBytes = static_cast<std::int64_t>(*len);
  GatewayFact fact{std::make_shared<ExchangeLog>(std::move(first)), {}};
  LogEntry& entry = fact.log->entry;
  ctx.facts.Set(fact);  // from here on the request is logged however it ends
  const Config& cfg = *deps.Cfg;

  if (cfg.OpenRouterProxyDisabled)
    co_return co_await stop(ctx, entry, 503, "openrouter_proxy_disabled", "kill_switch");
  if (text::TrimAsciiSpace(cfg.OpenRouterAPIKey).empty())
    co_return co_await stop(ctx, entry, 503, "openrouter_proxy_unconfigured", "missing_key");
  std::string rawPath(ctx.Param("proxyPath"));
  auto sanitized = SanitizeProxyPath(rawPath);
  if (!sanitized) {
    entry.Path = logPathOf(rawPath);
    co_return co_await stop(ctx, entry, 404, sanitized.error().text(), "path_not_allowed");
  }
  entry.Path = *sanitized;
  if (ctx.facts.user.id.empty()) co_return co_await stop(ctx, entry, 401, "missing user", "no_user");
  ctx.facts.Get<GatewayFact>()->path = std::move(*sanitized);
}

Task<void> OpenRouterProxyHandler::Reserve(http::Context& ctx) const {
  GatewayFact* fact = co_await factOf(ctx);
  if (!fact) co_return;
  ReserveResult quota;
  if (deps.Shared) {
    std::string user = ctx.facts.user.id;
    quota = co_await deps.Shared->Reserve(std::move(user));
  } else {
    quota = deps.Quotas->Reserve(ctx.facts.user.id);
  }
  if (quota.Allowed) co_return;
  (quota.Reason == "global_daily_limit" ? gGlobalRefusals : gUserRefusals).Inc();
  ctx.SetHeader("Retry-After", retryAfterSeconds(quota.RetryAfter));
  co_await stop(ctx, fact->log->entry, 429, quota.Reason, quota.Reason);
}

// The body checked and the request forwarded, in a frame of its own that ends
// before the relay (an open stream keeps only what the relay needs). nullopt:
// already answered.
Task<std::optional<UpstreamResult>> OpenRouterProxyHandler::forward(http::Context& ctx, const GatewayFact& fact) const {
  LogEntry& entry = fact.log->entry;
  const Config& cfg = *deps.Cfg;
  // Body: GET and HEAD forward none; everything else is peeked, size-checked and
  // streamed on.
  const bool bodyless = ctx.method() == http::bhttp::verb::get || ctx.method() == http::bhttp::verb::head;
  const std::int64_t limit = std::max<std::int64_t>(cfg.OpenRouterProxyMaxBodyBytes, 0);
  http::LimitedBody body(ctx, limit);
  std::string peek;
  bool hasBody = false;
  if (!bodyless) {
    // A declared length already past the limit is refused before reading.
    if (entry.RequestBytes > limit) {
      co_await refuse(ctx, entry, 413, "request_too_large", "body_too_large");
      co_return std::nullopt;
    }
    peek.resize(kBodyPeekBytes);
    auto n = co_await body.Read(peek.data(), peek.size());
    if (!n) {
      if (is(n.error(), http::ErrBodyTooLarge)) co_await refuse(ctx, entry, 413, "request_too_large", "body_too_large");
      else co_await refuse(ctx, entry, 400, "invalid body", "body_read_error");
      co_return std::nullopt;
    }
    peek.resize(*n);
    peek.shrink_to_fit();  // it travels with the exchange for as long as that lasts
    if (static_cast<std::int64_t>(peek.size()) == limit) {
      char probe = 0;
      auto p = co_await body.Read(&probe, 1);
      if (p && *p > 0) {
        co_await refuse(ctx, entry, 413, "request_too_large", "body_too_large");
        co_return std::nullopt;
      }
      if (!p) {
        if (is(p.error(), http::ErrBodyTooLarge))
          co_await refuse(ctx, entry, 413, "request_too_large", "body_too_large");
        else co_await refuse(ctx, entry, 400, "invalid body", "body_read_error");
        co_return std::nullopt;
      }
    }
    // An empty first read is the end of the body: nothing to send.
    hasBody = !peek.empty();
  }

  ProxyInput in;
  in.ClientGone = ctx.CancelSignal();
  in.Method = entry.Method;
  in.SanitizedPath = fact.path;
  in.Query = std::string(ctx.rawQuery());
  for (const auto& f : ctx.head()) in.Header.push_back({std::string(f.name_string()), std::string(f.value())});
  in.Body = hasBody ? &body : nullptr;
  in.BodyPeek = std::move(peek);
  auto fwd = co_await deps.Proxy->Forward(std::move(in));
  if (!fwd) {
    // A body that outgrows the limit while it is forwarded gets the same answer
    // as one caught by the first read.
    if (is(fwd.error(), http::ErrBodyTooLarge)) {
      co_await refuse(ctx, entry, 413, "request_too_large", "body_too_large");
    } else {
      ctx.NoteFailure(fwd.error().text());
      co_await refuse(ctx, entry, 502, "upstream_unavailable", "upstream_error");
    }
    co_return std::nullopt;
  }
  co_return std::move(*fwd);
}

Task<void> OpenRouterProxyHandler::Proxy(http::Context& ctx) const {
  GatewayFact* fact = co_await factOf(ctx);
  if (!fact) co_return;
  LogEntry& entry = fact->log->entry;
  std::shared_ptr<net::Stream> upstreamBody;
  CloseOnExit closeOnExit{upstreamBody};

  auto fwd = co_await forward(ctx, *fact);
  if (!fwd) co_return;

  // Relay.
  upstreamBody = std::move(fwd->Body);
  entry.UpstreamStatus = fwd->StatusCode;
  entry.Stream = fwd->Stream;
  entry.Status = fwd->StatusCode;

  // A buffered answer that ends within one relay chunk goes out whole, with its
  // length, in one write (as a buffering HTTP writer would send it); longer ones
  // and every stream are relayed chunk by chunk.
  std::string pending;
  bool ended = false, failed = false;
  if (!fwd->Stream) {
    while (pending.size() <= kRelayChunkBytes) {
      auto chunk = co_await upstreamBody->Next();
      if (!chunk) {
        failed = true;
        break;
      }
      if (chunk->empty()) {
        ended = true;
        break;
      }
      pending += *chunk;
    }
    if (ended && namesDistinct(fwd->Header)) {
      std::string contentType;
      for (const auto& h : fwd->Header) {
        if (h.name == "Content-Type") contentType = h.value;
        else ctx.SetHeader(h.name, h.value);
      }
      ctx.SetHeader("X-Accel-Buffering", "no");
      entry.ResponseBytes = static_cast<std::int64_t>(pending.size());
      co_await ctx.Send(fwd->StatusCode, std::move(contentType), std::move(pending));
      co_return;
    }
  }

  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(fwd->Header.size() + 1);
  for (auto& h : fwd->Header) headers.emplace_back(std::move(h.name), std::move(h.value));
  headers.emplace_back("X-Accel-Buffering", "no");
  auto started = co_await ctx.StartStream(fwd->StatusCode, headers);
  if (!started) co_return;
  // No body may follow this head; the connection closes after it.
  if (http::AnswerHasNoBody(ctx, fwd->StatusCode)) co_return;

  std::int64_t copied = 0;
  bool written = co_await http::WriteChunks(ctx, pending, kRelayChunkBytes, copied);
  while (written && !ended && !failed) {
    auto chunk = co_await upstreamBody->Next();
    if (!chunk) failed = true;
    else if (chunk->empty()) ended = true;
    else written = co_await http::WriteChunks(ctx, *chunk, kRelayChunkBytes, copied);
  }
  if (!entry.Stream) entry.ResponseBytes = copied;
  // A client that went away ends the upstream exchange as the body is let go.
  if (!written) co_return;
  if (failed) {
    // Cut off, never ended as if complete: the client must see the truncation.
    ctx.AbortStream();
    co_return;
  }
  auto st = co_await ctx.EndStream();
  (void)st;
}

}  // namespace tw::llm_gateway
