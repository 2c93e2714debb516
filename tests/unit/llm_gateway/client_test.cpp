/*
 * Checks how a client request becomes an upstream exchange: which headers cross in each direction,
 * how the URL and settings are built, and how body, deadlines and errors are handled. The Forward
 * tests use a fake client that records each request and hands out one scripted stream, so a test
 * sets the script first, runs Forward to its end through RunTask, then reads what the stream saw.
 * A proxy keeps the client it was built with, so a test that replaces the client must build the
 * proxy again.
 */
#include "llm_gateway/client.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "http/context.hpp"

namespace tw::llm_gateway {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpClient;
using testing::RunTask;

// The peek is only the start of a body, so the check is a text search that allows white space
// around the colon. A value cut off by the end of the peek, as in tru, counts as no, and so does a
// quoted "true".
TEST(RequestWantsStream, LooksForTheTextInThePeek) {
  struct Case {
    std::string_view peek;
    bool want;
  } cases[] = {
      {"", false},
      {R"({"model":"m","stream":true})", true},
      {R"({"stream" : true})", true},
      {"{\n  \"stream\":\ttrue\r\n}", true},
      {R"({"stream":false})", false},
      {R"({"stream":"true"})", false},
      {R"({"Stream":true})", false},
      {R"({"stream": tru)", false},
      {R"({"note":"say \"stream\":true"})", false},  // escaped quotes: not the 13 bytes
      {R"({"options":{"stream":true},"stream":false})", true},  // anywhere, not only at the top
      {R"({"a":"b","stream":true,"c":1})", true},
      {R"(["stream":true])", true},  // textual only, JSON is not parsed
  };
  for (const auto& c : cases) EXPECT_EQ(requestWantsStream(c.peek), c.want) << c.peek;
}

