// The four routes' statuses and texts, with the service stood in for and the
// scope reads scripted.
#include "ai/ai_handler.hpp"

#include <gtest/gtest.h>

#include "ai/fakes.hpp"
#include "core/worker_pool.hpp"
#include "support/fake_connection.hpp"

namespace tw::ai {
namespace {

using testing::Answer;
using testing::JsonAnswer;
using testing::RoutedClient;

// Checks what the AI handler does around its service: who is refused, how bodies are parsed, and
// which status a service error becomes. FakeRanking replaces the service, noting the name, scope
// and input of each call and returning one preset answer. HandlerFixture::call runs the tenant
// scope step first and then the route's operation, with database reads answered by a RoutedClient.
// A test therefore scripts the database, makes a call, and compares status, body and the recorded
// calls.
class FakeRanking final : public AIRanking {
 public:
  // Shared by all four methods; assigning std::unexpected makes whichever route is called fail
  // with that error.
  Result<Json> answer = Json{{"ok", true}};
  // Stays empty when a request is refused before the service, which is how the refusal tests prove
  // it was not reached.
  std::vector<std::string> calls;
  AuthorizedTenantScope scope;
  RankByIntentInput intent;
  RankByDemandMatrixInput matrix;
  ComputeEmbeddingsInput compute;

  Task<Result<Json>> ComputeEmbeddings(std::shared_ptr<net::CancelSignal>, const supabase::UserSupabaseClient&,
                                       AuthorizedTenantScope s, ComputeEmbeddingsInput in) override {
    calls.push_back("compute");
    scope = s;
    compute = in;
    co_return answer;
  }
  Task<Result<Json>> EmbeddingStatus(const supabase::UserSupabaseClient&, AuthorizedTenantScope s) override {
    calls.push_back("status");
    scope = s;
    co_return answer;
  }
  Task<Result<Json>> RankByDemandMatrix(std::shared_ptr<net::CancelSignal>, const supabase::UserSupabaseClient&,
                                        AuthorizedTenantScope s, RankByDemandMatrixInput in) override {
    calls.push_back("matrix");
    scope = s;
    matrix = in;
    co_return answer;
  }
  Task<Result<Json>> RankByIntent(std::shared_ptr<net::CancelSignal>, const supabase::UserSupabaseClient&,
                                  AuthorizedTenantScope s, RankByIntentInput in) override {
    calls.push_back("intent");
    scope = s;
    intent = in;
    co_return answer;
  }
};

enum class Route { Intent, Matrix, Compute, Status };

// One request environment with a valid configuration and user. Tests may still change cfg, userID
// or the routes before call, because the handlers are built inside call.
struct HandlerFixture {
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::shared_ptr<FakeRanking> ranking = std::make_shared<FakeRanking>();
  std::shared_ptr<RoutedClient> db = std::make_shared<RoutedClient>();
  WorkerPool pool{1};
  std::string userID = "u1";

  HandlerFixture() {
    cfg->SupabaseURL = "http://db.test/";
    cfg->SupabaseAnonKey = "anon";
    // Small on purpose: the 2000-byte body in Bodies must go over it, while the other bodies stay
    // under.
    cfg->MaxJSONBodyBytes = 1024;
  }
  // Runs before any member is destroyed, so the worker has ended while the ranking and database
  // fakes still exist.
  ~HandlerFixture() { pool.Join(); }

  // Gives the user both a workspace and a dealership in one profile row, so the scope step
  // succeeds without reading another table.
  void attached() {
    db->On("GET", "/user_profile?", JsonAnswer(200, Json::array({{{"tenant_id", "t1"}, {"primary_dealership_id", "d1"}}})));
  }

