/*
 * Runs the gateway's HTTP handler end to end: a request passes the user guard, Admit, Reserve and
 * then Proxy, and the answer, the log line and what reached the forwarder are compared with
 * expected values. Serve builds a new handler and router for each request, but configuration,
 * forwarder, quotas and ledger belong to the fixture, so counts can carry over from one Serve to
 * the next within a test. Settings and scripts must be in place before Serve is called, and a test
 * that needs a clean count replaces the object.
 */
#include "llm_gateway/openrouter_handler.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "fakes.hpp"
#include "support/fake_connection.hpp"
#include "http/router.hpp"

namespace tw::llm_gateway {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::FakeStream;

// Records what it was asked to forward (pulling the rest of the body as the real
// client does) and answers from a script.
class FakeForwarder final : public OpenRouterForwarder {
 public:
  // Reported only after the body has been drained, so forwarded and seen are filled on this path
  // too.
  std::optional<Error> fail;
  int status = 200;
  HeaderList headers = {{"Content-Type", "application/json"}};
  bool stream = false;
  // Reading the answer empties its chunks and leaves its flags set, so a second scripted answer
  // needs a new FakeStream.
  std::shared_ptr<FakeStream> body = std::make_shared<FakeStream>();
  // Seen.
  int calls = 0;
  ProxyInput seen;
  bool hadBody = false;
  std::string forwarded;  // peek and rest

  Task<Result<UpstreamResult>> Forward(ProxyInput in) override {
    ++calls;
    hadBody = in.Body != nullptr;
    forwarded = in.BodyPeek;
    if (in.Body) {
      char buf[50];
      for (;;) {
        auto n = co_await in.Body->Read(buf, sizeof buf);
        // Wrapped as the real client does, so the handler has to find a too-large body under the
        // added text to answer 413 and not 502.
        if (!n) co_return Fail(n.error().Wrap("openrouter forward: upstream do"));
        if (*n == 0) break;
        forwarded.append(buf, *n);
      }
    }
    // The body source belongs to the request being served, and seen outlives that request.
    in.Body = nullptr;
    seen = std::move(in);
    if (fail) co_return Fail(*fail);
    UpstreamResult r;
    r.StatusCode = status;
    r.Header = headers;
    r.Stream = stream;
    r.Body = body;
    co_return r;
  }
};

// A connection whose body arrives in pieces and whose writes can fail.
class Conn final : public http::testing::FakeConnection {
 public:
  // The most bytes one read may return; a small value splits the body over several reads.
  std::size_t piece = 1 << 20;
  int chunkWritesOk = 1 << 30;
  // False acts like a request without a declared length: the size is found only by reading, and
  // the refusals below then log request_bytes=-1.
  bool bodyLengthKnown = true;
  Task<Result<std::size_t>> ReadBody(char* buf, std::size_t n) override {
    return FakeConnection::ReadBody(buf, std::min(n, piece));
  }
  std::optional<std::uint64_t> BodyLength() const override {
    if (!bodyLengthKnown) return std::nullopt;
    return FakeConnection::BodyLength();
  }
  Task<Status> WriteChunk(std::string_view d) override {
    // The test comes before the decrement: with 1, the first write passes and the second fails.
    if (chunkWritesOk-- <= 0) co_return Fail("broken pipe");
    co_return co_await FakeConnection::WriteChunk(d);
  }
};

// The defaults make a request that passes every stage, so a test changes only what it is about.
struct Request {
  http::bhttp::verb method = http::bhttp::verb::post;
  std::string target = "/v1/ai/openrouter/chat/completions";
  std::string user = "user-1";
  std::string body;
  std::size_t piece = 1 << 20;
  bool bodyLengthKnown = true;
  int chunkWritesOk = 1 << 30;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Outcome {
  Conn conn;
  std::string log;  // the gateway's line, latency masked
};

class HandlerTest : public ::testing::Test {
 public:
  std::shared_ptr<Config> cfg = [] {
    auto c = std::make_shared<Config>();
    c->OpenRouterAPIKey = "server-key";
    c->OpenRouterProxyMaxBodyBytes = 10485760;
    return c;
  }();
  std::shared_ptr<FakeForwarder> fwd = std::make_shared<FakeForwarder>();
  // The global daily limit comes first, then the limit per user; 0 switches a limit off.
  std::shared_ptr<Quotas> quotas = std::make_shared<Quotas>(10000, 500);
  std::shared_ptr<UsageLedger> ledger;  // null: the handler makes one from cfg

 protected:

