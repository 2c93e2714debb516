#include "llm_gateway/openrouter_handler.hpp"

#include <algorithm>
#include <chrono>

#include "core/metrics.hpp"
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

// The request body cut at limit bytes: reading past it fails with ErrBodyTooLarge.
class LimitedBody final : public BodySource {
 public:
  LimitedBody(http::Context& ctx, std::int64_t limit) : ctx_(ctx), remaining_(std::max<std::int64_t>(limit, 0)) {}

  Task<Result<std::size_t>> Read(char* buf, std::size_t n) override {
    if (n == 0) co_return std::size_t{0};
    // One byte beyond what is left tells an overflow from the end.
    std::size_t want = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(remaining_) + 1);
    auto got = co_await ctx_.ReadSome(buf, want);
    if (!got) co_return Fail(got.error());
    if (static_cast<std::int64_t>(*got) > remaining_) {
      remaining_ = 0;
      co_return Fail(http::ErrBodyTooLarge);
    }
    remaining_ -= static_cast<std::int64_t>(*got);
    co_return *got;
  }

 private:
  http::Context& ctx_;
  std::int64_t remaining_;
};

// Writes the log line however the handler ends, after the upstream body is let go
// (declared before it, so destroyed after it).
struct LogOnExit {
  http::Context& ctx;
  LogEntry& entry;
  steady_clock::time_point start;
  ~LogOnExit() {
    entry.UserID = ctx.facts.user.id;
    entry.LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
    Emit(entry);
  }
};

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

// Writes data as chunks of at most kRelayChunkBytes, each flushed; false once a
// write fails. data must stay alive until this completes (it is awaited at once).
Task<bool> writeChunks(http::Context& ctx, std::string_view data, std::int64_t& copied) {
  while (!data.empty()) {
    std::string_view piece = data.substr(0, kRelayChunkBytes);
    auto st = co_await ctx.WriteChunk(piece);
    if (!st) co_return false;
    copied += static_cast<std::int64_t>(piece.size());
    data.remove_prefix(piece.size());
  }
  co_return true;
}

bool answerHasNoBody(const http::Context& ctx, int status) {
  return ctx.method() == http::bhttp::verb::head || (status >= 100 && status < 200) || status == 204 ||
         status == 304;
}

}  // namespace

QuotaRefusalCounts QuotaRefusals() { return {gGlobalRefusals.Value(), gUserRefusals.Value()}; }

