#include "ai/scoring.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fmt/format.h>

#include "ai/score_order.hpp"

namespace tw::ai {
namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::string priceRule(const priceRangeBoost& b) { return fmt::format("price:{}-{}", b.Min, b.Max); }

}  // namespace

std::optional<Clock::time_point> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap(y)) || h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
    std::int64_t scale = 100000000;
    for (std::size_t k = start; k < i && k < start + 9; ++k, scale /= 10) nanos += (s[k] - '0') * scale;
  }
  std::int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                      mi * 60 + se - offset;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                                        std::chrono::nanoseconds(nanos)));
}

double daysBetween(Clock::time_point a, Clock::time_point b) {
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(a - b).count();
  constexpr std::int64_t kHour = 3600'000'000'000;
  // whole hours plus the fraction, as a duration's hours are computed
  double hours = static_cast<double>(ns / kHour) + static_cast<double>(ns % kHour) / 3.6e12;
  return std::fabs(hours) / 24;
}

scoringConfig buildScoringConfigFromDemand(const std::map<std::string, categoryCount>& counts) {
  scoringConfig cfg;
  cfg.DemandCounts = counts;
  for (const auto& [key, c] : counts) {
    if (c.Current < c.Target)
      cfg.DemandCategoryBoosts[key] = static_cast<double>(c.Target - c.Current) /
                                      static_cast<double>(std::max<std::int64_t>(c.Target, 1)) * cfg.DemandGapBoost;
  }
  return cfg;
}

std::vector<scoredCar> applyDeterministicScoringAt(const std::vector<scoringInput>& inputs,
                                                   const std::unordered_map<std::string, carDetails>& details,
                                                   const scoringConfig& cfg, Clock::time_point now,
                                                   std::int64_t currentYear) {
  std::vector<scoredCar> out;
  out.reserve(inputs.size());
  for (const auto& in : inputs) {
    scoredCar sc{in.InventoryCarID, in.Car, in.Score, 0, 0, {}};
    if (auto it = details.find(in.InventoryCarID); it != details.end()) {
      const carDetails& d = it->second;
      if (d.DemandCategoryKey && !d.DemandCategoryKey->empty()) {
        auto b = cfg.DemandCategoryBoosts.find(*d.DemandCategoryKey);
        if (b != cfg.DemandCategoryBoosts.end() && b->second != 0)
          sc.Boosts.push_back({"demand:" + *d.DemandCategoryKey, b->second});
      }
      if (d.AskingPrice) {
        for (const auto& band : cfg.PriceRangeBoosts) {
          if (*d.AskingPrice >= band.Min && *d.AskingPrice <= band.Max) {
            sc.Boosts.push_back({priceRule(band), band.Boost});
            break;
          }
        }
      }
      if (d.Year) {
        std::int64_t years = std::max<std::int64_t>(0, *d.Year + 10 - currentYear);
        double v = std::min(cfg.RecencyBoostPerYear * static_cast<double>(years), cfg.RecencyBoostMax);
        if (v > 0) sc.Boosts.push_back({"recency", v});
      }
      if (d.AcquiredAt && !d.AcquiredAt->empty()) {
        if (auto acquired = parseRFC3339(*d.AcquiredAt)) {
          double days = daysBetween(now, *acquired);
          if (days > cfg.AgingPenaltyThresholdDays) {
            double penalty =
                std::min(cfg.AgingPenaltyPerDay * (days - cfg.AgingPenaltyThresholdDays), cfg.AgingPenaltyMax);
            sc.Boosts.push_back({fmt::format("aging:{}d", static_cast<std::int64_t>(std::round(days))), -penalty});
          }
        }
      }
      if (d.IsWholesale && cfg.WholesalePenalty != 0) sc.Boosts.push_back({"wholesale", cfg.WholesalePenalty});
      for (const auto& b : sc.Boosts) sc.DeterministicScore += b.Value;
    }
    sc.FinalScore = std::max(0.0, std::min(1.0, cfg.RetrievalWeight * in.Score +
                                                    (1 - cfg.RetrievalWeight) * sc.DeterministicScore));
    out.push_back(std::move(sc));
  }
  SortByScore(out, [](const scoredCar& c) { return c.FinalScore; });
  return out;
}

std::vector<scoredCar> applyDeterministicScoring(const std::vector<scoringInput>& inputs,
                                                 const std::unordered_map<std::string, carDetails>& details,
                                                 const scoringConfig& cfg) {
  auto now = Clock::now();
  std::time_t t = Clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  return applyDeterministicScoringAt(inputs, details, cfg, now, local.tm_year + 1900);
}

Json BoostsJSON(const std::vector<boostDetail>& boosts) {
  if (boosts.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& b : boosts) out.push_back({{"rule", b.Rule}, {"value", b.Value}});
  return out;
}

}  // namespace tw::ai
