// The gateway's counters (refusals, usage by model) and the caller's usage of the
// day (GET /v1/ai/usage).
#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "core/metrics.hpp"
#include "http/reply.hpp"
#include "llm_gateway/gateway_parts.hpp"
#include "llm_gateway/openrouter_handler.hpp"

namespace tw::llm_gateway {
namespace {

// Unlike the model table below, these need no lock here; QuotaRefusals reads them one after the
// other, so a pair may straddle a refusal.
metrics::Counter gGlobalRefusals, gUserRefusals;

// A reason's position here is its counter's index in gRefusals, and UsageCountsNow walks the same
// order. An added reason sizes the counters by itself.
constexpr std::array<std::string_view, 5> kRefusalReasons{"model_not_allowed", "global_daily_token_limit",
                                                         "global_daily_cost_limit", "user_daily_token_limit",
                                                         "user_daily_cost_limit"};
metrics::ShardedCounters<kRefusalReasons.size()> gRefusals;
metrics::Counter gUnaccounted;
// Tokens and spend by model, once per answer. Model ids come from the provider:
// past this many the rest share one series.
constexpr std::size_t kMaxModels = 64;
// Guards gModels, which both the answer accounting and the stats read touch.
std::mutex gModelsMu;
std::map<std::string, ModelUsage> gModels;

}  // namespace

namespace parts {

void CountRefusal(std::string_view reason) {
  auto it = std::ranges::find(kRefusalReasons, reason);
  // The distance from the start picks the counter: "user_daily_token_limit" gives 3. A reason not
  // in the list, such as "body_too_large", is dropped without a count.
  if (it != kRefusalReasons.end()) gRefusals.Add(static_cast<std::size_t>(it - kRefusalReasons.begin()));
}

// Whatever is not "global_daily_limit" counts as a user refusal, so callers must pass just the two
// quota reasons.
void CountQuotaRefusal(std::string_view reason) {
  (reason == "global_daily_limit" ? gGlobalRefusals : gUserRefusals).Inc();
}

void CountUsage(const Usage& u) {
  std::lock_guard lk(gModelsMu);
  std::string model = u.Model;
  // With 64 models held, a 65th id becomes "other", which then takes an entry of its own, so the
  // map stops at 65. Ids already held keep their own series. The check and the insert need the
  // same lock, or two new ids could both pass.
  if (!gModels.contains(model) && gModels.size() >= kMaxModels) model = "other";
  ModelUsage& m = gModels[model];
  // A new entry starts with an empty name; setting it each time spares a separate insert path.
  m.Model = model;
  m.Prompt += static_cast<std::uint64_t>(u.PromptTokens);
  m.Completion += static_cast<std::uint64_t>(u.CompletionTokens);
  m.Cost += u.Cost;
}

void CountUnaccounted() { gUnaccounted.Inc(); }

}  // namespace parts

QuotaRefusalCounts QuotaRefusals() { return {gGlobalRefusals.Value(), gUserRefusals.Value()}; }

UsageCounts UsageCountsNow() {
  UsageCounts c;
  {
    // The lock covers just the copy of the models. The counters are read after it, so the result
    // is not a snapshot of one instant.
    std::lock_guard lk(gModelsMu);
    for (const auto& [_, m] : gModels) c.Models.push_back(m);
  }
  c.Unaccounted = gUnaccounted.Value();
  for (std::size_t i = 0; i < kRefusalReasons.size(); ++i) c.Refusals.emplace_back(kRefusalReasons[i], gRefusals.Sum(i));
  return c;
}

const http::Shape& UsageTodayShape() {
  using T = http::ShapeType;
  // Static because shape below takes its address: it must outlive the call and be declared first.
  static const http::Shape limits{
      "UsageLimits", "The caller's daily limits in force; null where none.",
      {{"requests", T::Integer, "requests per UTC day", true, true},
       {"tokens", T::Integer, "tokens (prompt and completion) per UTC day", true, true},
       {"cost", T::Number, "spend per UTC day, in the provider's currency", true, true}}};
  static const http::Shape shape{
      "UsageToday",
      "The caller's use of the UTC day. Tokens and spend are those the provider reported; a request may take "
      "its caller past a limit by its own usage, and the next one is then refused.",
      {{"day", T::String, "the UTC day, YYYY-MM-DD"},
       {"requests", T::Integer, "gateway requests admitted"},
       {"promptTokens", T::Integer},
       {"completionTokens", T::Integer},
       {"totalTokens", T::Integer},
       {"cost", T::Number, "in the provider's currency"},
       {"limits", T::Object, "", true, false, &limits}}};
  return shape;
}

// The values go in by position (user tokens, global tokens, user cost, global cost), so the order
// must stay that of UsageLimits.
UsageLimits UsageLimitsOf(const Config& cfg) {
  return {cfg.OpenRouterDailyUserTokens, cfg.OpenRouterDailyGlobalTokens, cfg.OpenRouterDailyUserCost,
          cfg.OpenRouterDailyGlobalCost};
}

// Proxy calls this as the relay ends, whether the answer was complete or cut off. The result tells
// it whether there is usage to hand to the shared ledger.
bool OpenRouterProxyHandler::account(const std::string& user, std::string_view path, int status,
                                     const std::optional<llm_gateway::Usage>& u) const {
  if (!u) {
    // A billed answer that reported nothing is counted as such.
    if (status >= 200 && status < 300 && parts::CompletionPath(path)) parts::CountUnaccounted();
    // False also keeps Proxy from reading the empty usage. A 404 or a "models" answer lands here
    // without being counted.
    return false;
  }
  parts::CountUsage(*u);
  // The shared ledger adds to this one too, once Redis has answered.
  if (!deps.SharedLedger) deps.Ledger->Add(user, *u);
  return true;
}

Task<Result<http::Reply>> OpenRouterProxyHandler::Usage(const http::Facts& facts, http::ClientGone) const {
  const std::string& user = facts.user.id;
  std::optional<UsageToday> today;
  // today stays empty without a shared ledger, or when that yields nothing; the block below then
  // fills it.
  if (deps.SharedLedger) {
    std::string u = user;
    today = co_await deps.SharedLedger->Today(std::move(u));
  }
  // These figures cover this process alone. The day comes from the ledger's clock, while the
  // request count follows the clock of Quotas.
  if (!today) {
    today.emplace();
    today->Day = utcDayText(deps.Ledger->clockNow());
    today->Requests = deps.Quotas->UserToday(user);
    today->User = deps.Ledger->User(user);
  }
  // Zero or less means no limit and shows as null: 1000 stays 1000, 0 becomes null.
  auto orNull = [](auto v) { return v > 0 ? OJson(v) : OJson(nullptr); };
  OJson limits = OJson::object();
  // Just the caller's own limits are shown; the global ones can refuse a request too but are not
  // reported.
  limits["requests"] = orNull(deps.Quotas->UserLimit());
  limits["tokens"] = orNull(limits_.UserTokens);
  limits["cost"] = orNull(limits_.UserCost);
  OJson out = OJson::object();
  out["day"] = today->Day;
  out["requests"] = today->Requests;
  out["promptTokens"] = today->User.Prompt;
  out["completionTokens"] = today->User.Completion;
  out["totalTokens"] = today->User.Total;
  out["cost"] = today->User.Cost;
  out["limits"] = std::move(limits);
  co_return http::JsonReply(200, out);
}

}  // namespace tw::llm_gateway
