/*
 * Turns retrieval scores into final ones by summing rule boosts per car, blending the sum with the
 * retrieval score and sorting the result. Demand counts first become a config with per-category
 * boosts; the scoring pass then finds each input's details by car id and records every rule that
 * fires as a named boost, so the listed boosts add up to the rule score. The clock is read only in
 * the wrapper, which hands the instant and year to the pass that does the work.
 */
#include "ai/scoring.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fmt/format.h>

#include "ai/score_order.hpp"
#include "core/time.hpp"

namespace tw::ai {
namespace {

std::string priceRule(const PriceRangeBoost& b) { return fmt::format("price:{}-{}", b.Min, b.Max); }

}  // namespace

std::optional<Clock::time_point> parseRFC3339(std::string_view s) {
  auto t = ParseRFC3339(s);
  if (!t) return std::nullopt;
  return ToSystemClock(*t);
}

double daysBetween(Clock::time_point a, Clock::time_point b) {
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(a - b).count();
  constexpr std::int64_t kHour = 3600'000'000'000;
  // whole hours plus the fraction, as a duration's hours are computed
  double hours = static_cast<double>(ns / kHour) + static_cast<double>(ns % kHour) / 3.6e12;
  return std::fabs(hours) / 24;
}

ScoringConfig buildScoringConfigFromDemand(const std::map<std::string, CategoryCount>& counts) {
  ScoringConfig cfg;
  cfg.DemandCounts = counts;
  for (const auto& [key, c] : counts) {
    if (c.Current < c.Target)
      cfg.DemandCategoryBoosts[key] = static_cast<double>(c.Target - c.Current) /
                                      static_cast<double>(std::max<std::int64_t>(c.Target, 1)) * cfg.DemandGapBoost;
  }
  return cfg;
}

std::vector<ScoredCar> applyDeterministicScoringAt(const std::vector<ScoringInput>& inputs,
                                                   const std::unordered_map<std::string, CarDetails>& details,
                                                   const ScoringConfig& cfg, Clock::time_point now,
                                                   std::int64_t currentYear) {
  std::vector<ScoredCar> out;
  out.reserve(inputs.size());
  for (const auto& in : inputs) {
    ScoredCar sc{in.InventoryCarID, in.Car, in.Score, 0, 0, {}};
    if (auto it = details.find(in.InventoryCarID); it != details.end()) {
      const CarDetails& d = it->second;
      if (d.DemandCategoryKey && !d.DemandCategoryKey->empty()) {
        auto b = cfg.DemandCategoryBoosts.find(*d.DemandCategoryKey);
        if (b != cfg.DemandCategoryBoosts.end() && b->second != 0)
          sc.Boosts.push_back({"demand:" + *d.DemandCategoryKey, b->second});
      }
      if (d.AskingPrice) {
        // The first matching band wins and both ends are inclusive, so band order matters: 15000
        // lies in both default bands and gets 0.02 from the first.
        for (const auto& band : cfg.PriceRangeBoosts) {
          if (*d.AskingPrice >= band.Min && *d.AskingPrice <= band.Max) {
            sc.Boosts.push_back({priceRule(band), band.Boost});
            break;
          }
        }
      }
      if (d.Year) {
        // The boost fades to zero for cars ten or more years old; with the defaults a 2020 car in
        // 2025 gets 5 * 0.005 = 0.025.
        std::int64_t years = std::max<std::int64_t>(0, *d.Year + 10 - currentYear);
        double v = std::min(cfg.RecencyBoostPerYear * static_cast<double>(years), cfg.RecencyBoostMax);
        if (v > 0) sc.Boosts.push_back({"recency", v});
      }
      if (d.AcquiredAt && !d.AcquiredAt->empty()) {
        if (auto acquired = parseRFC3339(*d.AcquiredAt)) {
          double days = daysBetween(now, *acquired);
          if (days > cfg.AgingPenaltyThresholdDays) {
            // Only days past the threshold count: with the defaults 80 days cost 20 * 0.001 =
            // 0.02, and the cap of 0.04 is reached at 100 days.
            double penalty =
                std::min(cfg.AgingPenaltyPerDay * (days - cfg.AgingPenaltyThresholdDays), cfg.AgingPenaltyMax);
            sc.Boosts.push_back({fmt::format("aging:{}d", static_cast<std::int64_t>(std::round(days))), -penalty});
          }
        }
      }
      if (d.IsWholesale && cfg.WholesalePenalty != 0) sc.Boosts.push_back({"wholesale", cfg.WholesalePenalty});
      for (const auto& b : sc.Boosts) sc.DeterministicScore += b.Value;
    }
    // This also runs for a car without details, whose rule score stays 0: a retrieval score of 0.9
    // then ends at 0.8 * 0.9 = 0.72.
    sc.FinalScore = std::max(0.0, std::min(1.0, cfg.RetrievalWeight * in.Score +
                                                    (1 - cfg.RetrievalWeight) * sc.DeterministicScore));
    out.push_back(std::move(sc));
  }
  SortByScore(out, [](const ScoredCar& c) { return c.FinalScore; });
  return out;
}

std::vector<ScoredCar> applyDeterministicScoring(const std::vector<ScoringInput>& inputs,
                                                 const std::unordered_map<std::string, CarDetails>& details,
                                                 const ScoringConfig& cfg) {
  auto now = Clock::now();
  std::time_t t = Clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  return applyDeterministicScoringAt(inputs, details, cfg, now, local.tm_year + 1900);
}

Json BoostsJSON(const std::vector<BoostDetail>& boosts) {
  if (boosts.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& b : boosts) out.push_back({{"rule", b.Rule}, {"value", b.Value}});
  return out;
}

}  // namespace tw::ai