  // Sends one request through the whole stack and returns the connection as it was left, with the
  // log line cut out of stderr. The shared objects are handed over on each call, so a test may
  // swap them between calls.
  std::unique_ptr<Outcome> Serve(const Request& r) {
    OpenRouterDeps deps{cfg, fwd, quotas};
    deps.Ledger = ledger;
    auto handler = std::make_shared<OpenRouterProxyHandler>(std::move(deps));
    http::Router router;
    // Stands in for the token guard.
    http::Handler guard = [](http::Context& ctx) -> Task<void> {
      // A missing header gives an empty id and the guard lets it pass, so the refusal of a missing
      // user is the gateway's own.
      ctx.facts.user.id = std::string(ctx.Header("X-Test-User"));
      co_return;
    };
    // The gateway's own stages in the order the route table gives them.
    http::Handler admit = [handler](http::Context& ctx) { return handler->Admit(ctx); };
    http::Handler reserve = [handler](http::Context& ctx) { return handler->Reserve(ctx); };
    router.Root()
        .NewGroup("/v1", {guard, admit, reserve})
        .Any("/ai/openrouter/*proxyPath", [handler](http::Context& ctx) { return handler->Proxy(ctx); });
    auto out = std::make_unique<Outcome>();
    out->conn.body = r.body;
    out->conn.piece = r.piece;
    out->conn.bodyLengthKnown = r.bodyLengthKnown;
    out->conn.chunkWritesOk = r.chunkWritesOk;
    http::bhttp::request_header<> head;
    head.method(r.method);
    head.target(r.target);
    head.version(11);
    if (!r.user.empty()) head.set("X-Test-User", r.user);
    // insert keeps earlier fields of the same name, where set would replace them.
    for (const auto& [n, v] : r.headers) head.insert(n, v);
    ::testing::internal::CaptureStderr();
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          http::Context ctx(head, out->conn);
          co_await router.Serve(ctx);
        },
        [](std::exception_ptr e) {
          // An exception in a handler comes out of io.run and fails the test instead of being
          // lost.
          if (e) std::rethrow_exception(e);
        });
    io.run();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Exactly one line is required. When there is none, at + 1 wraps round to 0 and the second
    // search finds nothing either, so only the first check fails.
    auto at = err.find("event=openrouter_proxy");
    EXPECT_NE(at, std::string::npos) << "no log line";
    EXPECT_EQ(err.find("event=openrouter_proxy", at + 1), std::string::npos) << "more than one log line";
    if (at != std::string::npos) {
      out->log = err.substr(at, err.find('\n', at) - at);
      out->log = std::regex_replace(out->log, std::regex("latency_ms=[0-9]+"), "latency_ms=N");
    }
    return out;
  }

  // Builds the expected line. An upstream status of 0 means no answer came from there, and -1
  // stands for a size that is not known or not counted, as for the response bytes of a stream.
  static std::string line(std::string_view user, std::string_view path, std::string_view method, int status,
                          int upstream, long long reqBytes, long long respBytes, bool stream,
                          std::string_view reason) {
    return fmt::format(
        "event=openrouter_proxy user_id=\"{}\" path=\"{}\" method=\"{}\" status={} upstream_status={} "
        "latency_ms=N request_bytes={} response_bytes={} stream={} reason=\"{}\"",
        user, path, method, status, upstream, reqBytes, respBytes, stream, reason);
  }
};

