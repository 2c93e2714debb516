// Daily request quotas of the gateway, in total and per user, counted in memory
// per UTC day and reset lazily by the first reservation of a new day.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tw::llm_gateway {

struct ReserveResult {
  bool Allowed = false;
  std::chrono::nanoseconds RetryAfter{0};  // zero when allowed
  std::string Reason;                      // "", "global_daily_limit" or "user_daily_limit"
};

// From t to the next 00:00:00 UTC: more than zero, at most 24 hours.
std::chrono::nanoseconds durationUntilNextUTCMidnight(std::chrono::system_clock::time_point t);
// "YYYY-MM-DD" of t in UTC.
std::string utcDayText(std::chrono::system_clock::time_point t);

// What the counters hold now, for operations views.
struct QuotaUsage {
  std::string Day;  // "" before the first reservation
  std::int64_t Global = 0;
  std::size_t Users = 0;
  std::uint64_t RefusedGlobal = 0;  // refusals since start
  std::uint64_t RefusedUser = 0;
};

class Quotas {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A limit of zero or less is no limit.
  Quotas(std::int64_t globalDailyLimit, std::int64_t userDailyLimit);

  // Counts the request when it is admitted; an admitted unit is never given back.
  ReserveResult Reserve(std::string_view userID);

  // Counts an admitted request without a check: the request was admitted by the
  // shared counters, and this instance keeps its share for when they are away.
  void Count(std::string_view userID);

  // Admitted today (zero once the day has turned) and refusals since start.
  QuotaUsage UsageToday();
  // The user's requests admitted today by this process.
  std::int64_t UserToday(std::string_view userID);
  std::int64_t GlobalLimit() const { return globalDailyLimit; }
  std::int64_t UserLimit() const { return userDailyLimit; }

  // The clock; tests replace it before use to control the day.
  Clock clockNow;

 private:
  void resetDayIfNeededLocked(const std::string& today);

  std::mutex mu;
  std::int64_t globalCount = 0;
  std::unordered_map<std::string, std::int64_t> userCount;
  std::string lastResetUTCDay;
  std::uint64_t refusedGlobal = 0;
  std::uint64_t refusedUser = 0;
  const std::int64_t globalDailyLimit;
  const std::int64_t userDailyLimit;
};

}  // namespace tw::llm_gateway
