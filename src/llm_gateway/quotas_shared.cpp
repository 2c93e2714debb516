/*
 * Decides request quotas in Redis so that instances share one count, and falls back on the local
 * Quotas when Redis gives no usable answer. Reserve sends the day's two keys and the limits to a
 * script that checks and counts in one step. A request admitted there is also counted locally, so
 * a fallback starts from this process's own share rather than from zero.
 */
#include "llm_gateway/quotas_shared.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "core/log.hpp"

namespace tw::llm_gateway {
namespace {

using std::chrono::steady_clock;

// The day's keys outlive midnight a little, so an instance whose clock runs
// slightly behind still finds the day it is counting.
constexpr auto kKeyGrace = std::chrono::minutes(10);
constexpr auto kFallbackLogEvery = std::chrono::minutes(1);

// One line per minute at most, for the whole process.
std::atomic<std::int64_t> lastFallbackLog{std::numeric_limits<std::int64_t>::min()};

}  // namespace

// Redis runs a script atomically, so no other request can slip in between the checks and the
// increments. The answer is admitted (1 or 0), the limit hit (1 global, 2 user, 0 none) and both
// counts. Expiry is set by the first increment alone, so later requests do not prolong a key.
const char* const kQuotaScript = R"lua(
local g = tonumber(redis.call('GET', KEYS[1]) or '0')
local u = tonumber(redis.call('GET', KEYS[2]) or '0')
local gl = tonumber(ARGV[1])
local ul = tonumber(ARGV[2])
if gl > 0 and g >= gl then return {0, 1, g, u} end
if ul > 0 and u >= ul then return {0, 2, g, u} end
g = redis.call('INCR', KEYS[1])
u = redis.call('INCR', KEYS[2])
if g == 1 then redis.call('EXPIRE', KEYS[1], ARGV[3]) end
if u == 1 then redis.call('EXPIRE', KEYS[2], ARGV[3]) end
return {1, 0, g, u}
)lua";

// The tripled braces print the day inside literal braces. Redis Cluster hashes just that part, so
// this key and the user keys of a day share a slot, as a script with several keys needs.
std::string QuotaGlobalKey(std::string_view day) { return fmt::format("tarnwick:quota:{{{}}}:global", day); }

std::string QuotaUserKey(std::string_view day, std::string_view userID) {
  return fmt::format("tarnwick:quota:{{{}}}:user:{}", day, userID);
}

SharedQuotas::SharedQuotas(std::shared_ptr<Quotas> local, std::shared_ptr<net::RedisClient> redis)
    : local_(std::move(local)), redis_(std::move(redis)), script_(kQuotaScript) {}

Task<ReserveResult> SharedQuotas::Reserve(std::string userID) {
  const auto now = local_->clockNow();
  const std::string day = utcDayText(now);
  const auto retry = durationUntilNextUTCMidnight(now);
  // Rounded up to whole seconds, so a key never expires before the grace is over: 30 seconds
  // before midnight gives 630.
  const auto ttl = std::chrono::ceil<std::chrono::seconds>(retry + kKeyGrace).count();

  std::vector<std::string> keys{QuotaGlobalKey(day), QuotaUserKey(day, userID)};
  // A negative limit is sent as 0, which the script takes as none.
  std::vector<std::string> args{std::to_string(std::max<std::int64_t>(local_->GlobalLimit(), 0)),
                                std::to_string(std::max<std::int64_t>(local_->UserLimit(), 0)),
                                std::to_string(ttl)};
  auto reply = co_await redis_->Eval(script_, std::move(keys), std::move(args));

  std::optional<Error> failure;
  // A failed call, an error reply and an answer of another shape all lead to the fallback; past
  // this point the array has its four elements.
  if (!reply) failure = reply.error();
  else if (reply->kind == net::RedisReply::Kind::Error) failure = Error(reply->str);
  else if (reply->kind != net::RedisReply::Kind::Array || reply->elements.size() != 4) failure = Error("unexpected answer");
  if (failure) {
    noteFallback(*failure);
    ++locally_;
    // The local limits now decide, against what this process has admitted today.
    ReserveResult r = local_->Reserve(userID);
    if (!r.Allowed) ++(r.Reason == "global_daily_limit" ? refusedGlobal_ : refusedUser_);
    co_return r;
  }

  ++byRedis_;
  const auto& e = reply->elements;
  lastSharedGlobal_.store(e[2].integer, std::memory_order_relaxed);
  if (e[0].integer == 1) {
    local_->Count(userID);
    co_return ReserveResult{true, std::chrono::nanoseconds(0), ""};
  }
  // The script's second element is 1 or 2 on a refusal, so what is not global is the user's.
  const bool global = e[1].integer == 1;
  ++(global ? refusedGlobal_ : refusedUser_);
  co_return ReserveResult{false, retry, global ? "global_daily_limit" : "user_daily_limit"};
}

bool RedisFallbackLogDue() {
  const std::int64_t now = steady_clock::now().time_since_epoch().count();
  const std::int64_t every = std::chrono::duration_cast<steady_clock::duration>(kFallbackLogEvery).count();
  std::int64_t last = lastFallbackLog.load(std::memory_order_relaxed);
  do {
    // The starting minimum is tested first, since subtracting it from now would overflow. If
    // another thread stores its time first, the failed exchange reloads last and this test runs
    // again, so one of them logs and the other returns false.
    if (last != std::numeric_limits<std::int64_t>::min() && now - last < every) return false;
  } while (!lastFallbackLog.compare_exchange_weak(last, now, std::memory_order_relaxed));
  return true;
}

void SharedQuotas::noteFallback(const Error& why) {
  if (!RedisFallbackLogDue()) return;
  LogLine(fmt::format("redis: quota counters unavailable ({}); requests are counted in this process, "
                      "limits per instance, until Redis answers again",
                      why.text()));
}

SharedQuotaStats SharedQuotas::Stats() const {
  return {lastSharedGlobal_.load(std::memory_order_relaxed), byRedis_.load(std::memory_order_relaxed),
          locally_.load(std::memory_order_relaxed), refusedGlobal_.load(std::memory_order_relaxed),
          refusedUser_.load(std::memory_order_relaxed)};
}

}  // namespace tw::llm_gateway