// The logged path shows how far a request got: the kill switch and the missing key refuse before
// the path is taken, so it is empty there, while the missing user is found after the path was
// accepted. The refused paths share one logged reason, though the text of the answer differs.
TEST_F(HandlerTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(HandlerTest&, Request&)> setup;
    int status;
    std::string body;
    std::string log;
  } cases[] = {
      {"kill switch", [](HandlerTest& t, Request&) { t.cfg->OpenRouterProxyDisabled = true; }, 503,
       R"({"error":"openrouter_proxy_disabled"})", line("user-1", "", "POST", 503, 0, 0, -1, false, "kill_switch")},
      {"blank key", [](HandlerTest& t, Request&) { t.cfg->OpenRouterAPIKey = " \t"; }, 503,
       R"({"error":"openrouter_proxy_unconfigured"})", line("user-1", "", "POST", 503, 0, 0, -1, false, "missing_key")},
      {"path not allowed", [](HandlerTest&, Request& r) { r.target = "/v1/ai/openrouter/embeddings/"; }, 404,
       R"({"error":"path not allowed"})",
       line("user-1", "embeddings", "POST", 404, 0, 0, -1, false, "path_not_allowed")},
      {"path traversal", [](HandlerTest&, Request& r) { r.target = "/v1/ai/openrouter/../models"; }, 404,
       R"({"error":"path traversal"})", line("user-1", "../models", "POST", 404, 0, 0, -1, false, "path_not_allowed")},
      {"white space around the path", [](HandlerTest&, Request& r) { r.target = "/v1/ai/openrouter/%20models%20"; },
       404, R"({"error":"path not allowed"})",
       line("user-1", " models", "POST", 404, 0, 0, -1, false, "path_not_allowed")},
      {"path only slashes", [](HandlerTest&, Request& r) { r.target = "/v1/ai/openrouter///"; }, 404,
       R"({"error":"path empty"})", line("user-1", "", "POST", 404, 0, 0, -1, false, "path_not_allowed")},
      {"no user", [](HandlerTest&, Request& r) { r.user = ""; }, 401, R"({"error":"missing user"})",
       line("", "chat/completions", "POST", 401, 0, 0, -1, false, "no_user")},
      {"body over the limit in one piece",
       [](HandlerTest& t, Request& r) {
         t.cfg->OpenRouterProxyMaxBodyBytes = 100;
         r.body = std::string(101, 'x');
         r.bodyLengthKnown = false;
       },
       413, R"({"error":"request_too_large"})",
       line("user-1", "chat/completions", "POST", 413, 0, -1, -1, false, "body_too_large")},
      {"body over the limit by its declared length",
       [](HandlerTest& t, Request& r) {
         t.cfg->OpenRouterProxyMaxBodyBytes = 100;
         r.body = std::string(5000, 'x');
       },
       413, R"({"error":"request_too_large"})",
       line("user-1", "chat/completions", "POST", 413, 0, 5000, -1, false, "body_too_large")},
      {"body over the limit found by the probe",
       [](HandlerTest& t, Request& r) {
         // The first read returns exactly 100 bytes, which is allowed, so one more read is needed
         // to find byte 101.
         t.cfg->OpenRouterProxyMaxBodyBytes = 100;
         r.body = std::string(101, 'x');
         r.piece = 100;
         r.bodyLengthKnown = false;
       },
       413, R"({"error":"request_too_large"})",
       line("user-1", "chat/completions", "POST", 413, 0, -1, -1, false, "body_too_large")},
      {"body over the limit found while forwarding",
       [](HandlerTest& t, Request& r) {
         // The first read returns 60 bytes, within the limit; the other 41 make 101 on a later
         // read. The error then comes back through Forward and must still give 413.
         t.cfg->OpenRouterProxyMaxBodyBytes = 100;
         r.body = std::string(101, 'x');
         r.piece = 60;
         r.bodyLengthKnown = false;
       },
       413, R"({"error":"request_too_large"})",
       line("user-1", "chat/completions", "POST", 413, 0, -1, -1, false, "body_too_large")},
      {"forward fails", [](HandlerTest& t, Request& r) {
         t.fwd->fail = Error("openrouter forward: upstream do: connection refused");
         r.body = "{}";
       },
       502, R"({"error":"upstream_unavailable"})",
       line("user-1", "chat/completions", "POST", 502, 0, 2, -1, false, "upstream_error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's setup changes these objects in place, so each row needs its own. The quotas are
    // kept, since the rows stay far below 500 requests.
    cfg = std::make_shared<Config>(Config{});
    cfg->OpenRouterAPIKey = "server-key";
    cfg->OpenRouterProxyMaxBodyBytes = 10485760;
    fwd = std::make_shared<FakeForwarder>();
    Request r;
    c.setup(*this, r);
    auto out = Serve(r);
    EXPECT_EQ(out->conn.status, c.status);
    EXPECT_EQ(out->conn.out, c.body);
    EXPECT_EQ(out->conn.headers["Content-Type"], "application/json; charset=utf-8");
    EXPECT_EQ(out->log, c.log);
    EXPECT_EQ(out->conn.headers.count("Retry-After"), 0u);
  }
}

TEST_F(HandlerTest, RefusedPathsAndCallersTakeNoQuota) {
  // With one unit per user, a 404 that took it would turn the next request into a 429.
  quotas = std::make_shared<Quotas>(0, 1);
  Request bad;
  bad.target = "/v1/ai/openrouter/embeddings";
  EXPECT_EQ(Serve(bad)->conn.status, 404);
  Request ok;
  EXPECT_EQ(Serve(ok)->conn.status, 200);
  auto refused = Serve(ok);
  EXPECT_EQ(refused->conn.status, 429);
  EXPECT_EQ(refused->conn.out, R"({"error":"user_daily_limit"})");
  EXPECT_EQ(fwd->calls, 1);
}

// Retry-After is the time to the next midnight UTC, rounded up to whole seconds: 22:00 gives 7200,
// half a second before midnight gives 1, and one millisecond after midnight leaves 86399.999 s,
// which becomes 86400.
TEST_F(HandlerTest, QuotaRefusalCarriesRetryAfter) {
  struct Case {
    system_clock::time_point now;
    // With 0 only the user limit of 1 can refuse. With 1 both limits are used up by the first
    // request, and the global reason is the one reported.
    int64_t globalLimit;
    std::string retryAfter, reason;
  } cases[] = {
      {sys_days{2026y / 3 / 4} + 22h, 0, "7200", "user_daily_limit"},
      {sys_days{2026y / 3 / 4} + 23h + 59min + 59s + 500ms, 1, "1", "global_daily_limit"},
      {sys_days{2026y / 3 / 4} + 0h + 0min + 0s + 1ms, 1, "86400", "global_daily_limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    quotas = std::make_shared<Quotas>(c.globalLimit, 1);
    quotas->clockNow = [now = c.now] { return now; };
    Request first;
    first.user = "other";
    ASSERT_EQ(Serve(first)->conn.status, 200);
    Request r;
    r.user = "other";
    auto out = Serve(r);
    EXPECT_EQ(out->conn.status, 429);
    EXPECT_EQ(out->conn.headers["Retry-After"], c.retryAfter);
    EXPECT_EQ(out->conn.out, R"({"error":")" + c.reason + R"("})");
    EXPECT_EQ(out->log, line("other", "chat/completions", "POST", 429, 0, 0, -1, false, c.reason));
  }
}

TEST_F(HandlerTest, BodyUpToTheLimitIsForwardedWhole) {
  cfg->OpenRouterProxyMaxBodyBytes = 100;
  // The peek is whatever the first read returned: with pieces of 7 the handler passes on 7 bytes
  // as the peek and leaves 93 to be read. Exactly 100 bytes must not trip the limit of 100.
  for (std::size_t piece : {std::size_t(100), std::size_t(7), std::size_t(1) << 20}) {
    SCOPED_TRACE(piece);
    Request r;
    r.body = std::string(100, 'y');
    r.piece = piece;
    auto out = Serve(r);
    EXPECT_EQ(out->conn.status, 200);
    EXPECT_EQ(fwd->forwarded, r.body);
    EXPECT_EQ(fwd->seen.BodyPeek, r.body.substr(0, piece));
  }
  // A long body is peeked with one read of at most 4096 bytes; the rest streams on.
  cfg->OpenRouterProxyMaxBodyBytes = 1 << 20;
  Request big;
  big.body = std::string(300000, 'z');
  auto out = Serve(big);
  EXPECT_EQ(out->conn.status, 200);
  EXPECT_EQ(fwd->seen.BodyPeek.size(), kBodyPeekBytes);
  EXPECT_EQ(fwd->forwarded.size(), big.body.size());
}

TEST_F(HandlerTest, WhatIsForwarded) {
  Request r;
  r.method = http::bhttp::verb::get;
  // The slash at the end of the path is dropped, while the query goes on undecoded, so %2F must
  // not become a slash.
  r.target = "/v1/ai/openrouter/models/?supported_parameters=tools&x=%2F";
  r.headers = {{"Authorization", "Bearer t"}, {"Accept", "application/json"}};
  auto out = Serve(r);
  EXPECT_EQ(out->conn.status, 200);
  EXPECT_EQ(fwd->seen.Method, "GET");
  EXPECT_EQ(fwd->seen.SanitizedPath, "models");
  EXPECT_EQ(fwd->seen.Query, "supported_parameters=tools&x=%2F");
  EXPECT_FALSE(fwd->hadBody);
  EXPECT_EQ(fwd->seen.BodyPeek, "");
  EXPECT_TRUE(fwd->seen.ClientGone);
  bool accept = false;
  for (const auto& h : fwd->seen.Header) accept = accept || (h.name == "Accept" && h.value == "application/json");
  EXPECT_TRUE(accept);

  // A body-carrying method with an empty body forwards none.
  Request empty;
  empty.method = http::bhttp::verb::delete_;
  Serve(empty);
  EXPECT_EQ(fwd->seen.Method, "DELETE");
  EXPECT_FALSE(fwd->hadBody);
}

TEST_F(HandlerTest, RelaysAStreamChunkByChunk) {
  fwd->stream = true;
  fwd->headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  // The pieces are 25, 70000 and 14 bytes. One write carries at most 32768, so the middle one
  // becomes 32768 + 32768 + 4464, and small pieces go out at once instead of being joined to the
  // next.
  fwd->body->chunks = {std::string(": OPENROUTER PROCESSING\n\n"), std::string(70000, 'd'), std::string("data: [DONE]\n\n")};
  Request r;
  r.body = R"({"stream":true})";
  auto out = Serve(r);
  EXPECT_EQ(out->conn.status, 200);
  EXPECT_EQ(out->conn.headers["Content-Type"], "text/event-stream");
  EXPECT_EQ(out->conn.headers["Cache-Control"], "no-cache");
  // Tells a front proxy such as nginx not to hold back the answer.
  EXPECT_EQ(out->conn.headers["X-Accel-Buffering"], "no");
  std::vector<std::size_t> sizes;
  for (const auto& c : out->conn.chunks) sizes.push_back(c.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 32768, 32768, 4464, 14}));
  EXPECT_TRUE(out->conn.lastChunk);
  EXPECT_FALSE(out->conn.aborted);
  EXPECT_EQ(out->log, line("user-1", "chat/completions", "POST", 200, 200, 15, -1, true, ""));
}