// Each part between hyphens gets one capital and the rest goes to lower case, so
// OpenAI-Organization becomes Openai-Organization. An underscore starts no new part, and a name
// holding a space comes back as it was.
TEST(Headers, CanonicalNames) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"OPENAI-PROJECT", "Openai-Project"},
      {"OpenAI-Organization", "Openai-Organization"},
      {"x-ratelimit-limit-requests", "X-Ratelimit-Limit-Requests"},
      {"accept", "Accept"},
      {"a--b", "A--B"},
      {"bad name", "bad name"},  // not a header name: unchanged
      {"x_y", "X_y"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

// Names match whatever their case and come out in canonical form, in the order of the input. The
// copy appends, so the X-Existing entry already in the list must still be first afterwards.
TEST(Headers, RequestAllowlistKeepsOnlyFourNamesWithAllValues) {
  HeaderList in = {{"Authorization", "Bearer user-token"},
                   {"cookie", "sid=1"},
                   {"content-type", "application/json"},
                   {"Accept", "text/event-stream"},
                   {"openai-project", "p1"},
                   {"OpenAI-Organization", "org"},
                   {"Accept", "application/json"},
                   {"Accept-Encoding", "gzip"},
                   {"X-Title", "mine"},
                   {"Host", "example"},
                   {"Content-Length", "12"}};
  HeaderList out = {{"X-Existing", "1"}};
  copyAllowlistedRequestHeaders(out, in);
  HeaderList want = {{"X-Existing", "1"},
                     {"Content-Type", "application/json"},
                     {"Accept", "text/event-stream"},
                     {"Openai-Project", "p1"},
                     {"Openai-Organization", "org"},
                     {"Accept", "application/json"}};
  ASSERT_EQ(out.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(out[i].name, want[i].name) << i;
    EXPECT_EQ(out[i].value, want[i].value) << i;
  }
}

// A repeated header keeps its values in order, as the two X-Ratelimit-Reset-Tokens entries show.
// Content-Length and Transfer-Encoding describe the upstream's own framing, which need not hold
// once the answer is written to another connection.
TEST(Headers, ResponseFilterDropsFramingCookiesAndTheRest) {
  HeaderList in = {{"content-type", "text/event-stream"},
                   {"Content-Length", "10"},
                   {"Transfer-Encoding", "chunked"},
                   {"Content-Encoding", "gzip"},
                   {"Set-Cookie", "a=1"},
                   {"Connection", "keep-alive"},
                   {"cache-control", "no-cache"},
                   {"x-request-id", "gen-1"},
                   {"Retry-After", "30"},
                   {"X-RateLimit-Limit-Requests", "100"},
                   {"X-Ratelimit-Limit-Tokens", "1000"},
                   {"x-ratelimit-remaining-requests", "99"},
                   {"X-Ratelimit-Remaining-Tokens", "999"},
                   {"X-Ratelimit-Reset-Requests", "1s"},
                   {"X-Ratelimit-Reset-Tokens", "2s"},
                   {"X-Ratelimit-Reset-Tokens", "3s"},
                   {"Server", "upstream"}};
  HeaderList got = filterResponseHeaders(in);
  std::vector<std::string> names;
  for (const auto& h : got) names.push_back(h.name + "=" + h.value);
  std::vector<std::string> want = {"Content-Type=text/event-stream",
                                   "Cache-Control=no-cache",
                                   "X-Request-Id=gen-1",
                                   "Retry-After=30",
                                   "X-Ratelimit-Limit-Requests=100",
                                   "X-Ratelimit-Limit-Tokens=1000",
                                   "X-Ratelimit-Remaining-Requests=99",
                                   "X-Ratelimit-Remaining-Tokens=999",
                                   "X-Ratelimit-Reset-Requests=1s",
                                   "X-Ratelimit-Reset-Tokens=2s",
                                   "X-Ratelimit-Reset-Tokens=3s"};
  EXPECT_EQ(names, want);
}

// White space around the base URL and slashes at its end are removed, so a path can later be
// joined with one slash. An empty base selects the default, while a key made only of white space
// is refused like an empty one.
TEST(NewOpenRouterProxy, SettingsAndRefusals) {
  auto client = std::make_shared<FakeHttpClient>();
  struct Case {
    std::string key, base;
    std::string wantBase;  // "" = refused
    // Matched as a prefix, because in the last two rows the parser's own wording follows the text
    // given here.
    std::string wantErr;
    // Null in the accepted rows, which leave the loop body before it is dereferenced.
    const ErrorIdentity* id;
  } cases[] = {
      {"k", "", "https://openrouter.ai/api/v1", "", nullptr},
      {"k", "  http://127.0.0.1:9/openrouter/api/v1///  ", "http://127.0.0.1:9/openrouter/api/v1", "", nullptr},
      {"", "", "", "openrouter api key required", &errAPIKeyRequired},
      {" \t", "", "", "openrouter api key required", &errAPIKeyRequired},
      {"k", "openrouter.ai/api/v1", "", "invalid upstream url: missing scheme or host", &ErrInvalidUpstreamURL},
      {"k", "//openrouter.ai/api/v1", "", "invalid upstream url: missing scheme or host", &ErrInvalidUpstreamURL},
      {"k", "https:/api/v1", "", "invalid upstream url: missing scheme or host", &ErrInvalidUpstreamURL},
      {"k", "localhost:8080", "", "invalid upstream url: missing scheme or host", &ErrInvalidUpstreamURL},
      {"k", "://x", "", "invalid upstream url: parse \"://x\": missing protocol scheme", &ErrInvalidUpstreamURL},
      {"k", "http://[::1", "", "invalid upstream url: parse \"http://[::1\": ", &ErrInvalidUpstreamURL},
      {"k", "http://h:port/x", "", "invalid upstream url: parse \"http://h:port/x\": ", &ErrInvalidUpstreamURL},
  };
  for (const auto& c : cases) {
    // The empty title and the two zero timeouts ask for the defaults checked below, 60 s and 30 s.
    auto p = NewOpenRouterProxy(ProxyConfig{c.key, "", c.base, {}, {}}, client);
    if (!c.wantBase.empty()) {
      ASSERT_TRUE(p) << c.base << ": " << p.error().text();
      EXPECT_EQ((*p)->Config().UpstreamBaseURL, c.wantBase);
      EXPECT_EQ((*p)->Config().APIKey, c.key);
      EXPECT_EQ((*p)->Config().Title, "Tarnwick AI");
      EXPECT_EQ((*p)->Config().NonStreamTimeout, 60s);
      EXPECT_EQ((*p)->Config().StreamHeaderTimeout, 30s);
      continue;
    }
    ASSERT_FALSE(p) << c.base;
    EXPECT_TRUE(p.error().text().starts_with(c.wantErr)) << p.error().text();
    EXPECT_TRUE(is(p.error(), *c.id)) << p.error().text();
  }
  auto custom = NewOpenRouterProxy(ProxyConfig{"k", "Mine", "http://h", 5s, 2s}, client);
  ASSERT_TRUE(custom);
  EXPECT_EQ((*custom)->Config().Title, "Mine");
  EXPECT_EQ((*custom)->Config().NonStreamTimeout, 5s);
  EXPECT_EQ((*custom)->Config().StreamHeaderTimeout, 2s);
}

// The rest of a request body, in the pieces given, optionally ending in an error.
class PiecesBody final : public BodySource {
 public:
  std::deque<std::string> pieces;
  std::optional<Error> failAtEnd;
  // Waited before every read, the one that reports the end included.
  std::chrono::milliseconds delay{0};
  // One call returns at most n bytes and never joins two pieces. Read through a 16384-byte buffer,
  // a piece of 40000 bytes comes out as 16384, 16384 and 7232. A count of 0 means the end, so an
  // empty string in pieces would end the body early.
  Task<Result<std::size_t>> Read(char* buf, std::size_t n) override {
    if (delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (pieces.empty()) {
      if (failAtEnd) co_return Fail(*failAtEnd);
      co_return std::size_t{0};
    }
    std::string& p = pieces.front();
    std::size_t k = std::min(n, p.size());
    std::memcpy(buf, p.data(), k);
    p.erase(0, k);
    // p refers to the front piece, so it must not be touched after this; the count was saved in k.
    if (p.empty()) pieces.pop_front();
    co_return k;
  }
};

class ForwardTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeHttpClient> client = std::make_shared<FakeHttpClient>();
  // Declared after client because members are initialised in that order and the proxy takes the
  // pointer. The base ends with a slash, yet the URLs expected below have just one between base
  // and path.
  std::shared_ptr<OpenRouterProxy> proxy =
      *NewOpenRouterProxy(ProxyConfig{"server-key", "", "http://up.test/api/v1/", {}, {}}, client);

  // Only a plain pointer to the body is stored, so the body object must outlive the run of
  // Forward; null means a request without one. The headers mix names that may cross with the
  // caller's own Authorization, Cookie and X-Title, which must not.
  static ProxyInput input(std::string method, std::string path, std::string peek, BodySource* body) {
    ProxyInput in;
    in.ClientGone = std::make_shared<net::CancelSignal>();
    in.Method = std::move(method);
    in.SanitizedPath = std::move(path);
    in.Header = {{"Authorization", "Bearer user-token"},
                 {"Cookie", "sid=1"},
                 {"X-Title", "client title"},
                 {"content-type", "application/json"},
                 {"openai-project", "p1"}};
    in.Body = body;
    in.BodyPeek = std::move(peek);
    return in;
  }
};

TEST_F(ForwardTest, BufferedExchange) {
  PiecesBody rest;
  rest.pieces = {"-middle", std::string(40000, 'x'), "-end"};
  auto in = input("POST", "chat/completions", R"({"model":"m")", &rest);
  in.Query = "a=1&b=%20";
  client->stream->head = {201,
                          {{"Content-Type", "application/json"}, {"Set-Cookie", "a=1"}, {"X-Request-Id", "gen-1"}},
                          ""};
  auto r = RunTask(proxy->Forward(std::move(in)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->StatusCode, 201);
  EXPECT_FALSE(r->Stream);
  ASSERT_EQ(r->Header.size(), 2u);
  EXPECT_EQ(r->Header[1].name, "X-Request-Id");

  ASSERT_EQ(client->opened.size(), 1u);
  const auto& req = client->opened[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://up.test/api/v1/chat/completions?a=1&b=%20");
  std::vector<std::string> headers;
  for (const auto& h : req.headers) headers.push_back(h.name + ": " + h.value);
  // The allowed client headers come first, then the server's own key and title. The caller's token
  // and title are absent, not merely followed by a second value.
  std::vector<std::string> want = {"Content-Type: application/json", "Openai-Project: p1",
                                   "Authorization: Bearer server-key", "X-Title: Tarnwick AI"};
  EXPECT_EQ(headers, want);
  const auto& opt = client->options[0];
  EXPECT_EQ(opt.totalTimeout, 60s);
  EXPECT_TRUE(opt.hasBody);
  EXPECT_FALSE(opt.bodyLength);  // streamed without a declared length
  // The peek goes first, the rest follows in pieces, then the body is finished.
  EXPECT_EQ(req.body, R"({"model":"m")");
  std::string pushed;
  for (const auto& p : client->stream->pieces) {
    EXPECT_LE(p.size(), 16u * 1024);
    pushed += p;
  }
  EXPECT_EQ(pushed, "-middle" + std::string(40000, 'x') + "-end");
  EXPECT_TRUE(client->stream->finished);
  // The stream notes when its head is asked for before the body is finished; the normal order is
  // write, finish, then head.
  EXPECT_FALSE(client->stream->headAskedBeforeFinish);
}

// Two separate decisions: Stream is true when the request asked for it or the answer is an event
// stream, but the total deadline is fixed at Open, before an answer is known. So an unasked event
// stream is reported as a stream and still keeps its 60 s.
TEST_F(ForwardTest, StreamFlagAndDeadline) {
  struct Case {
    std::string name, method, peek, contentType;
    bool wantStream;
    std::chrono::milliseconds wantTotal;
  } cases[] = {
      {"asked for", "POST", R"({"stream": true})", "text/event-stream", true, 0ms},
      {"asked for, JSON answer", "POST", R"({"stream":true})", "application/json", true, 0ms},
      {"event-stream answer", "POST", R"({"stream":false})", "Text/Event-Stream; charset=utf-8", true, 60s},
      {"plain", "POST", R"({})", "application/json", false, 60s},
      {"models", "GET", "", "application/json", false, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeHttpClient>();
    proxy = *NewOpenRouterProxy(ProxyConfig{"k", "", "http://up.test", {}, {}}, client);
    // The second Content-Type is a decoy: the plain row must stay unstreamed, which shows that the
    // first value decides.
    client->stream->head = {200, {{"Content-Type", c.contentType}, {"Content-Type", "text/event-stream"}}, ""};
    PiecesBody rest;
    auto r = RunTask(proxy->Forward(input(c.method, "/models", c.peek, c.method == "GET" ? nullptr : &rest)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Stream, c.wantStream);
    EXPECT_EQ(client->options[0].totalTimeout, c.wantTotal);
    EXPECT_EQ(client->opened[0].url, "http://up.test/models");
    if (c.method == "GET") {
      EXPECT_FALSE(client->options[0].hasBody);
      EXPECT_EQ(client->opened[0].body, "");
    }
  }
}

TEST_F(ForwardTest, Failures) {
  enum Where { kOpen, kBody, kHead };
  struct Case {
    std::string name;
    Where where;
    std::string wantPrefix;
  } cases[] = {
      {"open", kOpen, "openrouter forward: new request: bad method"},
      {"request body", kBody, "openrouter forward: upstream do: http: request body too large"},
      {"answer head", kHead, "openrouter forward: upstream do: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeHttpClient>();
    proxy = *NewOpenRouterProxy(ProxyConfig{"k", "", "http://up.test", {}, {}}, client);
    PiecesBody rest;
    rest.pieces = {"more"};
    if (c.where == kOpen) client->openError = Error("bad method");
    // Comes after the piece "more" has been read, so the exchange is already open when the body
    // fails.
    if (c.where == kBody) rest.failAtEnd = Error(http::ErrBodyTooLarge);
    if (c.where == kHead) client->stream->headError = Error("connection refused");
    auto r = RunTask(proxy->Forward(input("POST", "models", "{", &rest)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.wantPrefix)) << r.error().text();
    if (c.where == kBody) {
      // The identity survives, and the upstream never sees the cut body finished.
      EXPECT_TRUE(is(r.error(), http::ErrBodyTooLarge));
      EXPECT_FALSE(client->stream->finished);
      EXPECT_TRUE(client->stream->cancelled);
    }
  }
}

// A body that ended with the peek goes out whole, with its length.
TEST_F(ForwardTest, BodyEndedWithThePeek) {
  // The body pointer is not null, but its first read returns 0. hasBody is recorded at Open, so
  // Forward has to make that read before opening to know that nothing follows.
  PiecesBody rest;
  auto r = RunTask(proxy->Forward(input("POST", "chat/completions", R"({"model":"m"})", &rest)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(client->options[0].hasBody);
  EXPECT_EQ(client->opened[0].body, R"({"model":"m"})");
  EXPECT_TRUE(client->stream->pieces.empty());
}

// An upstream that answers before taking the whole body: its answer is relayed.
TEST_F(ForwardTest, EarlyAnswerWins) {
  PiecesBody rest;
  rest.pieces = {"a", "b"};
  // Every write fails with this, so Forward must go on to ask for the head instead of returning
  // the error.
  client->stream->writeError = Error("upstream ended the exchange before taking the whole request body");
  client->stream->head = {413, {{"Content-Type", "application/json"}}, ""};
  auto r = RunTask(proxy->Forward(input("POST", "chat/completions", "{", &rest)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->StatusCode, 413);
}

TEST_F(ForwardTest, HeadLimitCountsFromTheEndOfTheBody) {
  proxy = *NewOpenRouterProxy(ProxyConfig{"k", "", "http://up.test", {}, 50ms}, client);
  {
    SCOPED_TRACE("a slow body is not cut by the head limit");
    PiecesBody rest;
    rest.pieces = {"a", "b", "c"};
    // Three pieces and the read that finds the end make four waits of 40 ms, well past the 50 ms
    // allowed for the head.
    rest.delay = 40ms;  // 160 ms of body in all
    auto r = RunTask(proxy->Forward(input("POST", "models", "{", &rest)));
    ASSERT_TRUE(r) << r.error().text();
  }
  {
    SCOPED_TRACE("no head in time");
    // A fresh stream starts without the flags the first run left, so cancelled below can only come
    // from this run. The client looks up its stream on each Open, so the proxy need not be
    // rebuilt.
    client->stream = std::make_shared<testing::FakeStream>();
    // The fake head returns only after Cancel, and then with ErrCanceled. The result below must be
    // the deadline error instead, so the proxy has to report its own time limit and not the cancel
    // it caused.
    client->stream->headWaitsForCancel = true;
    auto r = RunTask(proxy->Forward(input("GET", "models", "", nullptr)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), net::ErrDeadlineExceeded)) << r.error().text();
    EXPECT_TRUE(client->stream->cancelled);
  }
}

}  // namespace
}  // namespace tw::llm_gateway
