/*
 * Turns one gateway request into an upstream exchange and returns as soon as the answer's head is
 * known, leaving the body to be pulled by the caller. NewOpenRouterProxy settles the configuration
 * once; Forward then builds the URL and headers, opens the stream, uploads what follows the peek,
 * and waits for the head under its own timer. Whether the client asked for a stream is guessed
 * from the peeked bytes and decides which time limits apply. Timers reach the stream through weak
 * pointers and end it with Cancel, and a shared flag tells a timeout from an ordinary failure.
 */
#include "llm_gateway/client.hpp"
#include "core/text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tw::llm_gateway {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kNonStreamTimeout{60'000};
constexpr milliseconds kStreamHeaderTimeout{30'000};
// Request body pieces pushed upstream after the peek.
constexpr std::size_t kUploadPiece = 16 * 1024;

// Both lists are spelled in canonical form because listed() compares exactly; an entry in another
// case would never match.
constexpr std::array<std::string_view, 4> allowedRequestHeaderNames = {
    "Content-Type", "Accept", "Openai-Organization", "Openai-Project"};
constexpr std::array<std::string_view, 10> allowedResponseHeaderNames = {
    "Content-Type",
    "Cache-Control",
    "X-Request-Id",
    "Retry-After",
    "X-Ratelimit-Limit-Requests",
    "X-Ratelimit-Limit-Tokens",
    "X-Ratelimit-Remaining-Requests",
    "X-Ratelimit-Remaining-Tokens",
    "X-Ratelimit-Reset-Requests",
    "X-Ratelimit-Reset-Tokens"};

// Accepts visible ASCII except the separators, so a space, a colon or a byte above 126
// disqualifies a name.
bool isTokenChar(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) == std::string_view::npos;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view canonical) {
  return std::ranges::find(names, canonical) != names.end();
}

Error invalidURL(std::string detail) {
  return Error(ErrInvalidUpstreamURL, fmt::format("{}: {}", ErrInvalidUpstreamURL.text, detail));
}

// A URL must parse and carry a scheme and a host. The split into scheme and
// authority is done here; curl's parser judges the syntax of the rest.
Status checkURL(std::string_view url) {
  auto parseError = [&](std::string_view why) { return invalidURL(fmt::format("parse \"{}\": {}", url, why)); };
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return Fail(parseError("invalid control character in URL"));
  std::string_view scheme;
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return Fail(parseError("missing protocol scheme"));
      scheme = url.substr(0, i);
    }
    break;
  }
  std::string_view rest = url.substr(scheme.empty() ? 0 : scheme.size() + 1);
  std::string_view host;
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  }
  if (scheme.empty() || host.empty()) return Fail(invalidURL("missing scheme or host"));

  CURLU* h = curl_url();
  if (!h) return Fail(parseError("out of memory"));
  std::string copy(url);
  // The handle serves only to judge syntax and its result is dropped. The flags let curl accept a
  // scheme it has no support for and leave dot segments in the path as they are.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) return Fail(parseError(curl_url_strerror(rc)));
  return Status{};
}

