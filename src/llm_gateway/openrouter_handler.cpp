#include "llm_gateway/openrouter_handler.hpp"

#include <algorithm>

#include "http/relay.hpp"
#include "http/reply.hpp"
#include "llm_gateway/gateway_parts.hpp"
#include "llm_gateway/request_log.hpp"

namespace tw::llm_gateway {
namespace {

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

template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;  // clang 16 deduces no aggregate's arguments by itself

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

OpenRouterProxyHandler::OpenRouterProxyHandler(OpenRouterDeps d)
    : deps(std::move(d)), models_(deps.Cfg->OpenRouterAllowedModels), limits_(UsageLimitsOf(*deps.Cfg)) {
  if (!deps.Ledger) deps.Ledger = std::make_shared<UsageLedger>(limits_);
}

namespace parts {

bool CompletionPath(std::string_view path) { return path == "chat/completions" || path == "completions"; }

Task<WholeBody> ReadWhole(http::Context& ctx, std::int64_t limit, std::int64_t declared) {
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

}  // namespace parts

namespace {

// A refusal of the relay before its head, answered by the error function; one
// with a cause is a failure, noted with it.
Task<void> refuse(http::Context& ctx, LogEntry& entry, const ErrorIdentity& id, std::string_view reason,
                  std::string_view cause = {}) {
  Error e = parts::Refusal(entry, id, reason, {}, {}, std::string(cause));
  return http::SendErrorAnswer(ctx, e);
}

}  // namespace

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
  const bool askUsage = limits_.Any() && ctx.method() == http::bhttp::verb::post && parts::CompletionPath(fact.path);
  std::optional<WholeBody> whole = std::move(fact.body);
  if (!whole && askUsage) {
    const std::int64_t declared = entry.RequestBytes;
    whole = co_await parts::ReadWhole(ctx, limit, declared);
  }
  MemoryBody rest({});
  if (whole) {
    if (whole->failStatus) {
      if (whole->failStatus == 413) co_await refuse(ctx, entry, ErrRequestTooLarge, "body_too_large");
      else co_await refuse(ctx, entry, ErrInvalidBody, "body_read_error");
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
      co_await refuse(ctx, entry, ErrRequestTooLarge, "body_too_large");
      co_return std::nullopt;
    }
    peek.resize(kBodyPeekBytes);
    auto n = co_await body.Read(peek.data(), peek.size());
    if (!n) {
      if (is(n.error(), http::ErrBodyTooLarge)) co_await refuse(ctx, entry, ErrRequestTooLarge, "body_too_large");
      else co_await refuse(ctx, entry, ErrInvalidBody, "body_read_error");
      co_return std::nullopt;
    }
    peek.resize(*n);
    peek.shrink_to_fit();  // it travels with the exchange for as long as that lasts
    if (static_cast<std::int64_t>(peek.size()) == limit) {
      char probe = 0;
      auto p = co_await body.Read(&probe, 1);
      if (p && *p > 0) {
        co_await refuse(ctx, entry, ErrRequestTooLarge, "body_too_large");
        co_return std::nullopt;
      }
      if (!p) {
        if (is(p.error(), http::ErrBodyTooLarge))
          co_await refuse(ctx, entry, ErrRequestTooLarge, "body_too_large");
        else co_await refuse(ctx, entry, ErrInvalidBody, "body_read_error");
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
      co_await refuse(ctx, entry, ErrRequestTooLarge, "body_too_large");
    } else {
      std::string cause = fwd.error().text();
      co_await refuse(ctx, entry, ErrUpstreamUnavailable, "upstream_error", cause);
    }
    co_return std::nullopt;
  }
  co_return std::move(*fwd);
}

Task<void> OpenRouterProxyHandler::Proxy(http::Context& ctx) const {
  GatewayFact* fact = ctx.facts.Get<GatewayFact>();
  if (!fact) {
    Error e(ErrAdmissionNotRun);
    co_await http::SendErrorAnswer(ctx, e);
    co_return;
  }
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

}  // namespace tw::llm_gateway
