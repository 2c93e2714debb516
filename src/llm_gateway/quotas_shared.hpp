// The gateway's daily quotas shared by every instance through Redis: one Lua
// script checks the global and the user counter of the UTC day and takes a unit
// from both only when both have room. When Redis does not answer in time the
// in-process counters decide (limits are then per instance) until it answers again.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "llm_gateway/quotas.hpp"
#include "net/redis_client.hpp"

namespace tw::llm_gateway {

// The check-and-take script. KEYS: the day's global and user counters; ARGV: the
// global limit, the user limit (0: none) and the counters' lifetime in seconds.
// Answers {admitted 1/0, refusal 0 none / 1 global / 2 user, global count, user count}.
extern const char* const kQuotaScript;

// Keys of the day (hash-tagged by day, so both land on one cluster slot).
std::string QuotaGlobalKey(std::string_view day);
std::string QuotaUserKey(std::string_view day, std::string_view userID);

// Whether a "Redis unavailable" line may be written now: one per minute at most,
// for the whole process (request and usage counters together).
bool RedisFallbackLogDue();

struct SharedQuotaStats {
  std::int64_t LastSharedGlobal = 0;  // the global count Redis last reported
  std::uint64_t DecidedByRedis = 0;
  std::uint64_t DecidedLocally = 0;   // Redis away or slow
  std::uint64_t RefusedGlobal = 0;
  std::uint64_t RefusedUser = 0;
};

class SharedQuotas {
 public:
  // local decides while Redis is away, and its clock (replaceable in tests) names
  // the day; both limits are local's.
  SharedQuotas(std::shared_ptr<Quotas> local, std::shared_ptr<net::RedisClient> redis);

  // Same answers as Quotas::Reserve. Runs on the calling coroutine's context.
  Task<ReserveResult> Reserve(std::string userID);

  SharedQuotaStats Stats() const;
  Quotas& Local() { return *local_; }
  const std::shared_ptr<net::RedisClient>& Redis() const { return redis_; }

 private:
  void noteFallback(const Error& why);

  std::shared_ptr<Quotas> local_;
  std::shared_ptr<net::RedisClient> redis_;
  net::RedisScript script_;
  std::atomic<std::int64_t> lastSharedGlobal_{0};
  std::atomic<std::uint64_t> byRedis_{0}, locally_{0}, refusedGlobal_{0}, refusedUser_{0};
};

}  // namespace tw::llm_gateway
