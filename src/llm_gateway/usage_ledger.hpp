// Tokens and spend of the UTC day, per user and in total, with the daily token and
// spend limits. In process by default; with REDIS_URL shared by every instance
// (beside the request counters), the in-process ledger deciding while Redis is away.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/asio.hpp"
#include "llm_gateway/quotas.hpp"
#include "llm_gateway/usage.hpp"
#include "net/redis_client.hpp"

namespace tw::llm_gateway {

// Each zero or less: no limit.
struct UsageLimits {
  std::int64_t UserTokens = 0;
  std::int64_t GlobalTokens = 0;
  double UserCost = 0;
  double GlobalCost = 0;
  bool Any() const { return UserTokens > 0 || GlobalTokens > 0 || UserCost > 0 || GlobalCost > 0; }
};

struct UsageTotals {
  std::int64_t Prompt = 0;
  std::int64_t Completion = 0;
  std::int64_t Total = 0;
  double Cost = 0;
};

// The refusal reason once a use has reached a limit (used >= limit), "" below every
// limit. The global limits are tested first, tokens before spend.
std::string UsageLimitReason(const UsageLimits& l, const UsageTotals& global, const UsageTotals& user);

class UsageLedger {
 public:
  explicit UsageLedger(UsageLimits limits);

  void Add(std::string_view userID, const Usage& u);
  UsageTotals User(std::string_view userID);
  UsageTotals Global();
  // "" or the reason, from this process's counts.
  std::string Check(std::string_view userID);
  const UsageLimits& Limits() const { return limits_; }

  // Names the day; tests replace it before use.
  Quotas::Clock clockNow;

 private:
  void resetDayIfNeededLocked(const std::string& today);

  const UsageLimits limits_;
  std::mutex mu_;
  std::string day_;
  UsageTotals global_;
  std::unordered_map<std::string, UsageTotals> users_;
};

// Keys of the day, hash-tagged like the request counters.
std::string UsageGlobalKey(std::string_view day);
std::string UsageUserKey(std::string_view day, std::string_view userID);

// The caller's day as the usage route shows it.
struct UsageToday {
  std::string Day;
  std::int64_t Requests = 0;
  UsageTotals User;
};

class SharedUsage {
 public:
  // local keeps this instance's share and decides while Redis is away.
  SharedUsage(std::shared_ptr<UsageLedger> local, std::shared_ptr<net::RedisClient> redis);

  Task<std::string> Check(std::string userID);
  Task<void> Add(std::string userID, Usage u);
  // Shared counts of the day (requests from the request counters); nullopt when
  // Redis does not answer.
  Task<std::optional<UsageToday>> Today(std::string userID);

 private:
  // Global and user totals plus the user's requests, or nullopt (logged).
  Task<std::optional<std::pair<UsageTotals, UsageToday>>> read(const std::string& userID);

  std::shared_ptr<UsageLedger> local_;
  std::shared_ptr<net::RedisClient> redis_;
  net::RedisScript read_, add_;
};

}  // namespace tw::llm_gateway
