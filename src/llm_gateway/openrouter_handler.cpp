#include "llm_gateway/openrouter_handler.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>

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

constexpr std::array<std::string_view, 5> kRefusalReasons{"model_not_allowed", "global_daily_token_limit",
                                                         "global_daily_cost_limit", "user_daily_token_limit",
                                                         "user_daily_cost_limit"};
metrics::ShardedCounters<kRefusalReasons.size()> gRefusals;
metrics::Counter gUnaccounted;
// Tokens and spend by model, once per answer. Model ids come from the provider:
// past this many the rest share one series.
constexpr std::size_t kMaxModels = 64;
std::mutex gModelsMu;
std::map<std::string, ModelUsage> gModels;

void countRefusal(std::string_view reason) {
  auto it = std::ranges::find(kRefusalReasons, reason);
  if (it != kRefusalReasons.end()) gRefusals.Add(static_cast<std::size_t>(it - kRefusalReasons.begin()));
}

void countUsage(const Usage& u) {
  std::lock_guard lk(gModelsMu);
  std::string model = u.Model;
  if (!gModels.contains(model) && gModels.size() >= kMaxModels) model = "other";
  ModelUsage& m = gModels[model];
  m.Model = model;
  m.Prompt += static_cast<std::uint64_t>(u.PromptTokens);
  m.Completion += static_cast<std::uint64_t>(u.CompletionTokens);
  m.Cost += u.Cost;
}

bool completionPath(std::string_view path) { return path == "chat/completions" || path == "completions"; }

// A request body already read, handed to the client after its peek.
class MemoryBody final : public http::BodySource {
 public:
  explicit MemoryBody(std::string_view rest) : rest_(rest) {}
  Task<Result<std::size_t>> Read(char* buf, std::size_t n) override {
    n = std::min(n, rest_.size());
    std::copy_n(rest_.data(), n, buf);
    rest_.remove_prefix(n);
    co_return n;
  }

 private:
  std::string_view rest_;
};

// The whole body, up to the limit (which applies to the body as received).
Task<WholeBody> readWhole(http::Context& ctx, std::int64_t limit, std::int64_t declared) {
  WholeBody out;
  if (declared > limit) {
    out.failStatus = 413;
    co_return out;
  }
  http::LimitedBody body(ctx, limit);
  std::string buf(16384, '\0');
  for (;;) {
    auto n = co_await body.Read(buf.data(), buf.size());
    if (!n) {
      out.failStatus = is(n.error(), http::ErrBodyTooLarge) ? 413 : 400;
      out.bytes.clear();
      co_return out;
    }
    if (*n == 0) break;
    out.bytes.append(buf.data(), *n);
  }
  co_return out;
}

template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;  // clang 16 deduces no aggregate's arguments by itself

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

UsageCounts UsageCountsNow() {
  UsageCounts c;
  {
    std::lock_guard lk(gModelsMu);
    for (const auto& [_, m] : gModels) c.Models.push_back(m);
  }
  c.Unaccounted = gUnaccounted.Value();
  for (std::size_t i = 0; i < kRefusalReasons.size(); ++i) c.Refusals.emplace_back(kRefusalReasons[i], gRefusals.Sum(i));
  return c;
}

const http::Shape& UsageTodayShape() {
  using T = http::ShapeType;
  static const http::Shape limits{
      "UsageLimits", "The caller's daily limits in force; null where none.",
      {{"requests", T::Integer, "requests per UTC day", true, true},
       {"tokens", T::Integer, "tokens (prompt and completion) per UTC day", true, true},
       {"cost", T::Number, "spend per UTC day, in the provider's currency", true, true}}};
  static const http::Shape shape{
      "UsageToday",
      "The caller's use of the UTC day. Tokens and spend are those the provider reported; a request may take "
      "its caller past a limit by its own usage, and the next one is then refused.",
      {{"day", T::String, "the UTC day, YYYY-MM-DD"},
       {"requests", T::Integer, "gateway requests admitted"},
       {"promptTokens", T::Integer},
       {"completionTokens", T::Integer},
       {"totalTokens", T::Integer},
       {"cost", T::Number, "in the provider's currency"},
       {"limits", T::Object, "", true, false, &limits}}};
  return shape;
}

