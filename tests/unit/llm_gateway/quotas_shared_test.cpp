// The shared quotas against a real redis-server started by the test.
#include "llm_gateway/quotas_shared.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "redis_server.hpp"

namespace tw::llm_gateway {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using tw::testing::RedisServer;

system_clock::time_point at(sys_days day, hours h, minutes m = 0min, seconds s = 0s) { return day + h + m + s; }
constexpr sys_days kDay = sys_days{year{2026} / March / 4};

// Runs a coroutine to its end on the calling thread: it is spawned on io, and this loop turns io
// until the future is ready. The result comes back through get(), which also rethrows what the
// task threw.
template <class T>
T runOn(asio::io_context& io, Task<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  // A context that ran out of work in an earlier call stays stopped, and run_one_for would then
  // return at once without running anything. restart() lets one Rig serve several reservations in
  // turn.
  io.restart();
  while (fut.wait_for(0s) != std::future_status::ready) io.run_one_for(50ms);
  return fut.get();
}

// One context, one connection, quotas with a manual clock.
struct Rig {
  Rig(const std::string& url, std::int64_t global, std::int64_t user) {
    local = std::make_shared<Quotas>(global, user);
    // The clock reads this Rig's now, so a test moves time by assigning to it. The captured
    // pointer ties the clock to this object: a copied or moved Rig would still read the old one.
    local->clockNow = [this] { return now; };
    auto ep = net::ParseRedisURL(url);
    EXPECT_TRUE(ep.has_value());
    redis = std::make_shared<net::RedisClient>(*ep, std::vector<asio::io_context*>{&io});
    shared = std::make_shared<SharedQuotas>(local, redis);
  }
  ReserveResult reserve(std::string user) { return runOn(io, shared->Reserve(std::move(user))); }

  // Declared first so that it is destroyed last: the client below holds a pointer to it.
  asio::io_context io;
  system_clock::time_point now = at(kDay, 12h);
  std::shared_ptr<Quotas> local;
  std::shared_ptr<net::RedisClient> redis;
  std::shared_ptr<SharedQuotas> shared;
};

class SharedQuotasTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one gets its own server process with
  // empty counters.
  RedisServer server;
  std::string get(const std::string& key) { return server.Command({"GET", key}); }
};

TEST_F(SharedQuotasTest, ScriptDecisionTable) {
  struct Case {
    const char* name;
    std::int64_t globalLimit, userLimit;
    int globalBefore, userBefore;
    bool allowed;
    const char* reason;
  };
  const Case cases[] = {
      {"both have room", 5, 3, 2, 1, true, ""},
      {"global full", 5, 3, 5, 1, false, "global_daily_limit"},
      {"user full", 5, 3, 2, 3, false, "user_daily_limit"},
      {"both full: global named", 5, 3, 5, 3, false, "global_daily_limit"},
      {"no limits", 0, 0, 900, 900, true, ""},
      {"fresh day", 5, 3, 0, 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server, so counts left by the case before would change the decision.
    server.Command({"FLUSHALL"});
    const std::string g = QuotaGlobalKey("2026-03-04"), u = QuotaUserKey("2026-03-04", "alice");
    // A count of zero leaves the key unset, so "fresh day" covers counters that do not exist yet.
    if (c.globalBefore) server.Command({"SET", g, std::to_string(c.globalBefore)});
    if (c.userBefore) server.Command({"SET", u, std::to_string(c.userBefore)});
    Rig rig(server.url(), c.globalLimit, c.userLimit);
    // 22:00 UTC leaves two hours to midnight, the RetryAfter expected of a refusal below.
    rig.now = at(kDay, 22h);
    auto r = rig.reserve("alice");
    EXPECT_EQ(r.Allowed, c.allowed);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.RetryAfter, c.allowed ? 0ns : nanoseconds(2h));
    // A unit is taken from both counters or from neither.
    const int step = c.allowed ? 1 : 0;
    // get() gives "" for a missing key, so a zero count is expected as "" and not "0". Without
    // limits the units are still counted: 900 becomes 901.
    auto text = [](int n) { return n ? std::to_string(n) : std::string(); };
    EXPECT_EQ(get(g), text(c.globalBefore + step));
    EXPECT_EQ(get(u), text(c.userBefore + step));
    // The Rig is new for each case, so 1 means that this very decision came from Redis and not
    // from the local fallback.
    EXPECT_EQ(rig.shared->Stats().DecidedByRedis, 1u);
  }
}

TEST_F(SharedQuotasTest, ScriptIsLoadedAgainAfterAFlush) {
  Rig rig(server.url(), 0, 0);
  EXPECT_TRUE(rig.reserve("alice").Allowed);  // first use: NOSCRIPT, then EVAL
  server.Command({"SCRIPT", "FLUSH"});
  EXPECT_TRUE(rig.reserve("alice").Allowed);
  EXPECT_TRUE(rig.reserve("alice").Allowed);
  // Three reservations must leave exactly 3: the attempts that met a missing script took no unit,
  // and their repeats took one each.
  EXPECT_EQ(get(QuotaUserKey("2026-03-04", "alice")), "3");
  EXPECT_EQ(rig.shared->Stats().DecidedLocally, 0u);
}