TEST_F(HandlerTest, RelaysABufferedAnswerWithItsSize) {
  // An error status from the upstream is relayed, not replaced. Unlike a 429 of the gateway's own,
  // it is logged with an upstream status of 429 and an empty reason.
  fwd->status = 429;
  fwd->headers = {{"Content-Type", "application/json"}, {"Retry-After", "30"}};
  // 9 and 13 bytes, joined before sending so that the length of 22 can be declared.
  fwd->body->chunks = {std::string(R"({"error":)"), std::string(R"({"code":429}})")};
  Request r;
  r.body = "{}";
  auto out = Serve(r);
  // Small enough to go out whole, with its length.
  EXPECT_EQ(out->conn.status, 429);
  EXPECT_EQ(out->conn.out, R"({"error":{"code":429}})");
  EXPECT_TRUE(out->conn.chunks.empty());
  EXPECT_EQ(out->conn.headers["Content-Length"], "22");
  EXPECT_EQ(out->conn.headers["Content-Type"], "application/json");
  EXPECT_EQ(out->conn.headers["Retry-After"], "30");
  EXPECT_EQ(out->conn.headers["X-Accel-Buffering"], "no");
  EXPECT_EQ(out->log, line("user-1", "chat/completions", "POST", 429, 429, 2, 22, false, ""));
}