UsageLimits UsageLimitsOf(const Config& cfg) {
  return {cfg.OpenRouterDailyUserTokens, cfg.OpenRouterDailyGlobalTokens, cfg.OpenRouterDailyUserCost,
          cfg.OpenRouterDailyGlobalCost};
}

OpenRouterProxyHandler::OpenRouterProxyHandler(OpenRouterDeps d)
    : deps(std::move(d)), models_(deps.Cfg->OpenRouterAllowedModels), limits_(UsageLimitsOf(*deps.Cfg)) {
  if (!deps.Ledger) deps.Ledger = std::make_shared<UsageLedger>(limits_);
}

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
  GatewayFact fact{std::make_shared<ExchangeLog>(std::move(first)), {}, std::nullopt};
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
  GatewayFact* f = ctx.facts.Get<GatewayFact>();
  f->path = std::move(*sanitized);
  // The model allowlist reads the body before any quota unit is taken; a body it
  // cannot read is answered after the quota stage, as it always was.
  if (!models_.Empty() && ctx.method() == http::bhttp::verb::post) {
    const std::int64_t limit = std::max<std::int64_t>(cfg.OpenRouterProxyMaxBodyBytes, 0);
    const std::int64_t declared = entry.RequestBytes;
    f->body = co_await readWhole(ctx, limit, declared);
    if (f->body->failStatus == 0) {
      f->body->facts = InspectRequestBody(f->body->bytes);
      if (!models_.AllowsBody(f->body->facts)) {
        countRefusal("model_not_allowed");
        co_return co_await stop(ctx, entry, 400, "model_not_allowed", "model_not_allowed");
      }
    }
  }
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
  if (quota.Allowed) {
    // The token and spend limits, once the request has its unit.
    if (!limits_.Any()) co_return;
    std::string reason;
    if (deps.SharedLedger) {
      std::string user = ctx.facts.user.id;
      reason = co_await deps.SharedLedger->Check(std::move(user));
    } else {
      reason = deps.Ledger->Check(ctx.facts.user.id);
    }
    if (reason.empty()) co_return;
    countRefusal(reason);
    ctx.SetHeader("Retry-After", retryAfterSeconds(durationUntilNextUTCMidnight(deps.Ledger->clockNow())));
    co_return co_await stop(ctx, fact->log->entry, 429, reason, reason);
  }
  (quota.Reason == "global_daily_limit" ? gGlobalRefusals : gUserRefusals).Inc();
  ctx.SetHeader("Retry-After", retryAfterSeconds(quota.RetryAfter));
  co_await stop(ctx, fact->log->entry, 429, quota.Reason, quota.Reason);
}

