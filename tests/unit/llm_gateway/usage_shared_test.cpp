// Tokens and spend shared through a real redis-server started by the test.
#include "llm_gateway/usage_ledger.hpp"

#include <gtest/gtest.h>

#include <future>

#include "redis_server.hpp"

namespace tw::llm_gateway {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using tw::testing::RedisServer;

// Runs the task to its end on the calling thread, which polls the context in slices of at most 50
// ms. restart() comes first because a context that ran out of work in an earlier call stays
// stopped, and run_one_for would then return at once without running anything.
template <class T>
T runOn(asio::io_context& io, Task<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (fut.wait_for(0s) != std::future_status::ready) io.run_one_for(50ms);
  return fut.get();
}

// One instance: its own context, connection and in-process ledger.
struct Instance {
  Instance(const std::string& url, UsageLimits limits) {
    local = std::make_shared<UsageLedger>(limits);
    // A fixed noon puts both instances in the same day and makes the day part of the keys read in
    // the test predictable.
    local->clockNow = [] { return sys_days{2026y / 3 / 4} + 12h; };
    auto ep = net::ParseRedisURL(url);
    EXPECT_TRUE(ep.has_value());
    redis = std::make_shared<net::RedisClient>(*ep, std::vector<asio::io_context*>{&io});
    shared = std::make_shared<SharedUsage>(local, redis);
  }
  std::string check(std::string user) { return runOn(io, shared->Check(std::move(user))); }
  void add(std::string user, std::int64_t tokens, double cost) {
    Usage u;
    u.PromptTokens = tokens;
    u.TotalTokens = tokens;
    u.Cost = cost;
    runOn(io, shared->Add(std::move(user), u));
  }

  // Declared first so that it is destroyed last, after the client that was given a pointer to it.
  asio::io_context io;
  std::shared_ptr<UsageLedger> local;
  std::shared_ptr<net::RedisClient> redis;
  std::shared_ptr<SharedUsage> shared;
};

TEST(SharedUsage, InstancesSeeEachOthersUseAndKeysExpire) {
  RedisServer server;
  // Limits 100 tokens a user and a spend of 1.0 over everyone; a zero sets no limit.
  UsageLimits limits{100, 0, 0, 1.0};
  Instance a(server.url(), limits), b(server.url(), limits);
  a.add("u1", 60, 0.25);
  EXPECT_EQ(b.check("u1"), "");
  b.add("u1", 40, 0.25);
  EXPECT_EQ(a.check("u1"), "user_daily_token_limit");  // reached through the other instance
  EXPECT_EQ(a.check("u2"), "");
  // 0.25 + 0.25 + 0.5 reaches the shared 1.0, so even u3, who used nothing, is refused next.
  a.add("u2", 1, 0.5);
  EXPECT_EQ(b.check("u3"), "global_daily_cost_limit");
  EXPECT_EQ(server.Command({"HGET", UsageUserKey("2026-03-04", "u1"), "total"}), "100");
  auto ttl = std::stoll(server.Command({"TTL", UsageGlobalKey("2026-03-04")}));
  EXPECT_GT(ttl, 0);
  auto today = runOn(a.io, a.shared->Today("u1"));
  ASSERT_TRUE(today.has_value());
  EXPECT_EQ(today->User.Total, 100);
  EXPECT_DOUBLE_EQ(today->User.Cost, 0.5);
  EXPECT_EQ(a.local->User("u1").Total, 60);  // each instance keeps its own share
}

TEST(SharedUsage, RedisAwayTheInstanceDecides) {
  RedisServer server;
  Instance a(server.url(), UsageLimits{10, 0, 0, 0});
  a.add("u1", 4, 0);
  server.Stop();
  // 4 + 6 = 10 reaches the limit from the in-process ledger alone.
  a.add("u1", 6, 0);  // counted here only
  EXPECT_EQ(a.check("u1"), "user_daily_token_limit");
  EXPECT_FALSE(runOn(a.io, a.shared->Today("u1")).has_value());
}

}  // namespace
}  // namespace tw::llm_gateway
