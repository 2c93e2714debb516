// The guard contract: a guard's error stops the chain and is answered by the error
// function (status by identity, headers and failure note by its AnswerDetail); a
// guard's fact reaches the stages and the handler after it.
#include "http/guard.hpp"

#include <gtest/gtest.h>

#include "http/router.hpp"
#include "support/fake_connection.hpp"
#include "support/run_task.hpp"

namespace tw::http {
namespace {

constexpr ErrorIdentity ErrNoKey{"missing key", 401};
constexpr ErrorIdentity ErrNotReady{"not ready", 412};
constexpr ErrorIdentity ErrSwitchedOff{"switched_off", 503};

struct Dealer {
  std::string id;
};

struct Outcome {
  testing::FakeConnection conn;
  bool reached = false;
  bool chainStopped = false;
  std::string failure;  // what the failure log would write
  std::string seen;     // the facts as the handler saw them
};

// The guard stages in front of a handler that records the facts it was given.
std::unique_ptr<Outcome> run(HandlerChain guards) {
  auto out = std::make_unique<Outcome>();
  Router r;
  r.Root().NewGroup("", std::move(guards)).GET("/x", [o = out.get()](Context& ctx) -> Task<void> {
    o->reached = true;
    const Dealer* d = ctx.facts.Get<Dealer>();
    o->seen = ctx.facts.user.id + "|" + (d ? d->id : "-");
    co_await ctx.Send(200, "text/plain", "ok");
  });
  bhttp::request_header<> head;
  head.method(bhttp::verb::get);
  head.target("/x");
  head.version(11);
  auto serve = [&]() -> Task<void> {
    Context ctx(head, out->conn);
    co_await r.Serve(ctx);
    out->chainStopped = ctx.chainStopped();
    out->failure = ctx.failure();
  };
  support::RunTask(serve());
  return out;
}

Task<Result<Dealer>> failWith(Context&, Error e) { co_return Fail(std::move(e)); }

// A guard refusing with e.
Handler refusing(Error e) {
  return GuardStage([e](Context& ctx) { return failWith(ctx, e); });
}

TEST(Guard, ARefusalStopsTheChainAndIsAnsweredByTheErrorFunction) {
  AnswerDetail retry;
  retry.headers = {{"Retry-After", "17"}};
  AnswerDetail designed;
  designed.designed = true;
  AnswerDetail withCause;
  withCause.cause = "upstream: connection refused";
  struct Case {
    std::string name;
    Error error;
    int status;
    std::string body;
    std::string header;  // Retry-After, "" when absent
    std::string failure;
  } cases[] = {
      {"status of its identity", Error(ErrNoKey), 401, R"({"error":"missing key"})", "", ""},
      {"its own text, the identity's status", Error(ErrNotReady, "pick a dealership"), 412,
       R"({"error":"pick a dealership"})", "", ""},
      {"wrapped: the first identity with a status", Error(ErrNotReady).Wrap("scope"), 412,
       R"({"error":"scope: not ready"})", "", ""},
      {"no status: a 500, noted", Error("db down").Wrap("profile"), 500, R"({"error":"profile: db down"})", "",
       "profile: db down"},
      {"extra headers", WithAnswerDetail(Error(ErrNotReady), retry), 412, R"({"error":"not ready"})", "17", ""},
      {"a designed 5xx is not noted", WithAnswerDetail(Error(ErrSwitchedOff), designed), 503,
       R"({"error":"switched_off"})", "", ""},
      {"a 5xx with a cause notes the cause", WithAnswerDetail(Error(ErrSwitchedOff), withCause), 503,
       R"({"error":"switched_off"})", "", "upstream: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A later guard must not run either.
    bool laterRan = false;
    Handler later = [&laterRan](Context&) -> Task<void> {
      laterRan = true;
      co_return;
    };
    auto out = run({refusing(c.error), later});
    EXPECT_FALSE(out->reached);
    EXPECT_FALSE(laterRan);
    EXPECT_TRUE(out->chainStopped);
    EXPECT_EQ(out->conn.status, c.status);
    EXPECT_EQ(out->conn.out, c.body);
    EXPECT_EQ(out->conn.headers["Content-Type"], kJsonType);
    EXPECT_EQ(out->conn.headers.contains("Retry-After") ? out->conn.headers["Retry-After"] : "", c.header);
    EXPECT_EQ(out->failure, c.failure);
  }
}

Task<Result<UserFact>> caller(Context&) { co_return UserFact{"u-1", "a@b.c", "jwt", Json::object(), true}; }

// Reads the caller an earlier guard attached.
Task<Result<Dealer>> dealerOfCaller(Context& ctx) {
  if (ctx.facts.user.id.empty()) co_return Fail(ErrNoKey);
  co_return Dealer{"d-of-" + ctx.facts.user.id};
}

Task<Status> checkOnly(Context&) { co_return Status{}; }

TEST(Guard, FactsReachTheLaterGuardsAndTheHandler) {
  auto out = run({GuardStage(&caller), GuardStage(&checkOnly), GuardStage(&dealerOfCaller)});
  EXPECT_TRUE(out->reached);
  EXPECT_FALSE(out->chainStopped);
  EXPECT_EQ(out->conn.status, 200);
  EXPECT_EQ(out->seen, "u-1|d-of-u-1");

  // Without the caller the dealer guard refuses, by its identity.
  out = run({GuardStage(&checkOnly), GuardStage(&dealerOfCaller)});
  EXPECT_FALSE(out->reached);
  EXPECT_EQ(out->conn.status, 401);
  EXPECT_EQ(out->conn.out, R"({"error":"missing key"})");
}

}  // namespace
}  // namespace tw::http
