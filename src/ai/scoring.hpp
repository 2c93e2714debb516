// Business rules on top of a retrieval score: demand gaps, price bands,
// recency, aging on the lot and wholesale stock, each reported as a named
// boost; the final score blends retrieval and rules and is clamped to [0, 1].
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json_writer.hpp"

namespace tw::ai {

struct CategoryCount {
  std::int64_t Current = 0;
  std::int64_t Target = 0;
};

struct PriceRangeBoost {
  double Min = 0, Max = 0, Boost = 0;
};

struct ScoringConfig {
  std::map<std::string, double> DemandCategoryBoosts;
  double DemandGapBoost = 0.03;
  std::map<std::string, CategoryCount> DemandCounts;
  std::vector<PriceRangeBoost> PriceRangeBoosts = {{5000, 15000, 0.02}, {15000, 30000, 0.01}};
  double RecencyBoostPerYear = 0.005;
  double RecencyBoostMax = 0.05;
  double AgingPenaltyThresholdDays = 60;
  double AgingPenaltyPerDay = 0.001;
  double AgingPenaltyMax = 0.04;
  double WholesalePenalty = -0.05;
  double RetrievalWeight = 0.8;
};

struct CarDetails {
  std::string InventoryCarID;
  std::optional<std::string> DemandCategoryKey;
  std::optional<double> AskingPrice;
  std::optional<std::int64_t> Year;
  std::optional<std::string> AcquiredAt;
  bool IsWholesale = false;
};

struct ScoringInput {
  std::string Car;
  double Score = 0;
  std::string InventoryCarID;
};

struct BoostDetail {
  std::string Rule;
  double Value = 0;
};

struct ScoredCar {
  std::string InventoryCarID;
  std::string Car;
  double RetrievalScore = 0;
  double DeterministicScore = 0;
  double FinalScore = 0;
  std::vector<BoostDetail> Boosts;  // empty: no rule applied (JSON null)
};

ScoringConfig buildScoringConfigFromDemand(const std::map<std::string, CategoryCount>& counts);

using Clock = std::chrono::system_clock;

// Absolute distance in days (hours with fractions, divided by 24).
double daysBetween(Clock::time_point a, Clock::time_point b);

// RFC 3339 with an optional fraction of seconds; nullopt when it does not parse.
std::optional<Clock::time_point> parseRFC3339(std::string_view s);

// One ScoredCar per input, in final-score order. "Now" and the current year
// (local calendar) are taken once per call.
std::vector<ScoredCar> applyDeterministicScoring(const std::vector<ScoringInput>& inputs,
                                                 const std::unordered_map<std::string, CarDetails>& details,
                                                 const ScoringConfig& cfg);
// The same with a fixed instant and year (tests).
std::vector<ScoredCar> applyDeterministicScoringAt(const std::vector<ScoringInput>& inputs,
                                                   const std::unordered_map<std::string, CarDetails>& details,
                                                   const ScoringConfig& cfg, Clock::time_point now,
                                                   std::int64_t currentYear);

// [{"rule":..,"value":..},...], or null for no boosts.
Json BoostsJSON(const std::vector<BoostDetail>& boosts);

}  // namespace tw::ai
