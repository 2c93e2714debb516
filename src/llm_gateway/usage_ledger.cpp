/*
 * Counts tokens and cost per UTC day and tells when a daily limit is reached. UsageLedger keeps
 * the totals in memory under a mutex and starts afresh when the day's name changes. SharedUsage
 * keeps the same totals in Redis hashes through two Lua scripts: Add writes to the local ledger
 * and then to Redis, while Check reads Redis and turns to the ledger when that fails. Both apply
 * the limits through UsageLimitReason, so the reasons are the same either way.
 */
#include "llm_gateway/usage_ledger.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "core/log.hpp"
#include "llm_gateway/quotas_shared.hpp"

namespace tw::llm_gateway {
namespace {

// As for the request counters: the day's keys outlive midnight a little.
constexpr auto kKeyGrace = std::chrono::minutes(10);

// KEYS: the day's global and user usage, the user's request counter.
const char* const kReadScript = R"lua(
local g = redis.call('HMGET', KEYS[1], 'total', 'cost')
local u = redis.call('HMGET', KEYS[2], 'prompt', 'completion', 'total', 'cost')
local r = redis.call('GET', KEYS[3])
return {g[1] or '0', g[2] or '0', u[1] or '0', u[2] or '0', u[3] or '0', u[4] or '0', r or '0'}
)lua";

// KEYS: the day's global and user usage; ARGV: prompt, completion, total, cost,
// lifetime in seconds.
const char* const kAddScript = R"lua(
for i = 1, 2 do
  redis.call('HINCRBY', KEYS[i], 'prompt', ARGV[1])
  redis.call('HINCRBY', KEYS[i], 'completion', ARGV[2])
  redis.call('HINCRBY', KEYS[i], 'total', ARGV[3])
  redis.call('HINCRBYFLOAT', KEYS[i], 'cost', ARGV[4])
  redis.call('EXPIRE', KEYS[i], ARGV[5])
end
return 1
)lua";

std::int64_t intOf(const net::RedisReply& r) {
  if (r.kind == net::RedisReply::Kind::Integer) return r.integer;
  // Stays 0 when the text does not start with a number or the number does not fit.
  std::int64_t v = 0;
  std::from_chars(r.str.data(), r.str.data() + r.str.size(), v);
  return v;
}

double numberOf(const net::RedisReply& r) {
  if (r.kind == net::RedisReply::Kind::Integer) return static_cast<double>(r.integer);
  // Costs travel as text because Redis cuts Lua numbers in a script's answer down to integers.
  return std::strtod(r.str.c_str(), nullptr);
}

void noteFallback(const Error& why) {
  if (!RedisFallbackLogDue()) return;
  LogLine(fmt::format("redis: usage counters unavailable ({}); tokens and spend are counted in this process, "
                      "limits per instance, until Redis answers again",
                      why.text()));
}

// Folds three kinds of failure into one Error: no reply, an error reply, and a reply of the wrong
// shape. With elements 0 the shape is not tested, so a caller that indexes the reply must pass the
// exact count.
std::optional<Error> failureOf(const Result<net::RedisReply>& reply, std::size_t elements) {
  if (!reply) return reply.error();
  if (reply->kind == net::RedisReply::Kind::Error) return Error(reply->str);
  if (elements && (reply->kind != net::RedisReply::Kind::Array || reply->elements.size() != elements))
    return Error("unexpected answer");
  return std::nullopt;
}

}  // namespace

std::string UsageLimitReason(const UsageLimits& l, const UsageTotals& g, const UsageTotals& u) {
  // A limit of 1000 lets a total of 999 through and refuses at 1000.
  if (l.GlobalTokens > 0 && g.Total >= l.GlobalTokens) return "global_daily_token_limit";
  if (l.GlobalCost > 0 && g.Cost >= l.GlobalCost) return "global_daily_cost_limit";
  if (l.UserTokens > 0 && u.Total >= l.UserTokens) return "user_daily_token_limit";
  if (l.UserCost > 0 && u.Cost >= l.UserCost) return "user_daily_cost_limit";
  return "";
}

UsageLedger::UsageLedger(UsageLimits limits)
    : clockNow([] { return std::chrono::system_clock::now(); }), limits_(limits) {}

// Call with mu_ held. No timer is involved: the first use of the ledger on a new day clears the
// old totals, and as day_ starts empty, the very first call sets it.
void UsageLedger::resetDayIfNeededLocked(const std::string& today) {
  if (today == day_) return;
  day_ = today;
  global_ = {};
  users_.clear();
}

void UsageLedger::Add(std::string_view userID, const Usage& u) {
  const std::string today = utcDayText(clockNow());
  std::lock_guard lk(mu_);
  resetDayIfNeededLocked(today);
  // operator[] creates the user's entry on first use; it and the global totals receive the same
  // amounts.
  for (UsageTotals* t : {&global_, &users_[std::string(userID)]}) {
    t->Prompt += u.PromptTokens;
    t->Completion += u.CompletionTokens;
    t->Total += u.TotalTokens;
    t->Cost += u.Cost;
  }
}