// Steps up to the forward, in a frame of their own that ends before the relay
// (an open stream keeps only what the relay needs). nullopt: already answered.
Task<std::optional<UpstreamResult>> OpenRouterProxyHandler::admit(http::Context& ctx, LogEntry& entry) {
  // Awaited at once, so the views outlive it.
  auto refuse = [&](int status, std::string_view error, std::string_view reason) -> Task<void> {
    entry.Status = status;
    entry.Reason = std::string(reason);
    // The gateway's refusals (503 kill switch and missing key among them) are
    // designed answers, not failures: nothing noted for the failure log.
    co_await ctx.Send(http::ErrorReply(status, error));
  };
  const Config& cfg = *deps.Cfg;

  if (cfg.OpenRouterProxyDisabled) {
    co_await refuse(503, "openrouter_proxy_disabled", "kill_switch");
    co_return std::nullopt;
  }
  if (text::TrimAsciiSpace(cfg.OpenRouterAPIKey).empty()) {
    co_await refuse(503, "openrouter_proxy_unconfigured", "missing_key");
    co_return std::nullopt;
  }

  std::string rawPath(ctx.Param("proxyPath"));
  auto sanitized = SanitizeProxyPath(rawPath);
  if (!sanitized) {
    entry.Path = logPathOf(rawPath);
    const std::string& text = sanitized.error().text();
    co_await refuse(404, text, "path_not_allowed");
    co_return std::nullopt;
  }
  entry.Path = *sanitized;

  if (ctx.facts.user.id.empty()) {
    co_await refuse(401, "missing user", "no_user");
    co_return std::nullopt;
  }

  ReserveResult quota;
  if (deps.Shared) {
    std::string user = ctx.facts.user.id;
    quota = co_await deps.Shared->Reserve(std::move(user));
  } else {
    quota = deps.Quotas->Reserve(ctx.facts.user.id);
  }
  if (!quota.Allowed) {
    (quota.Reason == "global_daily_limit" ? gGlobalRefusals : gUserRefusals).Inc();
    ctx.SetHeader("Retry-After", retryAfterSeconds(quota.RetryAfter));
    co_await refuse(429, quota.Reason, quota.Reason);
    co_return std::nullopt;
  }

  // Body: GET and HEAD forward none; everything else is peeked, size-checked and
  // streamed on.
  const bool bodyless = ctx.method() == http::bhttp::verb::get || ctx.method() == http::bhttp::verb::head;
  const std::int64_t limit = std::max<std::int64_t>(cfg.OpenRouterProxyMaxBodyBytes, 0);
  LimitedBody body(ctx, limit);
  std::string peek;
  bool hasBody = false;
  if (!bodyless) {
    // A declared length already past the limit is refused before reading.
    if (entry.RequestBytes > limit) {
      co_await refuse(413, "request_too_large", "body_too_large");
      co_return std::nullopt;
    }
    peek.resize(kBodyPeekBytes);
    auto n = co_await body.Read(peek.data(), peek.size());
    if (!n) {
      if (is(n.error(), http::ErrBodyTooLarge)) co_await refuse(413, "request_too_large", "body_too_large");
      else co_await refuse(400, "invalid body", "body_read_error");
      co_return std::nullopt;
    }
    peek.resize(*n);
    peek.shrink_to_fit();  // it travels with the exchange for as long as that lasts
    if (static_cast<std::int64_t>(peek.size()) == limit) {
      char probe = 0;
      auto p = co_await body.Read(&probe, 1);
      if (p && *p > 0) {
        co_await refuse(413, "request_too_large", "body_too_large");
        co_return std::nullopt;
      }
      if (!p) {
        if (is(p.error(), http::ErrBodyTooLarge)) co_await refuse(413, "request_too_large", "body_too_large");
        else co_await refuse(400, "invalid body", "body_read_error");
        co_return std::nullopt;
      }
    }
    // An empty first read is the end of the body: nothing to send.
    hasBody = !peek.empty();
  }

  ProxyInput in;
  in.ClientGone = ctx.CancelSignal();
  in.Method = entry.Method;
  in.SanitizedPath = *sanitized;
  in.Query = std::string(ctx.rawQuery());
  for (const auto& f : ctx.head()) in.Header.push_back({std::string(f.name_string()), std::string(f.value())});
  in.Body = hasBody ? &body : nullptr;
  in.BodyPeek = std::move(peek);
  auto fwd = co_await deps.Proxy->Forward(std::move(in));
  if (!fwd) {
    // A body that outgrows the limit while it is forwarded gets the same answer
    // as one caught by the first read.
    if (is(fwd.error(), http::ErrBodyTooLarge)) co_await refuse(413, "request_too_large", "body_too_large");
    else {
      ctx.NoteFailure(fwd.error().text());
      co_await refuse(502, "upstream_unavailable", "upstream_error");
    }
    co_return std::nullopt;
  }
  co_return std::move(*fwd);
}


Task<void> OpenRouterProxyHandler::Proxy(http::Context& ctx) {
  const auto start = steady_clock::now();
  LogEntry entry;
  entry.Method = std::string(ctx.methodString());
  if (auto len = ctx.BodyLength()) entry.RequestBytes = static_cast<std::int64_t>(*len);
  LogOnExit logOnExit{ctx, entry, start};
  std::shared_ptr<net::Stream> upstreamBody;
  CloseOnExit closeOnExit{upstreamBody};

  auto fwd = co_await admit(ctx, entry);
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
  if (answerHasNoBody(ctx, fwd->StatusCode)) co_return;

  std::int64_t copied = 0;
  bool written = co_await writeChunks(ctx, pending, copied);
  while (written && !ended && !failed) {
    auto chunk = co_await upstreamBody->Next();
    if (!chunk) failed = true;
    else if (chunk->empty()) ended = true;
    else written = co_await writeChunks(ctx, *chunk, copied);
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
