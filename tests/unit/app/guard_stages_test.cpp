// Every guard of the route table, as RegisterRoutes builds it: a refusal stops the
// chain before the handler with the guard's exact answer; an admitted request
// reaches the handler with the guard's fact.
#include <gtest/gtest.h>

#include "ai/tenant_scope.hpp"
#include "app/routes.hpp"
#include "llm_gateway/openrouter_handler.hpp"
#include "support/fake_connection.hpp"
#include "support/scripted_client.hpp"

namespace tw::app {
namespace {

using G = Guard;

// HS256 over {"aud":"authenticated","sub":"u-2","email":"b@example.test"} with
// kSecret; no exp, so it stays valid.
constexpr std::string_view kSecret = "guard-test-secret";
constexpr std::string_view kLocalToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJhdWQiOiJhdXRoZW50aWNhdGVkIiwic3ViIjoidS0yIiwiZW1haWwiOiJiQGV4YW1wbGUud"
    "GVzdCJ9.rr05LFJpsplw4WxxoMhjucUMaiwNL_y9A-PUSQhVVfA";
// The auth service's user is u-1 and the local token's is u-2, so the facts the handler saw show
// which of the two guards set the caller.
constexpr std::string_view kAuthUser = R"({"id":"u-1","email":"a@example.test"})";

// The settings and doubles behind one request, with values that let a request through; a case's
// setup then spoils the one it is about. They are shared pointers, so the guards see what setup
// changed.
struct Wiring {
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::shared_ptr<support::ScriptedClient> client = std::make_shared<support::ScriptedClient>();
  // The limit of 1 lets a first request through, and a single Reserve for u-2 beforehand is enough
  // to use up that caller's day.
  std::shared_ptr<llm_gateway::Quotas> quotas = std::make_shared<llm_gateway::Quotas>(0, 1);
  Wiring() {
    cfg->SupabaseURL = "http://db.test";
    cfg->SupabaseAnonKey = "anon";
    cfg->SupabaseJWTSecret = std::string(kSecret);
    cfg->OpenRouterAPIKey = "server-key";
    cfg->OpenRouterProxyMaxBodyBytes = 1024;
  }
};

// What one request left behind: the exchange with its answer, and whether and with which facts the
// handler ran.
struct Outcome {
  std::unique_ptr<http::testing::Exchange> ex;
  bool reached = false;
  std::string seen;  // the facts as the handler saw them
};

// Builds a router with just the given guards in front of a recording handler, sends one GET
// through it and returns the outcome.
std::unique_ptr<Outcome> serve(Wiring& s, const std::vector<G>& guards, std::string authorization) {
  RouterDeps deps;
  deps.cfg = s.cfg;
  deps.httpClient = s.client;
  // Given the same quotas object as the wiring, so a Reserve made in setup counts when the Quota
  // guard runs.
  deps.openrouterProxy = std::make_shared<llm_gateway::OpenRouterProxyHandler>(
      llm_gateway::OpenRouterDeps{s.cfg, nullptr, s.quotas});
  GuardStages stages(deps);
  http::HandlerChain chain;
  for (G g : guards) chain.push_back(stages.Get(g));
  // On the heap because the handler keeps a raw pointer to it: the address has to stay the same
  // while out is returned to the caller.
  auto out = std::make_unique<Outcome>();
  http::Router r;
  // The wildcard route matters to GatewayAdmission: for /v1/ai/openrouter/models the fact it
  // leaves must hold the path models.
  r.Root().NewGroup("", std::move(chain)).Any("/v1/ai/openrouter/*proxyPath", [o = out.get()](http::Context& ctx) -> Task<void> {
    o->reached = true;
    o->seen = ctx.facts.user.id + "/" + ctx.facts.user.email;
    // Facts that are present are appended in a fixed order, so a 200 case also fails when a guard
    // leaves a fact it should not.
    if (const auto* t = ctx.facts.Get<ai::TenantFact>()) o->seen += " tenant " + t->scope.TenantID + "/" + t->scope.ActiveDealershipID;
    if (const auto* f = ctx.facts.Get<llm_gateway::GatewayFact>()) o->seen += " gateway " + f->path;
    co_await ctx.Send(200, "text/plain", "ok");
  });
  std::vector<std::pair<std::string, std::string>> headers;
  // An empty value means no header at all, which is not the same as sending an empty one.
  if (!authorization.empty()) headers.emplace_back("Authorization", std::move(authorization));
  out->ex = http::testing::Serve(r, http::bhttp::verb::get, "/v1/ai/openrouter/models", headers);
  // The chain must report a stop exactly when the handler did not run; this is checked here for
  // each case.
  EXPECT_EQ(out->ex->chainStopped, !out->reached);
  return out;
}

const std::string kBearerAuth = "Bearer user-token";
const std::string kBearerLocal = "Bearer " + std::string(kLocalToken);

TEST(GuardStages, EachGuardRefusesBeforeTheHandlerOrHandsItsFactOn) {
  auto none = [](Wiring&) {};
  // Scripts the auth service's reply. Answers are used in the order they are queued, so setups
  // that need database replies call this first.
  auto knownUser = [](Wiring& s) { s.client->Answer(200, std::string(kAuthUser)); };
  struct Case {
    std::string name;
    std::vector<G> guards;
    std::string authorization;
    std::function<void(Wiring&)> setup;
    int status;
    std::string body;  // the answer; for 200 the facts the handler saw
    std::string retryAfter = "";
  };
  // Where a guard builds on an earlier one, the table has it both with and without that guard.
  // UserJWT, for example, refuses a request that does carry a bearer header when User has not run
  // before it, and Quota without GatewayAdmission is a server error, 500, and not a refusal of the
  // caller.
  const std::vector<Case> cases = {
      {"User: no token", {G::User}, "", none, 401, R"({"error":"missing bearer token"})"},
      {"User: refused by the auth service", {G::User}, kBearerAuth,
       [](Wiring& s) { s.client->Answer(401, R"({"message":"bad jwt"})"); }, 401, R"({"error":"invalid bearer token"})"},
      {"User: no id in the answer", {G::User}, kBearerAuth, [](Wiring& s) { s.client->Answer(200, "{}"); }, 401,
       R"({"error":"missing user id"})"},
      {"User: the caller", {G::User}, kBearerAuth, knownUser, 200, "u-1/a@example.test"},
      {"LocalToken: no token", {G::LocalToken}, "", none, 401, R"({"error":"missing bearer token"})"},
      {"LocalToken: another secret", {G::LocalToken}, kBearerLocal,
       [](Wiring& s) { s.cfg->SupabaseJWTSecret = "other"; }, 401,
       R"({"error":"token signature is invalid: signature is invalid"})"},
      {"LocalToken: the caller", {G::LocalToken}, kBearerLocal, none, 200, "u-2/b@example.test"},
      {"UserJWT: no caller before it", {G::UserJWT}, kBearerAuth, none, 401, R"({"error":"missing user JWT"})"},
      {"UserJWT: the caller's token", {G::User, G::UserJWT}, kBearerAuth, knownUser, 200, "u-1/a@example.test"},
      {"TenantScope: no anonymous key", {G::TenantScope}, "", [](Wiring& s) { s.cfg->SupabaseAnonKey = " "; }, 500,
       R"({"error":"SUPABASE_ANON_KEY is not configured"})"},
      {"TenantScope: no caller", {G::TenantScope}, "", none, 401, R"({"error":"missing user id"})"},
      {"TenantScope: no workspace", {G::User, G::TenantScope}, kBearerAuth,
       [&](Wiring& s) {
         // Three answers for three calls in turn: the auth service's user, then an empty profile
         // list, then an empty membership list.
         knownUser(s);
         s.client->Answer(200, "[]");  // user_profile
         s.client->Answer(200, "[]");  // tenant_users
       },
       412, R"({"error":"account is not yet attached to a workspace."})"},
      {"TenantScope: the scope", {G::User, G::TenantScope}, kBearerAuth,
       [&](Wiring& s) {
         // The profile names both ids, so this one database answer is enough.
         knownUser(s);
         s.client->Answer(200, R"([{"tenant_id":"t1","primary_dealership_id":"d1"}])");
       },
       200, "u-1/a@example.test tenant t1/d1"},
      {"GatewayAdmission: kill switch", {G::LocalToken, G::GatewayAdmission}, kBearerLocal,
       [](Wiring& s) { s.cfg->OpenRouterProxyDisabled = true; }, 503, R"({"error":"openrouter_proxy_disabled"})"},
      {"GatewayAdmission: no caller", {G::GatewayAdmission}, "", none, 401, R"({"error":"missing user"})"},
      {"GatewayAdmission: admitted", {G::LocalToken, G::GatewayAdmission}, kBearerLocal, none, 200,
       "u-2/b@example.test gateway models"},
      {"Quota: without admission", {G::LocalToken, G::Quota}, kBearerLocal, none, 500,
       R"({"error":"gateway admission not run"})"},
      {"Quota: the caller's day is used up", {G::LocalToken, G::GatewayAdmission, G::Quota}, kBearerLocal,
       [](Wiring& s) { s.quotas->Reserve("u-2"); }, 429, R"({"error":"user_daily_limit"})", "set"},
      {"Quota: within the day's quota", {G::LocalToken, G::GatewayAdmission, G::Quota}, kBearerLocal, none, 200,
       "u-2/b@example.test gateway models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so that neither a used-up quota nor a leftover scripted answer carries
    // over to the next.
    Wiring s;
    // Has to come before serve, which builds the guards and sends the request in one go.
    c.setup(s);
    auto out = serve(s, c.guards, c.authorization);
    auto& conn = out->ex->conn;
    EXPECT_EQ(conn.status, c.status);
    // 200 is sent by the test's own handler alone, so any other status must mean that the handler
    // was not reached.
    EXPECT_EQ(out->reached, c.status == 200);
    if (c.status == 200) {
      EXPECT_EQ(out->seen, c.body);
    } else {
      EXPECT_EQ(conn.out, c.body);
      EXPECT_EQ(conn.headers["Content-Type"], http::kJsonType);
    }
    // Checks just whether the header is there, and so also that the other refusals do not send
    // one; its value is not compared.
    EXPECT_EQ(conn.headers.contains("Retry-After") ? "set" : "", c.retryAfter);
  }
}

}  // namespace
}  // namespace tw::app