UsageTotals UsageLedger::User(std::string_view userID) {
  const std::string today = utcDayText(clockNow());
  std::lock_guard lk(mu_);
  resetDayIfNeededLocked(today);
  // find() rather than operator[], so that asking about a user does not add an entry.
  auto it = users_.find(std::string(userID));
  return it == users_.end() ? UsageTotals{} : it->second;
}

UsageTotals UsageLedger::Global() {
  const std::string today = utcDayText(clockNow());
  std::lock_guard lk(mu_);
  resetDayIfNeededLocked(today);
  return global_;
}

std::string UsageLedger::Check(std::string_view userID) {
  // Global() and User() each lock mu_ themselves, so it must not be held here: std::mutex is not
  // recursive.
  return UsageLimitReason(limits_, Global(), User(userID));
}

// The tripled braces print the day inside literal ones, D as {D}. Redis Cluster hashes only that
// part, which lets one script use several keys of the day.
std::string UsageGlobalKey(std::string_view day) { return fmt::format("tarnwick:usage:{{{}}}:global", day); }

std::string UsageUserKey(std::string_view day, std::string_view userID) {
  return fmt::format("tarnwick:usage:{{{}}}:user:{}", day, userID);
}

SharedUsage::SharedUsage(std::shared_ptr<UsageLedger> local, std::shared_ptr<net::RedisClient> redis)
    : local_(std::move(local)), redis_(std::move(redis)), read_(kReadScript), add_(kAddScript) {}

// userID is a reference held across the co_await, so the caller's string must outlive the task;
// Check and Today await it at once with their own copy.
Task<std::optional<std::pair<UsageTotals, UsageToday>>> SharedUsage::read(const std::string& userID) {
  // One clock reading names all three keys and the Day returned, so a call around midnight does
  // not mix two days.
  const std::string day = utcDayText(local_->clockNow());
  std::vector<std::string> keys{UsageGlobalKey(day), UsageUserKey(day, userID), QuotaUserKey(day, userID)};
  std::vector<std::string> args;
  auto reply = co_await redis_->Eval(read_, std::move(keys), std::move(args));
  if (auto f = failureOf(reply, 7)) {
    noteFallback(*f);
    co_return std::nullopt;
  }
  // The indexes follow the order of the table kReadScript returns. It holds only total and cost
  // for the global usage, so g.Prompt and g.Completion stay 0.
  const auto& e = reply->elements;
  UsageTotals g;
  g.Total = intOf(e[0]);
  g.Cost = numberOf(e[1]);
  UsageToday t;
  t.Day = day;
  t.User.Prompt = intOf(e[2]);
  t.User.Completion = intOf(e[3]);
  t.User.Total = intOf(e[4]);
  t.User.Cost = numberOf(e[5]);
  t.Requests = intOf(e[6]);
  co_return std::make_pair(g, std::move(t));
}

Task<std::string> SharedUsage::Check(std::string userID) {
  auto got = co_await read(userID);
  // The fallback compares this process's totals alone with the same limits.
  if (!got) co_return local_->Check(userID);
  co_return UsageLimitReason(local_->Limits(), got->first, got->second.User);
}

Task<void> SharedUsage::Add(std::string userID, Usage u) {
  // Done first and whatever Redis answers, so the ledger already holds this instance's share when
  // Check has to fall back on it.
  local_->Add(userID, u);
  const auto now = local_->clockNow();
  const std::string day = utcDayText(now);
  // Uses the same now as the day's name. At 23:59:30 this gives 30 + 600 = 630 seconds; ceil
  // rounds a fraction up, as EXPIRE takes whole seconds.
  const auto ttl = std::chrono::ceil<std::chrono::seconds>(durationUntilNextUTCMidnight(now) + kKeyGrace).count();
  std::vector<std::string> keys{UsageGlobalKey(day), UsageUserKey(day, userID)};
  // The order matches ARGV in kAddScript. Twelve decimals keep small costs: 0.0000004 would become
  // 0.000000 with std::to_string.
  std::vector<std::string> args{std::to_string(u.PromptTokens), std::to_string(u.CompletionTokens),
                                std::to_string(u.TotalTokens), fmt::format("{:.12f}", u.Cost), std::to_string(ttl)};
  auto reply = co_await redis_->Eval(add_, std::move(keys), std::move(args));
  // After a failure the use stays counted in the local ledger only; it is not sent again from
  // here.
  if (auto f = failureOf(reply, 0)) noteFallback(*f);
}

Task<std::optional<UsageToday>> SharedUsage::Today(std::string userID) {
  auto got = co_await read(userID);
  // Unlike Check, this does not fall back: the caller gets nullopt instead of one instance's
  // partial counts.
  if (!got) co_return std::nullopt;
  co_return std::move(got->second);
}

}  // namespace tw::llm_gateway