// A buffered answer is collected until it passes 32768 bytes. The first two pieces make 40000,
// which go out as 32768 and 7232, and the third follows as a write of its own.
TEST_F(HandlerTest, RelaysALongerBufferedAnswerInChunks) {
  struct Case {
    std::string name;
    HeaderList headers;
    std::vector<std::size_t> chunks, wantWrites;
  } cases[] = {
      {"past one relay chunk", {{"Content-Type", "application/json"}}, {20000, 20000, 20000}, {32768, 7232, 20000}},
      // one header twice cannot go through the whole-answer path
      {"a repeated header", {{"X-Request-Id", "a"}, {"X-Request-Id", "b"}}, {10}, {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fwd = std::make_shared<FakeForwarder>();
    fwd->headers = c.headers;
    std::size_t total = 0;
    for (auto n : c.chunks) {
      fwd->body->chunks.push_back(std::string(n, 'j'));
      total += n;
    }
    Request r;
    r.body = "{}";
    auto out = Serve(r);
    std::vector<std::size_t> sizes;
    for (const auto& w : out->conn.chunks) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.wantWrites);
    EXPECT_TRUE(out->conn.lastChunk);
    EXPECT_EQ(out->log, line("user-1", "chat/completions", "POST", 200, 200, 2, static_cast<long long>(total),
                             false, ""));
  }
}

// A failed upstream read must leave the answer visibly incomplete.
TEST_F(HandlerTest, UpstreamFailureMidRelayCutsTheAnswerOff) {
  // After a failure an answer meant to be buffered may not go out whole with a length, since the
  // client would take it as complete. Both forms write what arrived, then abort without the last
  // chunk.
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream);
    fwd = std::make_shared<FakeForwarder>();
    fwd->stream = stream;
    fwd->body->chunks = {std::string("data: 1\n\n"), Result<std::string>(Fail("connection reset by peer"))};
    Request r;
    r.body = "{}";
    auto out = Serve(r);
    EXPECT_EQ(out->conn.status, 200);
    EXPECT_EQ(out->conn.chunks, std::vector<std::string>{"data: 1\n\n"});
    EXPECT_FALSE(out->conn.lastChunk);
    EXPECT_TRUE(out->conn.aborted);
    EXPECT_EQ(out->log, line("user-1", "chat/completions", "POST", 200, 200, 2, stream ? -1 : 9, stream, ""));
  }
}

TEST_F(HandlerTest, ClientGoneEndsTheUpstreamExchange) {
  fwd->stream = true;
  fwd->body->chunks = {std::string("a"), std::string("b"), std::string("c")};
  Request r;
  r.body = "{}";
  // The chunk "a" is written, the write of "b" fails, and the relay must stop there.
  r.chunkWritesOk = 1;
  auto out = Serve(r);
  EXPECT_EQ(out->conn.chunks, std::vector<std::string>{"a"});
  EXPECT_FALSE(out->conn.lastChunk);
  // The fake sets this only if its body was not read to the end, so it proves an early stop.
  EXPECT_TRUE(fwd->body->cancelled);
  EXPECT_EQ(fwd->body->chunks.size(), 1u);  // "c" never read
  EXPECT_EQ(out->log, line("user-1", "chat/completions", "POST", 200, 200, 2, -1, true, ""));
}

