/*
 * Counts requests per UTC day behind one mutex. Reserve checks the limits and counts, while Count
 * only counts; both first clear the counters if the day has changed. The read methods never reset:
 * they compare the day themselves and report zero for a stale one. Refusal totals survive the
 * change of day.
 */
#include "llm_gateway/quotas.hpp"

#include <fmt/format.h>

namespace tw::llm_gateway {

using std::chrono::system_clock;

std::chrono::nanoseconds durationUntilNextUTCMidnight(system_clock::time_point t) {
  auto dayStart = std::chrono::floor<std::chrono::days>(t);
  // At 23:59:30 this gives 30 seconds; at midnight exactly, dayStart equals t and the result is a
  // full 24 hours.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(dayStart + std::chrono::days(1) - t);
}

std::string utcDayText(system_clock::time_point t) {
  std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

Quotas::Quotas(std::int64_t globalLimit, std::int64_t userLimit)
    : clockNow([] { return system_clock::now(); }), globalDailyLimit(globalLimit), userDailyLimit(userLimit) {}

// The caller must hold mu. Any difference in the day text resets, even a clock set back.
void Quotas::resetDayIfNeededLocked(const std::string& today) {
  if (today == lastResetUTCDay) return;
  globalCount = 0;
  userCount.clear();
  lastResetUTCDay = today;
}

ReserveResult Quotas::Reserve(std::string_view userID) {
  // One reading serves both the day and the retry time, so they cannot fall on different sides of
  // midnight.
  const auto now = clockNow();
  const std::string today = utcDayText(now);
  std::lock_guard lk(mu);
  resetDayIfNeededLocked(today);
  const auto retry = durationUntilNextUTCMidnight(now);
  // The global limit is tested first, so it names the reason when both are used up. Neither
  // refusal moves a daily count: with a user limit of 2, the third request leaves the user at 2.
  if (globalDailyLimit > 0 && globalCount >= globalDailyLimit) {
    ++refusedGlobal;
    return {false, retry, "global_daily_limit"};
  }
  auto it = userCount.find(std::string(userID));
  std::int64_t mine = it == userCount.end() ? 0 : it->second;
  if (userDailyLimit > 0 && mine >= userDailyLimit) {
    ++refusedUser;
    return {false, retry, "user_daily_limit"};
  }
  ++globalCount;
  if (it == userCount.end()) userCount.emplace(std::string(userID), 1);
  else ++it->second;
  return {true, std::chrono::nanoseconds(0), ""};
}

void Quotas::Count(std::string_view userID) {
  const std::string today = utcDayText(clockNow());
  std::lock_guard lk(mu);
  resetDayIfNeededLocked(today);
  ++globalCount;
  ++userCount[std::string(userID)];
}

QuotaUsage Quotas::UsageToday() {
  const std::string today = utcDayText(clockNow());
  std::lock_guard lk(mu);
  if (today != lastResetUTCDay) return {today, 0, 0, refusedGlobal, refusedUser};
  return {lastResetUTCDay, globalCount, userCount.size(), refusedGlobal, refusedUser};
}

std::int64_t Quotas::UserToday(std::string_view userID) {
  const std::string today = utcDayText(clockNow());
  std::lock_guard lk(mu);
  if (today != lastResetUTCDay) return 0;
  auto it = userCount.find(std::string(userID));
  return it == userCount.end() ? 0 : it->second;
}

}  // namespace tw::llm_gateway