// The body checked and the request forwarded, in a frame of its own that ends
// before the relay (an open stream keeps only what the relay needs). nullopt:
// already answered.
Task<std::optional<UpstreamResult>> OpenRouterProxyHandler::forward(http::Context& ctx, GatewayFact& fact) const {
  LogEntry& entry = fact.log->entry;
  const Config& cfg = *deps.Cfg;
  // Body: GET and HEAD forward none; everything else is peeked, size-checked and
  // streamed on.
  const bool bodyless = ctx.method() == http::bhttp::verb::get || ctx.method() == http::bhttp::verb::head;
  const std::int64_t limit = std::max<std::int64_t>(cfg.OpenRouterProxyMaxBodyBytes, 0);
  http::LimitedBody body(ctx, limit);
  std::string peek;
  bool hasBody = false;
  // With a token or spend limit a streamed completion must report its usage: its
  // body is read whole to ask for it (the allowlist may have read it already).
  const bool askUsage = limits_.Any() && ctx.method() == http::bhttp::verb::post && completionPath(fact.path);
  std::optional<WholeBody> whole = std::move(fact.body);
  if (!whole && askUsage) {
    const std::int64_t declared = entry.RequestBytes;
    whole = co_await readWhole(ctx, limit, declared);
  }
  MemoryBody rest({});
  if (whole) {
    if (whole->failStatus) {
      if (whole->failStatus == 413) co_await refuse(ctx, entry, 413, "request_too_large", "body_too_large");
      else co_await refuse(ctx, entry, 400, "invalid body", "body_read_error");
      co_return std::nullopt;
    }
    if (askUsage) {
      if (!whole->facts.IsObject) whole->facts = InspectRequestBody(whole->bytes);
      if (whole->facts.IsObject && whole->facts.Stream) whole->bytes = AskForUsage(whole->bytes, whole->facts);
    }
    peek = whole->bytes.substr(0, kBodyPeekBytes);
    rest = MemoryBody(std::string_view(whole->bytes).substr(peek.size()));
    hasBody = whole->bytes.size() > peek.size();
  } else if (!bodyless) {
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
  in.Body = !hasBody ? nullptr : whole ? static_cast<http::BodySource*>(&rest) : &body;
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
  // Usage read from the answer as it passes; counted however the relay ends.
  std::optional<UsageScanner> scan;
  if (deps.Cfg->OpenRouterUsageAccounting || limits_.Any())
    scan.emplace(fwd->Stream ? UsageScanner::Kind::EventStream : UsageScanner::Kind::Json);
  auto ex = co_await asio::this_coro::executor;
  // Copies: the request may be gone when a cut-off relay ends.
  OnExit accountOnExit{[&, status = fwd->StatusCode, user = ctx.facts.user.id, path = fact->path] {
    if (!scan) return;
    scan->Finish();
    if (account(user, path, status, scan->Found()) && deps.SharedLedger)
      asio::co_spawn(ex, deps.SharedLedger->Add(user, *scan->Found()), asio::detached);
  }};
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
      if (scan) scan->Feed(*chunk);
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
    else {
      if (scan) scan->Feed(*chunk);
      written = co_await http::WriteChunks(ctx, *chunk, kRelayChunkBytes, copied);
    }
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

bool OpenRouterProxyHandler::account(const std::string& user, std::string_view path, int status,
                                     const std::optional<llm_gateway::Usage>& u) const {
  if (!u) {
    // A billed answer that reported nothing is counted as such.
    if (status >= 200 && status < 300 && completionPath(path)) gUnaccounted.Inc();
    return false;
  }
  countUsage(*u);
  // The shared ledger adds to this one too, once Redis has answered.
  if (!deps.SharedLedger) deps.Ledger->Add(user, *u);
  return true;
}

Task<void> OpenRouterProxyHandler::ServeUsage(http::Context& ctx) const {
  const std::string& user = ctx.facts.user.id;
  std::optional<UsageToday> today;
  if (deps.SharedLedger) {
    std::string u = user;
    today = co_await deps.SharedLedger->Today(std::move(u));
  }
  if (!today) {
    today.emplace();
    today->Day = utcDayText(deps.Ledger->clockNow());
    today->Requests = deps.Quotas->UserToday(user);
    today->User = deps.Ledger->User(user);
  }
  auto orNull = [](auto v) { return v > 0 ? OJson(v) : OJson(nullptr); };
  OJson limits = OJson::object();
  limits["requests"] = orNull(deps.Quotas->UserLimit());
  limits["tokens"] = orNull(limits_.UserTokens);
  limits["cost"] = orNull(limits_.UserCost);
  OJson out = OJson::object();
  out["day"] = today->Day;
  out["requests"] = today->Requests;
  out["promptTokens"] = today->User.Prompt;
  out["completionTokens"] = today->User.Completion;
  out["totalTokens"] = today->User.Total;
  out["cost"] = today->User.Cost;
  out["limits"] = std::move(limits);
  co_await ctx.Send(http::JsonReply(200, out));
}

}  // namespace tw::llm_gateway