  // status and body of one request
  std::pair<int, std::string> call(Route route, std::string body) {
    auto h = std::make_shared<const AIHandler>(ranking, db, pool);
    http::testing::FakeConnection conn;
    conn.body = std::move(body);
    http::bhttp::request_header<> head;
    head.method(route == Route::Status ? http::bhttp::verb::get : http::bhttp::verb::post);
    head.target("/v1/ai/x");
    head.version(11);
    http::Context ctx(head, conn);
    // No authentication step runs here, so the user is filled in by hand. The jwt is what
    // InputsReachTheService later expects in the database request's Authorization header.
    ctx.facts.user.id = userID;
    ctx.facts.user.jwt = "jwt";
    http::Handler scope = RequireTenantScope(cfg, db);
    // The coroutine reaches its captures through this closure object, so the closure must outlive
    // the task. It does, since RunTask below runs the task to its end before call returns.
    auto run = [&]() -> Task<void> {
      co_await scope(ctx);
      // A stopped chain has already written its answer to conn, and running the operation as well
      // would overwrite it.
      if (ctx.chainStopped()) co_return;
      http::Handler op;
      switch (route) {
        case Route::Intent: op = http::Operate<&AIHandler::RankByIntent>(h, *cfg); break;
        case Route::Matrix: op = http::Operate<&AIHandler::RankByDemandMatrix>(h, *cfg); break;
        case Route::Compute: op = http::Operate<&AIHandler::ComputeEmbeddings>(h, *cfg); break;
        case Route::Status: op = http::Operate<&AIHandler::EmbeddingStatus>(h, *cfg); break;
      }
      co_await op(ctx);
    };
    support::RunTask(run());
    return {conn.status, conn.out};
  }
};

const Route kAll[] = {Route::Intent, Route::Matrix, Route::Compute, Route::Status};

// Each case runs on all four routes, because the refusal comes from the shared scope step and must
// not depend on the operation behind it.
TEST(Handler, RefusalsBeforeTheService) {
  struct Case {
    std::string name;
    std::function<void(HandlerFixture&)> setup;
    std::string body;
    int status;
    std::string answer;
  };
  // The malformed body still gets 412 rather than 400, which fixes the order: scope is settled
  // before the body is parsed.
  const std::vector<Case> cases = {
      {"no anonymous key", [](HandlerFixture& f) { f.cfg->SupabaseAnonKey = " \t"; }, "{}", 500,
       R"({"error":"SUPABASE_ANON_KEY is not configured"})"},
      {"no user id", [](HandlerFixture& f) { f.userID = ""; }, "{}", 401, R"({"error":"missing user id"})"},
      {"no workspace, even with a malformed body",
       [](HandlerFixture& f) {
         // An empty profile list sends the lookup on to tenant_users, so both must be empty before
         // the user counts as having no workspace.
         f.db->On("GET", "/user_profile?", JsonAnswer(200, Json::array()));
         f.db->On("GET", "/tenant_users?", JsonAnswer(200, Json::array()));
       },
       "{not json", 412, R"({"error":"account is not yet attached to a workspace."})"},
      {"no dealership",
       [](HandlerFixture& f) {
         // This profile has a tenant but no primary dealership, so the dealership table is asked
         // next and its empty answer causes the refusal.
         f.db->On("GET", "/user_profile?", JsonAnswer(200, Json::array({{{"tenant_id", "t1"}}})));
         f.db->On("GET", "/dealership?", JsonAnswer(200, Json::array()));
       },
       "{}", 412, R"({"error":"no active dealership selected. Select a dealership to continue."})"},
      {"profile read fails", [](HandlerFixture& f) { f.db->On("GET", "/user_profile?", Answer(500, "db down")); }, "{}", 500,
       R"({"error":"user_profile: supabase 500: db down"})"},
  };
  for (const auto& c : cases) {
    for (Route r : kAll) {
      // A new fixture per run, since calls and routes pile up and an earlier route would win over
      // a later one.
      HandlerFixture f;
      c.setup(f);
      auto [status, body] = f.call(r, c.body);
      EXPECT_EQ(status, c.status) << c.name;
      EXPECT_EQ(body, c.answer) << c.name;
      EXPECT_TRUE(f.ranking->calls.empty()) << c.name;
    }
  }
}

TEST(Handler, Bodies) {
  struct Case {
    Route route;
    std::string body;
    int status;
    std::string error;  // "" when the service is called
  };
  // An empty body is an error ("EOF") while an empty object is accepted. Wrong field types are
  // refused with a text naming the field, and 2000 blanks exceed the 1024-byte limit, giving 413
  // before any JSON is judged.
  const Case cases[] = {
      {Route::Intent, "", 400, "EOF"},
      {Route::Intent, "{not json", 400, "*"},
      {Route::Intent, R"({"topK":"5"})", 400,
       "json: cannot unmarshal string into Go struct field RankByIntentInput.topK of type int64"},
      {Route::Intent, R"({"includeScoring":"yes"})", 400,
       "json: cannot unmarshal string into Go struct field RankByIntentInput.includeScoring of type bool"},
      {Route::Matrix, R"({"categoryOverrides":[{"key":"a","current":"3"}]})", 400,
       "json: cannot unmarshal string into Go struct field categoryOverride.current of type int"},
      {Route::Compute, R"({"inventoryCarIds":"a"})", 400, "*"},
      {Route::Intent, std::string(2000, ' '), 413, "http: request body too large"},
      {Route::Status, "{not json", 200, ""},  // the status route reads no body
      {Route::Compute, "{}", 200, ""},
  };
  for (const auto& c : cases) {
    HandlerFixture f;
    f.attached();
    auto [status, body] = f.call(c.route, c.body);
    EXPECT_EQ(status, c.status) << c.body;
    if (c.error.empty()) {
      EXPECT_EQ(body, R"({"ok":true})");
      EXPECT_EQ(f.ranking->calls.size(), 1u);
    } else {
      EXPECT_TRUE(f.ranking->calls.empty()) << c.body;
      // "*" marks a case where the status counts but the wording of the parser's message is left
      // open.
      if (c.error != "*") {
        // The expected body goes through WriteJson so that quotes inside the error are escaped
        // just as in the real answer.
        EXPECT_EQ(body, WriteJson(Json{{"error", c.error}})) << c.body;
      }
    }
  }
}

TEST(Handler, InputsReachTheService) {
  HandlerFixture f;
  f.attached();
  // The unknown field "extra" is accepted and ignored, as the 200 below shows.
  auto [s1, b1] = f.call(Route::Intent, R"({"query":"work truck","topK":5,"includeScoring":false,"extra":1,
                                            "semanticWeight":0.5,"mode":"semantic","provider":"openai"})");
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(f.ranking->intent.Query, "work truck");
  EXPECT_EQ(f.ranking->intent.TopK, 5);
  EXPECT_EQ(f.ranking->intent.IncludeScoring, false);
  EXPECT_EQ(f.ranking->intent.SemanticWeight, 0.5);
  EXPECT_EQ(f.ranking->intent.Mode, "semantic");
  EXPECT_EQ(f.ranking->intent.Provider, "openai");
  EXPECT_EQ(f.ranking->scope.TenantID, "t1");
  EXPECT_EQ(f.ranking->scope.ActiveDealershipID, "d1");
  EXPECT_EQ(f.ranking->scope.UserID, "u1");

