/*
 * Drives the RequireSupabaseJWT guard through a real router and checks both what the client
 * receives and what the handler behind it sees. Guarded wires the guard, with a fixed clock, in
 * front of a handler that echoes the user facts as JSON. Refused requests must end in a 401 with
 * the handler never entered; accepted ones must carry the identity, the raw token and the
 * unchanged claims.
 */
#include "identity/supabase_jwt.hpp"

#include <gtest/gtest.h>
#include "identity/token_support.hpp"
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "support/fake_connection.hpp"
#include "http/router.hpp"

namespace tw {
namespace {

using tw::identity::test_support::b64url;
using tw::identity::test_support::hs256;
using tw::identity::test_support::kNow;
using tw::identity::test_support::kSecret;
using tw::identity::test_support::sign;

// The guard in front of a handler that answers what it was given.
struct Guarded {
  http::Router router;
  // Counts handler entries, so a refusal can be told from a handler that ran and was answered
  // over.
  int reached = 0;
  explicit Guarded(std::string secret) {
    // The injected clock returns kNow, which keeps rows such as "expiring now" exact whatever the
    // real time is.
    http::Handler guard = RequireSupabaseJWT(std::move(secret), [] { return kNow; });
    // The handler captures this to count its calls, so a Guarded must stay at one address while
    // its router is in use.
    router.Root().NewGroup("/v1", {guard}).Any("/ai/openrouter/*proxyPath", [this](http::Context& ctx) -> Task<void> {
      ++reached;
      Json who = {{"userID", ctx.facts.user.id},
                  {"userEmail", ctx.facts.user.email},
                  {"userJWT", ctx.facts.user.jwt},
                  {"userClaims", ctx.facts.user.claims},
                  {"set", ctx.facts.user.set}};
      co_await ctx.SendJson(200, who);
    });
  }
  std::unique_ptr<http::testing::Exchange> Call(std::string authorization) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty argument sends no Authorization header at all, which is a different case from a
    // header with an empty value.
    if (!authorization.empty()) headers.emplace_back("Authorization", std::move(authorization));
    return http::testing::Serve(router, http::bhttp::verb::post, "/v1/ai/openrouter/models", headers);
  }
};

// Shows that the reasons from token verification and from the claim check both reach the client as
// the error text. The claim rows are properly signed, so they get past the signature and fail on
// aud or sub.
TEST(RequireSupabaseJWT, Refusals) {
  // Left without its closing brace so that rows can append either "}" or a further member and then
  // the brace.
  const std::string good = R"({"aud":"authenticated","sub":"u-1")";
  struct Case {
    std::string name, authorization, secret;
    std::string wantError;  // exact, or a prefix ending in ": "
  } cases[] = {
      {"no header", "", std::string(kSecret), "missing bearer token"},
      {"other scheme", "Basic dTpw", std::string(kSecret), "missing bearer token"},
      {"bearer without token", "Bearer   ", std::string(kSecret), "missing bearer token"},
      {"not a JWT", "Bearer abc", std::string(kSecret), "token is malformed: "},
      {"HS512 by the same secret",
       "Bearer " + sign(R"({"alg":"HS512"})", good + "}", kSecret, EVP_sha512()), std::string(kSecret),
       "token signature is invalid: "},
      {"alg none", "Bearer " + b64url(R"({"alg":"none"})") + "." + b64url(good + "}") + ".", std::string(kSecret),
       "token signature is invalid: "},
      {"other secret", "Bearer " + hs256(good + "}", "another-secret"), std::string(kSecret),
       "token signature is invalid: "},
      {"empty secret", "Bearer " + hs256(good + "}", ""), "", "token signature is invalid: "},
      {"expired one second ago", "Bearer " + hs256(good + R"(,"exp":1699999999})"), std::string(kSecret),
       "token has invalid claims: token is expired"},
      {"expiring now", "Bearer " + hs256(good + R"(,"exp":1700000000})"), std::string(kSecret),
       "token has invalid claims: token is expired"},
      {"not valid yet", "Bearer " + hs256(good + R"(,"nbf":1700000001})"), std::string(kSecret),
       "token has invalid claims: token is not valid yet"},
      {"audience list", "Bearer " + hs256(R"({"aud":["authenticated"],"sub":"u-1"})"), std::string(kSecret),
       "wrong audience"},
      {"other audience", "Bearer " + hs256(R"({"aud":"anon","sub":"u-1"})"), std::string(kSecret),
       "wrong audience"},
      {"no audience", "Bearer " + hs256(R"({"sub":"u-1"})"), std::string(kSecret), "wrong audience"},
      {"no sub", "Bearer " + hs256(R"({"aud":"authenticated"})"), std::string(kSecret), "missing sub"},
      {"empty sub", "Bearer " + hs256(R"({"aud":"authenticated","sub":""})"), std::string(kSecret), "missing sub"},
      {"sub not a string", "Bearer " + hs256(R"({"aud":"authenticated","sub":7})"), std::string(kSecret),
       "missing sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new guard per row, because the secret is fixed at construction and reached has to start at
    // zero.
    Guarded g(c.secret);
    auto ex = g.Call(c.authorization);
    EXPECT_EQ(ex->conn.status, 401);
    EXPECT_EQ(g.reached, 0);
    // The status alone would not show that the guard also kept the rest of the chain from running.
    EXPECT_TRUE(ex->chainStopped);
    Json body = Json::parse(ex->conn.out);
    // The body must hold the error member and nothing else, so no further detail leaks into the
    // answer.
    ASSERT_EQ(body.size(), 1u) << ex->conn.out;
    std::string got = body.at("error").get<std::string>();
    // A trailing ": " marks a prefix. The size test demands some reason after it, so a bare "token
    // is malformed: " would fail.
    if (c.wantError.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.wantError) && got.size() > c.wantError.size()) << got;
    } else {
      EXPECT_EQ(got, c.wantError);
    }
  }
}

TEST(RequireSupabaseJWT, SetsTheIdentityFromTheClaims) {
  struct Case {
    std::string name, claims, wantEmail;
  } cases[] = {
      {"full", R"({"aud":"authenticated","sub":"u-1","email":"a@b.c","exp":1700003600,"role":"authenticated","amr":[{"method":"password","timestamp":1699990000}],"n":1.5})",
       "a@b.c"},
      {"no exp, no email", R"({"aud":"authenticated","sub":"u-1"})", ""},
      {"email not a string", R"({"aud":"authenticated","sub":"u-1","email":null})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Braces are needed here: with parentheses, g(std::string(kSecret)) would be read as the
    // declaration of a function.
    Guarded g{std::string(kSecret)};
    std::string token = hs256(c.claims);
    // Lower-case scheme, two spaces before the token and one after it: the scheme is matched
    // without regard to case and the blanks are trimmed, as the userJWT comparison below confirms.
    auto ex = g.Call("bearer  " + token + " ");
    ASSERT_EQ(ex->conn.status, 200) << ex->conn.out;
    Json who = Json::parse(ex->conn.out);
    EXPECT_EQ(who["userID"], "u-1");
    EXPECT_EQ(who["userEmail"], c.wantEmail);
    EXPECT_EQ(who["userJWT"], token);
    // The claim set unchanged: numbers stay numbers, no metadata is added.
    EXPECT_EQ(who["userClaims"], Json::parse(c.claims));
    EXPECT_EQ(who["set"], true);
  }
}

}  // namespace
}  // namespace tw
