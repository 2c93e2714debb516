// The failure log of the user check: one line per failed check naming its cause
// and the request id, never the token or the key, and the answer unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "support/fake_connection.hpp"
#include "http/middleware.hpp"
#include "identity/supabase_user.hpp"
#include "support/scripted_client.hpp"

namespace tw {
namespace {

// Distinctive texts, so that finding either one in the log can only mean it was leaked.
constexpr const char* kToken = "tok-SECRET-abc.def.ghi";
constexpr const char* kAnonKey = "anon-KEY-0123456789";


// What one request left behind, gathered from the connection, the captured stderr and the scripted
// client.
struct Outcome {
  int status = 0;
  std::string body;
  std::string log;
  std::string sentId;  // the X-Request-Id the auth call carried ("" = none)
  std::string answerId;
};

// Sends one GET /me through the guard with a single scripted reply and collects the traces. Router
// and client are new on each call, so runs share no state. A null authorization sends no such
// header.
Outcome check(Result<net::OutResponse> a, const char* authorization, bool logging) {
  auto client = std::make_shared<support::ScriptedClient>();
  client->answers.push_back(std::move(a));
  http::Router r;
  // The logging switch is this middleware; the guard is built the same way with or without it.
  if (logging) r.Use(http::FailureLog);
  SupabaseUserVerifier v{"http://auth", kAnonKey, client, std::chrono::milliseconds(1000)};
  r.Root().NewGroup("", {RequireSupabaseUser(v, nullptr)}).GET("/me", [](http::Context& ctx) -> Task<void> {
    Json body{{"id", ctx.facts.user.id}};
    co_await ctx.SendJson(200, std::move(body));
  });
  std::vector<std::pair<std::string, std::string>> headers{{"X-Request-Id", "rid-42"}};
  if (authorization) headers.emplace_back("Authorization", authorization);
  ::testing::internal::CaptureStderr();
  auto ex = http::testing::Serve(r, http::bhttp::verb::get, "/me", headers);
  Outcome o;
  // The capture has to start before Serve and end after it, since it picks up only what is written
  // to stderr in between.
  o.log = ::testing::internal::GetCapturedStderr();
  o.status = ex->conn.status;
  o.body = ex->conn.out;
  if (auto it = ex->conn.headers.find("X-Request-Id"); it != ex->conn.headers.end()) o.answerId = it->second;
  // The request id travels on the call's cancel object. Rows without a bearer token may make no
  // auth call, so an empty request list leaves sentId empty.
  if (!client->requests.empty() && client->requests[0].cancel) o.sentId = client->requests[0].cancel->RequestId();
  return o;
}

// A 200 reply without an id counts as unreadable, just like one that is not an object. A cancelled
// call is logged as the client leaving, not as a fault of the auth service.
TEST(UserCheckLog, OneLinePerFailureWithItsCause) {
  const std::string bearer = std::string("Bearer ") + kToken;
  struct Case {
    Result<net::OutResponse> answer;
    const char* authorization;
    const char* cause;  // "" = the check passes and nothing is logged
  } cases[] = {
      {Fail(Error(net::ErrDeadlineExceeded, "GET x: context deadline exceeded")), bearer.c_str(),
       "auth service timed out"},
      {Fail("GET x: Couldn't connect to server"), bearer.c_str(), "auth service unreachable"},
      {support::Response(401, R"({"message":"Invalid API key"})"), bearer.c_str(), "auth service refused the anonymous key"},
      {support::Response(403, R"({"code":403,"error_code":"bad_jwt","msg":"invalid JWT"})"), bearer.c_str(),
       "auth service refused the token"},
      {support::Response(200, "[1,2]"), bearer.c_str(), "auth service answered something unreadable"},
      {support::Response(200, R"({"email":"a@b.c"})"), bearer.c_str(), "auth service answered something unreadable"},
      {support::Response(503, "down"), bearer.c_str(), "auth service answered an error status"},
      {Fail(Error(net::ErrCanceled)), bearer.c_str(), "client went away"},
      {support::Response(200, "{}"), nullptr, "no bearer token"},
      {support::Response(200, "{}"), "Basic dXNlcjpwYXNz", "no bearer token"},
      {support::Response(200, R"({"id":"u1"})"), bearer.c_str(), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cause);
    // The reply is passed by value, so the same row can be run a second time with logging off.
    Outcome on = check(c.answer, c.authorization, true);
    Outcome off = check(c.answer, c.authorization, false);
    // The answer does not depend on the setting; only the id header is added.
    EXPECT_EQ(on.status, off.status);
    EXPECT_EQ(on.body, off.body);
    EXPECT_EQ(on.answerId, "rid-42");
    EXPECT_EQ(off.answerId, "");
    EXPECT_EQ(off.log, "");
    // Without the middleware no id is attached to the outgoing call, although the client sent one.
    EXPECT_EQ(off.sentId, "");
    if (std::string(c.cause).empty()) {
      EXPECT_EQ(on.status, 200);
      EXPECT_EQ(on.log, "");
    } else {
      EXPECT_EQ(on.status, 401);
      // "YYYY/MM/DD HH:MM:SS " then the message, one line.
      ASSERT_GT(on.log.size(), 20u);
      // The timestamp takes 10 characters for the date, 8 for the time and 2 spaces, 20 in all.
      // Matching the whole rest, newline included, also rules out a second line.
      EXPECT_EQ(on.log.substr(20), fmt::format("auth: user check failed: {} (request rid-42)\n", c.cause));
    }
    // Compares pointers, not text: rows with the token share the buffer of bearer, which must
    // therefore stay unchanged while the table is in use. The other rows are not checked for a
    // sent id.
    if (c.authorization == bearer.c_str()) {
      EXPECT_EQ(on.sentId, "rid-42");
    }
    // The last entry is the credential part of the Basic row, so a refused header of another
    // scheme must stay out of the log too.
    for (const char* secret : {kToken, kAnonKey, "dXNlcjpwYXNz"}) EXPECT_EQ(on.log.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace tw
