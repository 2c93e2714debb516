/*
 * Tests the in-process daily counters of Quotas with a clock set by the test, so that day changes
 * and retry times are exact. Reserve takes one unit when both the global and the user's limit
 * leave room; otherwise it names the limit that was met and gives the time to the next UTC
 * midnight. Two date helpers are checked on their own, and the last test lets threads race for the
 * remaining units.
 */
#include "llm_gateway/quotas.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tw::llm_gateway {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-03-04 at the given time of day, UTC.
system_clock::time_point at(hours h, minutes m = 0min, seconds s = 0s, milliseconds ms = 0ms) {
  // Hours may run past the day: at(24h) is midnight of 2026-03-05.
  return sys_days{year{2026} / March / 4} + h + m + s + ms;
}

struct ManualClock {
  system_clock::time_point now = at(12h);
  // The returned function reads now through this object, so a later assignment to now takes effect
  // at the next reservation. The ManualClock must stay in place for as long as the quotas are
  // asked.
  Quotas::Clock fn() {
    return [this] { return now; };
  }
};

TEST(Quotas, DayTextAndTimeToMidnight) {
  EXPECT_EQ(utcDayText(at(0h)), "2026-03-04");
  EXPECT_EQ(utcDayText(at(23h, 59min, 59s, 999ms)), "2026-03-04");
  // One nanosecond before the new year still belongs to the old day: the time is cut down to its
  // day, not rounded.
  EXPECT_EQ(utcDayText(sys_days{year{2027} / January / 1} - 1ns), "2026-12-31");
  EXPECT_EQ(durationUntilNextUTCMidnight(at(22h)), 2h);
  EXPECT_EQ(durationUntilNextUTCMidnight(at(23h, 59min, 59s, 500ms)), 500ms);
  EXPECT_EQ(durationUntilNextUTCMidnight(at(0h)), 24h);  // never zero
}

TEST(Quotas, UserLimitIsPerUser) {
  Quotas q(0, 500);
  ManualClock clock;
  q.clockNow = clock.fn();
  for (int i = 1; i <= 500; ++i) ASSERT_TRUE(q.Reserve("alice").Allowed) << i;
  auto refused = q.Reserve("alice");
  EXPECT_FALSE(refused.Allowed);
  EXPECT_EQ(refused.Reason, "user_daily_limit");
  EXPECT_EQ(refused.RetryAfter, 12h);
  auto other = q.Reserve("bob");
  EXPECT_TRUE(other.Allowed);
  EXPECT_EQ(other.RetryAfter, 0ns);
  EXPECT_EQ(other.Reason, "");
}

TEST(Quotas, GlobalLimitIsTestedFirst) {
  Quotas q(3, 2);
  ManualClock clock;
  q.clockNow = clock.fn();
  EXPECT_TRUE(q.Reserve("alice").Allowed);
  EXPECT_TRUE(q.Reserve("alice").Allowed);
  EXPECT_EQ(q.Reserve("alice").Reason, "user_daily_limit");  // refused units are not counted
  // The third and last global unit. It is still free only because alice's refusal took none.
  EXPECT_TRUE(q.Reserve("bob").Allowed);
  // alice is over both limits: the global one is named
  for (const char* who : {"alice", "bob", "carol"}) {
    auto r = q.Reserve(who);
    EXPECT_FALSE(r.Allowed) << who;
    // bob has used 1 of his 2 units and carol none, so for them only the global limit can be the
    // cause.
    EXPECT_EQ(r.Reason, "global_daily_limit") << who;
  }
}

TEST(Quotas, ZeroOrNegativeLimitIsNoLimit) {
  for (auto [global, user] : {std::pair{0, 0}, std::pair{-1, -5}}) {
    Quotas q(global, user);
    ManualClock clock;
    q.clockNow = clock.fn();
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(q.Reserve("alice").Allowed);
  }
  // Switching off the global limit leaves the user limit in force.
  Quotas userOnly(0, 1);
  ManualClock clock;
  userOnly.clockNow = clock.fn();
  EXPECT_TRUE(userOnly.Reserve("a").Allowed);
  EXPECT_TRUE(userOnly.Reserve("b").Allowed);
  EXPECT_EQ(userOnly.Reserve("a").Reason, "user_daily_limit");
}

TEST(Quotas, ResetAtTheFirstReservationAfterUTCMidnight) {
  Quotas q(2, 1);
  ManualClock clock;
  q.clockNow = clock.fn();
  clock.now = at(23h, 59min, 59s);
  EXPECT_TRUE(q.Reserve("alice").Allowed);
  EXPECT_TRUE(q.Reserve("bob").Allowed);
  clock.now = at(23h, 59min, 59s, 500ms);
  auto r = q.Reserve("carol");
  EXPECT_EQ(r.Reason, "global_daily_limit");
  EXPECT_EQ(r.RetryAfter, 500ms);
  // Midnight itself already counts as the new day, for the global and the user counters alike.
  clock.now = at(24h);  // the next day
  EXPECT_TRUE(q.Reserve("alice").Allowed);
  EXPECT_EQ(q.Reserve("alice").Reason, "user_daily_limit");
  EXPECT_TRUE(q.Reserve("carol").Allowed);
  // alice and carol took both global units of the new day, so dave is refused without having used
  // any.
  EXPECT_EQ(q.Reserve("dave").Reason, "global_daily_limit");
}

// Many threads race for the last units: exactly the limit is admitted, never more.
TEST(Quotas, ConcurrentReservationsNeverOvershoot) {
  // A lost update shows only under unlucky timing, so the race is repeated with new counters each
  // round.
  for (int round = 0; round < 50; ++round) {
    Quotas global(1, 0), user(0, 1);
    // A fixed time rules out a day change, which would hand out the units again.
    global.clockNow = user.clockNow = [] { return at(12h); };
    std::atomic<int> globalAdmitted = 0, userAdmitted = 0;
    std::atomic<bool> go = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        // Holds both threads until each has been started; otherwise the first could be done before
        // the second exists, and there would be no race.
        while (!go) {
        }
        // Different users with the user limit off, so only the global counter can refuse. The next
        // line does the reverse, with one user and no global limit.
        if (global.Reserve(t == 0 ? "a" : "b").Allowed) ++globalAdmitted;
        if (user.Reserve("same").Allowed) ++userAdmitted;
      });
    go = true;
    for (auto& th : threads) th.join();
    ASSERT_EQ(globalAdmitted, 1);
    ASSERT_EQ(userAdmitted, 1);
  }
  // 8 threads with 300 tries each make 2400 attempts for 1000 units, so the limit is surely
  // reached.
  Quotas q(1000, 0);
  q.clockNow = [] { return at(12h); };
  std::atomic<int> admitted = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i)
        if (q.Reserve("u" + std::to_string(t)).Allowed) ++admitted;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted, 1000);
}

}  // namespace
}  // namespace tw::llm_gateway
