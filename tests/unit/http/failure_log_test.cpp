// Request ids and the 5xx lines of the failure-log stage.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>

#include "support/fake_connection.hpp"
#include "http/body.hpp"
#include "http/middleware.hpp"

namespace tw::http {
namespace {

using testing::Serve;

// The accepted range is 1 to 128 bytes of visible ASCII, so 128 letters pass and 129 fail. The row
// with a NUL gives its length of 5 explicitly, since a plain literal would stop at "nul" and be
// accepted.
TEST(RequestId, AcceptsShortVisibleTokensOnly) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"abc-123", true},
      {"x", true},
      {std::string(128, 'a'), true},
      {"!~{}[]<>\"'", true},
      {std::string(129, 'a'), false},  // too long
      {"", false},
      {"two words", false},
      {"tab\there", false},
      {"line\nbreak", false},
      {std::string("nul\0x", 5), false},
      {"del\x7f", false},
      {"caf\xc3\xa9", false},  // not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptableRequestId(c.id), c.ok) << c.id;
}

// Routes answering each way; the stage in front of recovery, as the server sets it up.
void failingRoutes(Router& r, std::string* sentId) {
  // The order matters: Recovery runs inside FailureLog and turns a throw into a 500, which
  // FailureLog then sees as an ordinary failed answer and logs.
  r.Use(FailureLog);
  r.Use(Recovery);
  auto g = r.Root();
  // Copies out the id held by the cancel signal, to be compared with the one on the answer. The
  // string behind the pointer must outlive the router's requests.
  g.GET("/ok", [sentId](Context& ctx) -> Task<void> {
    *sentId = ctx.CancelSignal()->RequestId();
    co_await ctx.Send(200, "text/plain", "ok");
  });
  g.GET("/chain", [](Context& ctx) -> Task<void> {
    // The line break in the text must come out as a space in the log, so that text from elsewhere
    // cannot start a log line of its own.
    Error e = Error(std::string("upstream said no\nforged line")).Wrap("load cars");
    co_await SendErrorAnswer(ctx, e);
  });
  g.GET("/direct", [](Context& ctx) -> Task<void> {
    std::string text = "fetch: connection refused";
    co_await ctx.SendError(502, std::move(text));
  });
  g.GET("/refused", [](Context& ctx) -> Task<void> {
    std::string text = "not here";
    co_await ctx.SendError(404, std::move(text));
  });
  // A 5xx sent as a finished reply, not through an error function, leaves no log line.
  g.GET("/designed", [](Context& ctx) -> Task<void> {
    Reply r = JsonReply(503, Json{{"error", "feature_disabled"}});
    co_await ctx.Send(std::move(r));
  });
  g.GET("/panic", [](Context&) -> Task<void> {
    // The co_return after the throw is never reached but makes the lambda a coroutine. The
    // exception is then raised inside the task, not by the plain call that creates it.
    throw std::runtime_error("boom");
    co_return;
  });
}

TEST(FailureLog, IdOnTheAnswerAndOutboundAndA5xxLineWithTheChain) {
  std::string sentId;
  Router r;
  failingRoutes(r, &sentId);
  // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  struct Case {
    std::string path;
    std::string given;  // X-Request-Id sent ("" = none)
    int status;
    std::string line;  // the expected line after "(status) answered: ", "" = none
  } cases[] = {
      {"/ok", "client-7", 200, ""},
      {"/ok", "", 200, ""},
      {"/ok", "has space", 200, ""},
      {"/chain", "c1", 500, "load cars: upstream said no forged line"},
      {"/direct", "c2", 502, "fetch: connection refused"},
      {"/refused", "c3", 404, ""},
      {"/designed", "c4", 503, ""},
      {"/panic", "c5", 500, "panic recovered: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.given);
    // Cleared so that an id left by an earlier row cannot satisfy the comparison below.
    sentId.clear();
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.given.empty()) headers.emplace_back("X-Request-Id", c.given);
    ::testing::internal::CaptureStderr();
    auto ex = Serve(r, bhttp::verb::get, c.path, headers);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ex->conn.status, c.status);
    std::string id = ex->conn.headers["X-Request-Id"];
    // Both a missing id and an unacceptable one, such as "has space", must be replaced by a fresh
    // UUID.
    if (AcceptableRequestId(c.given)) {
      EXPECT_EQ(id, c.given);
    } else {
      EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    }
    if (c.path == "/ok") {
      EXPECT_EQ(sentId, id);
    }
    // The line is the last one (recovery writes its own lines before it).
    std::string want = c.line.empty() ? ""
                                      : fmt::format("http: {} answered: {} (request {})\n", c.status, c.line, id);
    if (want.empty()) {
      EXPECT_EQ(log.find("answered:"), std::string::npos) << log;
    } else {
      EXPECT_TRUE(log.ends_with(want)) << log;
      // The first and the last match being at the same place means that the text occurs once.
      EXPECT_EQ(log.find("answered:"), log.rfind("answered:")) << "one line only: " << log;
    }
  }
}

TEST(FailureLog, TwoRequestsGetDifferentIds) {
  std::string sentId;
  Router r;
  failingRoutes(r, &sentId);
  auto a = Serve(r, bhttp::verb::get, "/ok");
  auto b = Serve(r, bhttp::verb::get, "/ok");
  EXPECT_NE(a->conn.headers["X-Request-Id"], b->conn.headers["X-Request-Id"]);
}

}  // namespace
}  // namespace tw::http