  f.call(Route::Intent, "{}");
  // A field that was not sent stays empty instead of becoming false, so the service can apply its
  // default of true without overriding a caller who sent false.
  EXPECT_FALSE(f.ranking->intent.IncludeScoring.has_value());

  f.call(Route::Matrix, R"({"categoryOverrides":[{"key":"minivan","current":3},{"key":"cars"}],"minGapRatio":-1})");
  ASSERT_EQ(f.ranking->matrix.CategoryOverrides.size(), 2u);
  EXPECT_EQ(f.ranking->matrix.CategoryOverrides[0].Key, "minivan");
  EXPECT_EQ(f.ranking->matrix.CategoryOverrides[0].Current, 3);
  // The second override gave no "current", which reads as a stock of 0.
  EXPECT_EQ(f.ranking->matrix.CategoryOverrides[1].Current, 0);
  EXPECT_EQ(f.ranking->matrix.MinGapRatio, -1);

  f.call(Route::Compute, R"({"inventoryCarIds":["a","b"],"recomputeAll":true})");
  EXPECT_EQ(f.ranking->compute.InventoryCarIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(f.ranking->compute.RecomputeAll);

  // the database client is the caller's own
  const auto& r = f.db->requests[0];
  // rfind with position 0 can match at the start only, so this is a prefix test that leaves the
  // query string open.
  EXPECT_EQ(r.url.rfind("http://db.test/rest/v1/user_profile?", 0), 0u);
  EXPECT_EQ(*net::FindHeader(r.headers, "Authorization"), "Bearer jwt");
}

// A missing embedding provider becomes 503 on the compute route, even when the error has been
// wrapped with more text. Other failures give 500, including a database 401, whose status is not
// passed on to the caller.
TEST(Handler, ServiceFailures) {
  struct Case {
    Route route;
    Error error;
    int status;
  };
  const Case cases[] = {
      {Route::Compute, Error(ErrNoEmbeddingProvider), 503},
      {Route::Compute, Error(ErrNoEmbeddingProvider).Wrap("compute"), 503},
      {Route::Compute, Error("supabase 500: x"), 500},
      {Route::Intent, Error(ErrNoEmbeddingProvider), 500},  // only the compute route knows this error
      {Route::Matrix, Error("supabase 401: expired"), 500},
      {Route::Status, Error("supabase 500: y"), 500},
  };
  for (const auto& c : cases) {
    HandlerFixture f;
    f.attached();
    f.ranking->answer = std::unexpected(c.error);
    auto [status, body] = f.call(c.route, "{}");
    EXPECT_EQ(status, c.status) << c.error.text();
    EXPECT_EQ(body, WriteJson(Json{{"error", c.error.text()}}));
  }
}

}  // namespace
}  // namespace tw::ai