TEST_F(SharedQuotasTest, DayChangeStartsNewCountersAndOldOnesExpire) {
  Rig rig(server.url(), 0, 1);
  rig.now = at(kDay, 23h, 59min, 59s);
  EXPECT_TRUE(rig.reserve("alice").Allowed);
  auto refused = rig.reserve("alice");
  EXPECT_EQ(refused.Reason, "user_daily_limit");
  EXPECT_EQ(refused.RetryAfter, 1s);
  // The day's keys live until a little after midnight.
  const auto ttl = std::stoll(server.Command({"TTL", QuotaUserKey("2026-03-04", "alice")}));
  // The clock stands one second before midnight, so a TTL above 1 outlives the day, and 1 + 600 =
  // 601 seconds is the most allowed.
  EXPECT_GT(ttl, 1);
  EXPECT_LE(ttl, 1 + 600);
  EXPECT_LE(std::stoll(server.Command({"TTL", QuotaGlobalKey("2026-03-04")})), 1 + 600);

  rig.now = at(kDay + days(1), 0h, 0min, 1s);
  EXPECT_TRUE(rig.reserve("alice").Allowed);
  // The date is part of the key, so the new day counts from nothing in its own key while
  // yesterday's counter keeps its 1.
  EXPECT_EQ(get(QuotaUserKey("2026-03-05", "alice")), "1");
  EXPECT_EQ(get(QuotaUserKey("2026-03-04", "alice")), "1");
}

// Two contexts on two threads, each with its own connection: the script is the
// only arbiter, so the limit is met exactly.
TEST_F(SharedQuotasTest, ConcurrentReservationsNeverOvershoot) {
  // Five users with 8 units each could take 40, more than the global 30, so the global limit
  // decides the total: of 100 requests 30 pass and 70 are refused.
  auto local = std::make_shared<Quotas>(30, 8);
  asio::io_context a, b;
  auto ep = net::ParseRedisURL(server.url());
  auto redis = std::make_shared<net::RedisClient>(*ep, std::vector<asio::io_context*>{&a, &b});
  auto shared = std::make_shared<SharedQuotas>(local, redis);
  std::atomic<int> allowed{0}, refused{0};
  std::array<std::atomic<int>, 5> perUser{};
  // The coroutines reach the counters through this closure, so it must be a named local that
  // outlives them; a temporary would be gone before they run. The user number is a parameter,
  // hence copied into each coroutine.
  auto one = [&](int user) -> Task<void> {
    auto r = co_await shared->Reserve("user" + std::to_string(user));
    if (r.Allowed) ++allowed, ++perUser[user];
    else ++refused;
  };
  // Each user gets 20 requests, 10 on either context, so both connections compete for the same
  // user counters.
  for (int i = 0; i < 100; ++i) asio::co_spawn(i % 2 ? a : b, one(i % 5), asio::detached);
  // Each thread turns its own context until all 100 answers are in. The short time slices let it
  // look at the counters again even when the last answers arrive on the other thread.
  std::thread ta([&] {
    while (allowed + refused < 100) a.run_one_for(20ms);
  });
  std::thread tb([&] {
    while (allowed + refused < 100) b.run_one_for(20ms);
  });
  ta.join();
  tb.join();
  EXPECT_EQ(allowed, 30);
  EXPECT_EQ(refused, 70);
  for (auto& n : perUser) EXPECT_LE(n, 8);
  EXPECT_EQ(shared->Stats().DecidedLocally, 0u);
}

TEST_F(SharedQuotasTest, UnreachableRedisFallsBackAndCountingResumesWhenItReturns) {
  Rig rig(server.url(), 0, 3);
  EXPECT_TRUE(rig.reserve("alice").Allowed);  // shared: 1, this instance: 1
  server.Stop();
  // Decided in process, from this instance's share of the day.
  EXPECT_TRUE(rig.reserve("alice").Allowed);
  EXPECT_TRUE(rig.reserve("alice").Allowed);
  // The unit that Redis granted was also counted in process. With the two granted since the stop
  // it makes 3, the limit, so this fourth call is refused.
  EXPECT_EQ(rig.reserve("alice").Reason, "user_daily_limit");
  EXPECT_GE(rig.shared->Stats().DecidedLocally, 3u);

  server.Start();  // empty again: no persistence
  std::this_thread::sleep_for(300ms);  // past the pause between connection attempts
  // Taken after the outage, so the check below sees only the reservation for bob, who has no units
  // on either side.
  auto byRedis = rig.shared->Stats().DecidedByRedis;
  EXPECT_TRUE(rig.reserve("bob").Allowed);
  EXPECT_EQ(rig.shared->Stats().DecidedByRedis, byRedis + 1);
  EXPECT_EQ(get(QuotaUserKey("2026-03-04", "bob")), "1");
}

TEST_F(SharedQuotasTest, SlowRedisIsGivenUpAfterTheCallLimit) {
  Rig rig(server.url(), 0, 0);
  // Opens the connection and loads the script first, so that the timed call below measures only
  // the wait for a reply.
  EXPECT_TRUE(rig.reserve("alice").Allowed);
  server.Command({"CLIENT", "PAUSE", "1500", "ALL"});
  auto start = steady_clock::now();
  EXPECT_TRUE(rig.reserve("alice").Allowed);
  auto took = steady_clock::now() - start;
  // The lower bound shows that the call did wait for Redis, the upper one that it gave up before
  // the 1500 ms pause was over.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 1000ms);
  EXPECT_EQ(rig.shared->Stats().DecidedLocally, 1u);
}

TEST_F(SharedQuotasTest, WrongPasswordFallsBack) {
  std::string url = "redis://:not-the-password@127.0.0.1:" + std::to_string(server.port());
  Rig rig(url, 0, 1);
  EXPECT_TRUE(rig.reserve("alice").Allowed);
  EXPECT_EQ(rig.reserve("alice").Reason, "user_daily_limit");
  EXPECT_EQ(rig.shared->Stats().DecidedByRedis, 0u);
  // No key exists, so the refused login left nothing counted on the server.
  EXPECT_EQ(server.Command({"DBSIZE"}), "0");
}

}  // namespace
}  // namespace tw::llm_gateway