// An answer to HEAD and a 204 have no content in HTTP, so even the closing chunk of a chunked
// answer would be stray bytes. That holds when the upstream result is marked as a stream too.
TEST_F(HandlerTest, AnswersWithoutABodyGetTheHeadOnly) {
  struct Case {
    std::string name;
    http::bhttp::verb method;
    bool stream;
    int status;
  } cases[] = {
      {"HEAD", http::bhttp::verb::head, false, 200},
      {"HEAD of an event stream", http::bhttp::verb::head, true, 200},
      {"204 stream", http::bhttp::verb::post, true, 204},
      {"204", http::bhttp::verb::delete_, false, 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fwd = std::make_shared<FakeForwarder>();
    fwd->stream = c.stream;
    fwd->status = c.status;
    Request r;
    r.method = c.method;
    r.target = "/v1/ai/openrouter/models";
    auto out = Serve(r);
    EXPECT_EQ(out->conn.status, c.status);
    EXPECT_TRUE(out->conn.chunks.empty());
    EXPECT_FALSE(out->conn.lastChunk);
    EXPECT_EQ(out->conn.out, "");
  }
}

}  // namespace
}  // namespace tw::llm_gateway

namespace tw::llm_gateway {
namespace {

// Doubled braces are literal braces to fmt. The ledger's total is prompt plus completion tokens.
std::string usageAnswer(int prompt, int completion, double cost) {
  return fmt::format(R"({{"model":"m","choices":[],"usage":{{"prompt_tokens":{},"completion_tokens":{},"cost":{}}}}})",
                     prompt, completion, cost);
}

// The day's tokens or spend reach a limit with one answer; the next request of the
// caller is refused after taking its request unit.
TEST_F(HandlerTest, TokenAndSpendLimitsRefuseTheNextRequest) {
  struct Case {
    std::string name;
    std::function<void(Config&)> limit;
    std::string reason;
    // Shows the scope of the limit: user-2 is still served under a user limit and refused under a
    // global one.
    std::string otherUserStatus;
  } cases[] = {
      {"user tokens", [](Config& c) { c.OpenRouterDailyUserTokens = 12; }, "user_daily_token_limit", "200"},
      {"global tokens", [](Config& c) { c.OpenRouterDailyGlobalTokens = 12; }, "global_daily_token_limit", "429"},
      {"user spend", [](Config& c) { c.OpenRouterDailyUserCost = 0.25; }, "user_daily_cost_limit", "200"},
      {"global spend", [](Config& c) { c.OpenRouterDailyGlobalCost = 0.25; }, "global_daily_cost_limit", "429"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg = std::make_shared<Config>(*cfg);
    // cfg is a copy of the last row's, so all four limits are switched off with 0 before the row
    // sets its own.
    cfg->OpenRouterDailyUserTokens = cfg->OpenRouterDailyGlobalTokens = 0;
    cfg->OpenRouterDailyUserCost = cfg->OpenRouterDailyGlobalCost = 0;
    c.limit(*cfg);
    quotas = std::make_shared<Quotas>(0, 0);
    // Shared by the four requests of a row. Without it each Serve would make its own ledger and
    // the totals would be lost.
    ledger = std::make_shared<UsageLedger>(UsageLimitsOf(*cfg));
    ledger->clockNow = [] { return sys_days{2026y / 3 / 4} + 22h; };
    // Below the limits: admitted (11 tokens, 0.2 spent).
    fwd = std::make_shared<FakeForwarder>();
    fwd->body->chunks = {usageAnswer(10, 1, 0.2)};
    ASSERT_EQ(Serve(Request{})->conn.status, 200);
    // This one takes the caller past them by its own usage (13 tokens more).
    fwd->body = std::make_shared<FakeStream>();
    // 11 + 2 makes 13 tokens, past 12, and 0.2 + 0.05 reaches 0.25. Usage is known only from the
    // answer, so this request is still served and the refusal falls on the next.
    fwd->body->chunks = {usageAnswer(2, 0, 0.05)};
    ASSERT_EQ(Serve(Request{})->conn.status, 200);
    fwd->body = std::make_shared<FakeStream>();
    auto out = Serve(Request{});
    EXPECT_EQ(out->conn.status, 429);
    EXPECT_EQ(out->conn.out, R"({"error":")" + c.reason + R"("})");
    EXPECT_EQ(out->conn.headers["Retry-After"], "7200");
    EXPECT_EQ(out->log, line("user-1", "chat/completions", "POST", 429, 0, 0, -1, false, c.reason));
    EXPECT_EQ(fwd->calls, 2);
    EXPECT_EQ(quotas->UserToday("user-1"), 3);  // the refused request used its unit
    Request other;
    other.user = "user-2";
    EXPECT_EQ(std::to_string(Serve(other)->conn.status), c.otherUserStatus);
  }
}

TEST_F(HandlerTest, ModelAllowlistRefusesBeforeTheQuota) {
  struct Case {
    std::string name, body;
    bool allowed;
  } cases[] = {
      {"exact", R"({"model":"openai/gpt-4o-mini","messages":[]})", true},
      {"prefix", R"({"messages":[],"model":"anthropic/claude-3.5-haiku"})", true},
      {"another model", R"({"model":"openai/gpt-4o","messages":[]})", false},
      {"a fallback list with another model", R"({"model":"anthropic/x","models":["openai/o1"]})", false},
      {"no model", R"({"messages":[]})", true},
      {"not JSON", "model=openai/gpt-4o", true},
      {"not an object", R"(["openai/gpt-4o"])", true},
  };
  // A plain entry must match the whole name, so openai/gpt-4o is not covered by
  // openai/gpt-4o-mini; a star at the end matches any rest.
  cfg->OpenRouterAllowedModels = "openai/gpt-4o-mini,anthropic/*";
  // The fallback list is checked as well as the model, so an allowed model does not carry a
  // forbidden fallback through. A body in which no model can be read is passed on unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quotas = std::make_shared<Quotas>(0, 1);
    fwd = std::make_shared<FakeForwarder>();
    Request r;
    r.body = c.body;
    r.piece = 5;  // the body arrives in pieces
    auto out = Serve(r);
    if (c.allowed) {
      EXPECT_EQ(out->conn.status, 200);
      EXPECT_EQ(fwd->forwarded, c.body);
      EXPECT_EQ(quotas->UserToday("user-1"), 1);
    } else {
      EXPECT_EQ(out->conn.status, 400);
      EXPECT_EQ(out->conn.out, R"({"error":"model_not_allowed"})");
      EXPECT_EQ(out->log, line("user-1", "chat/completions", "POST", 400, 0,
                               static_cast<long long>(c.body.size()), -1, false, "model_not_allowed"));
      EXPECT_EQ(fwd->calls, 0);
      EXPECT_EQ(quotas->UserToday("user-1"), 0);
    }
  }
  // A body past the limit is still refused after the quota stage, as without the list.
  cfg->OpenRouterProxyMaxBodyBytes = 10;
  quotas = std::make_shared<Quotas>(0, 1);
  Request big;
  // This model is not on the list either, but the body is over 10 bytes and cannot be read whole
  // within the limit, so the answer is 413 and not 400.
  big.body = R"({"model":"openai/gpt-4o"})";
  big.bodyLengthKnown = false;
  EXPECT_EQ(Serve(big)->conn.status, 413);
  EXPECT_EQ(quotas->UserToday("user-1"), 1);
}

// Usage is asked for only with a token or spend limit, only on a streamed
// completion that did not ask itself; everything else goes out byte for byte.
TEST_F(HandlerTest, AsksForUsageOnlyWithALimit) {
  const std::string streamed = R"({"model":"m", "stream": true,"messages":[]})";
  // The two members are put straight after the opening brace and the rest stays as it was, spaces
  // included.
  const std::string asked = R"({"usage":{"include":true},"stream_options":{"include_usage":true},"model":"m", "stream": true,"messages":[]})";
  const std::string big = R"({"stream":true,"x":")" + std::string(10000, 'x') + R"("})";
  // Usage members set by the client are left alone even when they are false or null. The row that
  // is not JSON has the text "stream":true but no object to insert into.
  struct Case {
    std::string name;
    bool limit;
    std::string target, body, forwarded;
  } cases[] = {
      {"no limit", false, "/v1/ai/openrouter/chat/completions", streamed, streamed},
      {"limit, chat", true, "/v1/ai/openrouter/chat/completions", streamed, asked},
      {"limit, text", true, "/v1/ai/openrouter/completions", streamed, asked},
      {"limit, not a stream", true, "/v1/ai/openrouter/chat/completions", R"({"stream":false})",
       R"({"stream":false})"},
      {"limit, usage set by the client", true, "/v1/ai/openrouter/completions",
       R"({"stream":true,"usage":{"include":false},"stream_options":null})",
       R"({"stream":true,"usage":{"include":false},"stream_options":null})"},
      {"limit, not JSON", true, "/v1/ai/openrouter/chat/completions", R"("stream":true)", R"("stream":true)"},
      {"limit, longer than the peek", true, "/v1/ai/openrouter/chat/completions", big,
       R"({"usage":{"include":true},"stream_options":{"include_usage":true},)" + big.substr(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg->OpenRouterDailyUserTokens = c.limit ? 1000 : 0;
    fwd = std::make_shared<FakeForwarder>();
    Request r;
    r.target = c.target;
    r.body = c.body;
    r.piece = 7;
    auto out = Serve(r);
    EXPECT_EQ(out->conn.status, 200);
    EXPECT_EQ(fwd->forwarded, c.forwarded);
    // With a limit the body is gathered first, so the peek holds up to 4096 bytes although each
    // read brings at most 7. Without one the peek is just the first read.
    EXPECT_EQ(fwd->seen.BodyPeek, c.forwarded.substr(0, c.limit ? kBodyPeekBytes : 7));
  }
  // The limit applies to the body as the client sent it.
  cfg->OpenRouterDailyUserTokens = 1000;
  // Exactly the size sent by the client; the added members make the forwarded body longer, and
  // that must not count against the limit.
  cfg->OpenRouterProxyMaxBodyBytes = static_cast<std::int64_t>(streamed.size());
  Request exact;
  exact.body = streamed;
  Serve(exact);
  EXPECT_EQ(fwd->forwarded, asked);
}

// Reading usage never changes what the client receives, however the events are cut.
TEST_F(HandlerTest, RelayedBytesAreTheSameWithAccountingOnAndOff) {
  const std::string events =
      ": OPENROUTER PROCESSING\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
      "data: {\"model\":\"m\",\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2,\"cost\":0.5}}\n\n"
      "data: [DONE]\n\n";
  // A cut of 1 splits every line and every blank line between events, 13 and 64 cut without regard
  // to them, and the full size sends everything at once.
  for (std::size_t cut : {std::size_t(1), std::size_t(13), std::size_t(64), events.size()}) {
    std::vector<std::string> relayed;
    for (bool accounting : {false, true}) {
      SCOPED_TRACE(fmt::format("cut {} accounting {}", cut, accounting));
      cfg->OpenRouterUsageAccounting = accounting;
      // Has no limits, so the accounting switch alone decides whether usage is read. A new ledger
      // for each run keeps the totals apart.
      ledger = std::make_shared<UsageLedger>(UsageLimits{});
      fwd = std::make_shared<FakeForwarder>();
      fwd->stream = true;
      fwd->headers = {{"Content-Type", "text/event-stream"}};
      for (std::size_t i = 0; i < events.size(); i += cut) fwd->body->chunks.push_back(events.substr(i, cut));
      Request r;
      r.body = R"({"stream":true})";
      auto out = Serve(r);
      std::string all;
      for (const auto& ch : out->conn.chunks) all += ch;
      relayed.push_back(all);
      // 5 prompt and 2 completion tokens make 7, whatever the cut; nothing is added with
      // accounting off.
      EXPECT_EQ(ledger->User("user-1").Total, accounting ? 7 : 0);
      EXPECT_EQ(ledger->User("user-1").Cost, accounting ? 0.5 : 0);
    }
    EXPECT_EQ(relayed[0], events);
    EXPECT_EQ(relayed[1], events);
  }
}

// Only a successful answer to a completion is expected to carry usage; an upstream error or the
// model list without it is normal and not counted. Usage with a cost of 0 still counts as present.
TEST_F(HandlerTest, AnswersWithoutUsageAreCountedAsUnaccounted) {
  struct Case {
    std::string name, target;
    int status;
    std::string answer;
    int unaccounted;
  } cases[] = {
      {"completion without usage", "/v1/ai/openrouter/chat/completions", 200, R"({"choices":[]})", 1},
      {"completion with usage", "/v1/ai/openrouter/chat/completions", 200, usageAnswer(1, 1, 0), 0},
      {"an upstream error", "/v1/ai/openrouter/completions", 400, R"({"error":{}})", 0},
      {"the model list", "/v1/ai/openrouter/models", 200, R"({"data":[]})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fwd = std::make_shared<FakeForwarder>();
    fwd->status = c.status;
    fwd->body->chunks = {c.answer};
    Request r;
    r.target = c.target;
    // The counter is not tied to one handler or ledger and keeps its value between rows, so the
    // test compares the difference.
    const auto before = UsageCountsNow().Unaccounted;
    EXPECT_EQ(Serve(r)->conn.out, c.answer);
    EXPECT_EQ(UsageCountsNow().Unaccounted - before, static_cast<std::uint64_t>(c.unaccounted));
  }
}

}  // namespace
}  // namespace tw::llm_gateway
