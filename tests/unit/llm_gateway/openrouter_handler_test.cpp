#include "llm_gateway/openrouter_handler.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "fakes.hpp"
#include "http/fake_connection.hpp"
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
  std::optional<Error> fail;
  int status = 200;
  HeaderList headers = {{"Content-Type", "application/json"}};
  bool stream = false;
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
        if (!n) co_return Fail(n.error().Wrap("openrouter forward: upstream do"));
        if (*n == 0) break;
        forwarded.append(buf, *n);
      }
    }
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
  std::size_t piece = 1 << 20;
  int chunkWritesOk = 1 << 30;
  bool bodyLengthKnown = true;
  Task<Result<std::size_t>> ReadBody(char* buf, std::size_t n) override {
    return FakeConnection::ReadBody(buf, std::min(n, piece));
  }
  std::optional<std::uint64_t> BodyLength() const override {
    if (!bodyLengthKnown) return std::nullopt;
    return FakeConnection::BodyLength();
  }
  Task<Status> WriteChunk(std::string_view d) override {
    if (chunkWritesOk-- <= 0) co_return Fail("broken pipe");
    co_return co_await FakeConnection::WriteChunk(d);
  }
};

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
  std::shared_ptr<Quotas> quotas = std::make_shared<Quotas>(10000, 500);

 protected:

  std::unique_ptr<Outcome> Serve(const Request& r) {
    auto handler = std::make_shared<OpenRouterProxyHandler>(OpenRouterDeps{cfg, fwd, quotas});
    http::Router router;
    // Stands in for the token guard.
    http::Handler guard = [](http::Context& ctx) -> Task<void> {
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
          if (e) std::rethrow_exception(e);
        });
    io.run();
    std::string err = ::testing::internal::GetCapturedStderr();
    auto at = err.find("event=openrouter_proxy");
    EXPECT_NE(at, std::string::npos) << "no log line";
    EXPECT_EQ(err.find("event=openrouter_proxy", at + 1), std::string::npos) << "more than one log line";
    if (at != std::string::npos) {
      out->log = err.substr(at, err.find('\n', at) - at);
      out->log = std::regex_replace(out->log, std::regex("latency_ms=[0-9]+"), "latency_ms=N");
    }
    return out;
  }

  static std::string line(std::string_view user, std::string_view path, std::string_view method, int status,
                          int upstream, long long reqBytes, long long respBytes, bool stream,
                          std::string_view reason) {
    return fmt::format(
        "event=openrouter_proxy user_id=\"{}\" path=\"{}\" method=\"{}\" status={} upstream_status={} "
        "latency_ms=N request_bytes={} response_bytes={} stream={} reason=\"{}\"",
        user, path, method, status, upstream, reqBytes, respBytes, stream, reason);
  }
};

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
         t.cfg->OpenRouterProxyMaxBodyBytes = 100;
         r.body = std::string(101, 'x');
         r.piece = 100;
         r.bodyLengthKnown = false;
       },
       413, R"({"error":"request_too_large"})",
       line("user-1", "chat/completions", "POST", 413, 0, -1, -1, false, "body_too_large")},
      {"body over the limit found while forwarding",
       [](HandlerTest& t, Request& r) {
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

TEST_F(HandlerTest, QuotaRefusalCarriesRetryAfter) {
  struct Case {
    system_clock::time_point now;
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
  fwd->body->chunks = {std::string(": OPENROUTER PROCESSING\n\n"), std::string(70000, 'd'), std::string("data: [DONE]\n\n")};
  Request r;
  r.body = R"({"stream":true})";
  auto out = Serve(r);
  EXPECT_EQ(out->conn.status, 200);
  EXPECT_EQ(out->conn.headers["Content-Type"], "text/event-stream");
  EXPECT_EQ(out->conn.headers["Cache-Control"], "no-cache");
  EXPECT_EQ(out->conn.headers["X-Accel-Buffering"], "no");
  std::vector<std::size_t> sizes;
  for (const auto& c : out->conn.chunks) sizes.push_back(c.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 32768, 32768, 4464, 14}));
  EXPECT_TRUE(out->conn.lastChunk);
  EXPECT_FALSE(out->conn.aborted);
  EXPECT_EQ(out->log, line("user-1", "chat/completions", "POST", 200, 200, 15, -1, true, ""));
}

TEST_F(HandlerTest, RelaysABufferedAnswerWithItsSize) {
  fwd->status = 429;
  fwd->headers = {{"Content-Type", "application/json"}, {"Retry-After", "30"}};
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
  r.chunkWritesOk = 1;
  auto out = Serve(r);
  EXPECT_EQ(out->conn.chunks, std::vector<std::string>{"a"});
  EXPECT_FALSE(out->conn.lastChunk);
  EXPECT_TRUE(fwd->body->cancelled);
  EXPECT_EQ(fwd->body->chunks.size(), 1u);  // "c" never read
  EXPECT_EQ(out->log, line("user-1", "chat/completions", "POST", 200, 200, 2, -1, true, ""));
}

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