void setHeader(HeaderList& h, std::string_view name, std::string value) {
  // Removes each spelling and repeat of the header before adding the one value. The name must be
  // given in canonical form, or nothing would match and a duplicate would go out.
  std::erase_if(h, [&](const net::Header& x) { return CanonicalHeaderKey(x.name) == name; });
  h.push_back({std::string(name), std::move(value)});
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!isTokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // A letter is raised at the start and after a dash and lowered elsewhere: "x-REQUEST-id"
    // becomes "X-Request-Id".
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

// Repeated headers stay repeated, and names go out in canonical spelling. A client's own
// Authorization is not on the list, so it is dropped here.
void copyAllowlistedRequestHeaders(HeaderList& dst, const HeaderList& src) {
  for (const auto& h : src) {
    std::string key = CanonicalHeaderKey(h.name);
    if (listed(allowedRequestHeaderNames, key)) dst.push_back({std::move(key), h.value});
  }
}

HeaderList filterResponseHeaders(const HeaderList& h) {
  HeaderList out;
  for (const auto& x : h) {
    std::string key = CanonicalHeaderKey(x.name);
    if (listed(allowedResponseHeaderNames, key)) out.push_back({std::move(key), x.value});
  }
  return out;
}

bool requestWantsStream(std::string_view peek) {
  static constexpr std::string_view kNeedle = "\"stream\":true";
  if (peek.empty()) return false;
  if (peek.find(kNeedle) != std::string_view::npos) return true;
  // The copy is made only when the plain search fails. It turns "stream" : true into the needle's
  // form; a field that lies beyond the peek is not noticed.
  std::string squeezed;
  squeezed.reserve(peek.size());
  for (char c : peek)
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') squeezed += c;
  return squeezed.find(kNeedle) != std::string::npos;
}

namespace {

// A streamed answer bounded by the upstream's silence: a Next() that waits longer
// than the limit cancels the exchange and fails, as a provider that closed would.
class IdleBoundStream final : public net::Stream {
 public:
  IdleBoundStream(std::shared_ptr<net::Stream> inner, milliseconds idle) : inner_(std::move(inner)), idle_(idle) {}
  Task<Status> WriteBody(std::string_view piece) override { return inner_->WriteBody(piece); }
  Task<Status> FinishBody() override { return inner_->FinishBody(); }
  Task<Result<net::OutResponse>> Head() override { return inner_->Head(); }
  void Cancel() override { inner_->Cancel(); }
  Task<Result<std::string>> Next() override {
    // A new timer for each call, so the limit measures one silence and not the length of the whole
    // answer.
    asio::steady_timer timer(co_await asio::this_coro::executor, idle_);
    auto fired = std::make_shared<bool>(false);
    std::weak_ptr<net::Stream> weak = inner_;
    // The handler can still run after this coroutine has finished, so it shares ownership of the
    // flag and holds the stream only weakly.
    timer.async_wait([fired, weak](const boost::system::error_code& ec) {
      if (ec) return;
      *fired = true;
      if (auto s = weak.lock()) s->Cancel();
    });
    auto chunk = co_await inner_->Next();
    timer.cancel();
    // Only a failed read is reported as a timeout; a chunk that arrived just as the timer fired is
    // still delivered.
    if (!chunk && *fired)
      co_return Fail(Error(net::ErrDeadlineExceeded,
                           fmt::format("{} (nothing from the upstream for {}s)", net::ErrDeadlineExceeded.text,
                                       std::chrono::duration_cast<std::chrono::seconds>(idle_).count())));
    co_return chunk;
  }

 private:
  std::shared_ptr<net::Stream> inner_;
  milliseconds idle_;
};

}  // namespace

Result<std::shared_ptr<OpenRouterProxy>> NewOpenRouterProxy(ProxyConfig cfg, std::shared_ptr<net::HttpClient> client) {
  if (text::TrimAsciiSpace(cfg.APIKey).empty()) return Fail(errAPIKeyRequired);
  if (!client) return Fail("openrouter proxy: no http client");
  std::string base = cfg.UpstreamBaseURL.empty() ? std::string(kDefaultUpstreamBaseURL) : cfg.UpstreamBaseURL;
  base = std::string(text::TrimAsciiSpace(base));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (auto st = checkURL(base); !st) return Fail(st.error());
  cfg.UpstreamBaseURL = std::move(base);
  if (cfg.Title.empty()) cfg.Title = std::string(kDefaultTitle);
  if (cfg.NonStreamTimeout.count() <= 0) cfg.NonStreamTimeout = kNonStreamTimeout;
  if (cfg.StreamHeaderTimeout.count() <= 0) cfg.StreamHeaderTimeout = kStreamHeaderTimeout;
  return std::make_shared<OpenRouterProxy>(std::move(cfg), std::move(client));
}

OpenRouterProxy::OpenRouterProxy(ProxyConfig c, std::shared_ptr<net::HttpClient> cl)
    : cfg(std::move(c)), client(std::move(cl)) {}

Task<Result<UpstreamResult>> OpenRouterProxy::Forward(ProxyInput in) {
  // Must be read before BodyPeek is moved into the request further down.
  const bool wantsStream = requestWantsStream(in.BodyPeek);
  std::string_view path = in.SanitizedPath;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string url = fmt::format("{}/{}", cfg.UpstreamBaseURL, path);
  if (!in.Query.empty()) url.append("?").append(in.Query);
  // Checked again although the base already passed, because the path and query come from the
  // request and may hold, for instance, a control character.
  if (auto st = checkURL(url); !st) co_return Fail(st.error());

  net::OutRequest req;
  req.method = in.Method;
  req.url = std::move(url);
  req.cancel = in.ClientGone;
  copyAllowlistedRequestHeaders(req.headers, in.Header);
  // Set after the client's headers are copied, so the server's key and title replace anything of
  // the same name.
  setHeader(req.headers, "Authorization", "Bearer " + cfg.APIKey);
  setHeader(req.headers, "X-Title", cfg.Title);
  net::StreamOptions opt;
  // A streamed answer is bounded only by the head limit and the client's presence.
  if (!wantsStream) opt.totalTimeout = cfg.NonStreamTimeout;

  // A body that ended with the peek goes out whole with its length, in the
  // request's first write; a longer one is streamed on without a declared length.
  // One byte tells whether the body goes on; only then is a piece buffer needed.
  std::vector<char> buf;
  // Bytes already waiting in buf. The probe byte goes out as a piece of its own: 20000 bytes after
  // the peek leave as 1, 16384 and 3615 when the reads fill the buffer.
  std::size_t next = 0;
  bool upload = false;
  if (in.Body) {
    char first = 0;
    // Done before Open, so a client body that fails at once costs no upstream request. A count of
    // zero means the peek was the whole body.
    auto n = co_await in.Body->Read(&first, 1);
    if (!n) co_return Fail(n.error().Wrap("openrouter forward: upstream do"));
    if (*n > 0) {
      buf.resize(kUploadPiece);
      buf[0] = first;
      next = 1;
      upload = true;
    }
  }
  req.body = std::move(in.BodyPeek);
  opt.hasBody = upload;
  auto opened = co_await client->Open(std::move(req), opt);
  if (!opened) co_return Fail(opened.error().Wrap("openrouter forward: new request"));
  // Shared ownership lets the timer handlers hold weak pointers, so a pending timer does not keep
  // the exchange alive.
  std::shared_ptr<net::Stream> up = std::move(*opened);

  if (upload) {
    // Stays true only if the body was read to its end and each piece was accepted; otherwise
    // FinishBody is skipped.
    bool taken = true;
    for (;;) {
      Result<std::size_t> n = next;
      if (next > 0) next = 0;
      else n = co_await in.Body->Read(buf.data(), buf.size());
      if (!n) {
        // The upstream must not see a cut body as a whole one.
        up->Cancel();
        co_return Fail(n.error().Wrap("openrouter forward: upstream do"));
      }
      if (*n == 0) break;
      auto st = co_await up->WriteBody(std::string_view(buf.data(), *n));
      // The upstream stopped taking the body (it may have answered already):
      // its head, or its failure, tells.
      if (!st) {
        taken = false;
        break;
      }
    }
    if (taken) {
      auto st = co_await up->FinishBody();
      (void)st;  // a failure shows in Head()
    }
  }

  // The head limit runs from the end of the request, as the body may come slowly.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer headTimer(ex, cfg.StreamHeaderTimeout);
  // Whoever leaves 0 first decides: the timer writes 2 only while waiting, and the code after
  // Head() writes 1 only if the timer has not fired. It is shared because the handler may outlive
  // this frame.
  auto state = std::make_shared<int>(0);  // 0 waiting, 1 head seen, 2 timed out
  std::weak_ptr<net::Stream> weak = up;
  headTimer.async_wait([state, weak](const boost::system::error_code& ec) {
    if (ec || *state != 0) return;
    *state = 2;
    if (auto s = weak.lock()) s->Cancel();
  });
  auto head = co_await up->Head();
  if (*state == 0) *state = 1;
  headTimer.cancel();
  // After a timeout the stream's own error would only reflect the cancel, so it is replaced by the
  // deadline error.
  if (!head) {
    up->Cancel();
    Error err = head.error();
    if (*state == 2)
      err = Error(net::ErrDeadlineExceeded,
                  fmt::format("{} (no answer head within {}s)", net::ErrDeadlineExceeded.text,
                              std::chrono::duration_cast<std::chrono::seconds>(cfg.StreamHeaderTimeout).count()));
    co_return Fail(err.Wrap("openrouter forward: upstream do"));
  }

  UpstreamResult r;
  // An upstream 4xx or 5xx is passed on as a result; only a failure to get a head becomes an
  // error.
  r.StatusCode = head->status;
  // Matched as a lower-case substring, so "Text/Event-Stream; charset=utf-8" counts as well.
  bool eventStream = false;
  if (const std::string* ct = net::FindHeader(head->headers, "Content-Type"))
    eventStream = text::ToLowerAscii(*ct).find("text/event-stream") != std::string::npos;
  // An event stream the client did not visibly ask for is marked as streamed too, yet it keeps the
  // total timeout, which was fixed before the head arrived.
  r.Stream = wantsStream || eventStream;
  r.Header = filterResponseHeaders(head->headers);
  // Ownership passes to the result here, so up must not be used afterwards. A plain answer gets no
  // idle limit, since its total timeout already bounds it.
  if (r.Stream && cfg.StreamIdleTimeout.count() > 0) r.Body = std::make_shared<IdleBoundStream>(std::move(up), cfg.StreamIdleTimeout);
  else r.Body = std::move(up);
  co_return r;
}

}  // namespace tw::llm_gateway
