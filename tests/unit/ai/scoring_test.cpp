// The business rules, one table of cars with the rules each must get.
#include "ai/scoring.hpp"

#include <gtest/gtest.h>

namespace tw::ai {
namespace {

using namespace std::chrono;

// Fixed clock for the whole table: ages and model years are measured from this instant and kYear,
// so the expected numbers don't depend on the day the tests run.
const Clock::time_point kNow = *parseRFC3339("2025-06-15T12:00:00Z");
constexpr std::int64_t kYear = 2025;

// Takes fractional days and gives a UTC timestamp in whole seconds, in the form parseRFC3339
// accepts. A negative argument gives a date after kNow.
std::string ago(double days) {
  auto t = kNow - duration_cast<Clock::duration>(duration<double, std::ratio<86400>>(days));
  auto secs = duration_cast<seconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm utc{};
  gmtime_r(&tt, &utc);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

TEST(Scoring, DemandBoostsFromCounts) {
  // Each pair is the count on hand, then the target. The boost is 0.03 times the missing share:
  // {4, 10} gives 0.03 * 6/10 = 0.018, and {0, 5} gives the full 0.03. A zero target or a count
  // above target leaves no entry at all, rather than a zero one.
  auto cfg = buildScoringConfigFromDemand({{"a", {4, 10}}, {"zero", {0, 0}}, {"over", {12, 10}}, {"full", {0, 5}}});
  EXPECT_NEAR(cfg.DemandCategoryBoosts.at("a"), 0.018, 1e-15);
  EXPECT_FALSE(cfg.DemandCategoryBoosts.contains("zero"));
  EXPECT_FALSE(cfg.DemandCategoryBoosts.contains("over"));
  EXPECT_DOUBLE_EQ(cfg.DemandCategoryBoosts.at("full"), 0.03);
  // The raw counts keep all four keys, including the two that earn no boost.
  EXPECT_EQ(cfg.DemandCounts.size(), 4u);
}

TEST(Scoring, RulesPerCar) {
  auto cfg = buildScoringConfigFromDemand({{"minivan", {4, 10}}, {"cars", {3, 3}}});
  struct Case {
    std::string name;
    CarDetails car;
    // Expected rules in the order they must be reported, since the loop below compares by index.
    std::vector<BoostDetail> boosts;
  };
  auto car = [](std::string id) {
    CarDetails d;
    d.InventoryCarID = std::move(id);
    return d;
  };
  std::vector<Case> cases;
  {
    auto d = car("demand");
    d.DemandCategoryKey = "minivan";
    cases.push_back({"demand", d, {{"demand:minivan", 0.018}}});
    d.DemandCategoryKey = "cars";  // at target: no entry
    cases.push_back({"at target", d, {}});
    d.DemandCategoryKey = "";
    cases.push_back({"empty key", d, {}});
  }
  // Both bands include their upper bound, and 5000 belongs to the lower one, so exactly 15000
  // still earns 0.02 and a cent more drops to 0.01.
  for (auto [price, rules] : std::vector<std::pair<double, std::vector<BoostDetail>>>{
           {4999.99, {}},
           {5000, {{"price:5000-15000", 0.02}}},
           {15000, {{"price:5000-15000", 0.02}}},
           {15000.01, {{"price:15000-30000", 0.01}}},
           {30000, {{"price:15000-30000", 0.01}}},
           {30000.5, {}}}) {
    auto d = car("price");
    d.AskingPrice = price;
    cases.push_back({"price " + std::to_string(price), d, rules});
  }
  // Recency falls by 0.005 per year of age: nine years leave 0.05 - 0.045 = 0.005, and ten leave
  // nothing, so no entry. Next year's model is held at 0.05.
  for (auto [year, rules] : std::vector<std::pair<std::int64_t, std::vector<BoostDetail>>>{
           {kYear + 1, {{"recency", 0.05}}},
           {kYear, {{"recency", 0.05}}},
           {kYear - 9, {{"recency", 0.005}}},
           {kYear - 10, {}},
           {kYear - 30, {}}}) {
    auto d = car("year");
    d.Year = year;
    cases.push_back({"year " + std::to_string(year), d, rules});
  }
  // The penalty is 0.001 for each day past 60, so 75.4 days cost 0.0154. Only the label is rounded
  // to whole days; the value keeps the fraction, which is why 75.4 and 75.5 differ in both.
  for (auto [days, rules] : std::vector<std::pair<double, std::vector<BoostDetail>>>{
           {100, {{"aging:100d", -0.04}}},
           {75.4, {{"aging:75d", -0.0154}}},
           {75.5, {{"aging:76d", -0.0155}}},
           {60, {}},
           {-75.4, {{"aging:75d", -0.0154}}}}) {  // in the future: by distance too
    auto d = car("aging");
    d.AcquiredAt = ago(days);
    cases.push_back({"aged " + std::to_string(days), d, rules});
  }
  {
    // A date that can't be parsed, or is empty, skips the aging rule without failing the call.
    auto d = car("bad date");
    d.AcquiredAt = "last tuesday";
    cases.push_back({"unparsable date", d, {}});
    d.AcquiredAt = "";
    cases.push_back({"empty date", d, {}});
    auto w = car("wholesale");
    w.IsWholesale = true;
    w.Year = kYear;
    cases.push_back({"wholesale, current year", w, {{"recency", 0.05}, {"wholesale", -0.05}}});
    auto all = car("all");
    all.DemandCategoryKey = "minivan";
    all.AskingPrice = 12000;
    all.Year = kYear - 2;
    all.AcquiredAt = ago(70);
    all.IsWholesale = true;
    cases.push_back({"every rule in order", all,
                     {{"demand:minivan", 0.018}, {"price:5000-15000", 0.02}, {"recency", 0.04}, {"aging:70d", -0.01},
                      {"wholesale", -0.05}}});
  }

  for (const auto& c : cases) {
    // The details are found by the map key "id", which matches the result's id; the InventoryCarID
    // inside each car differs here and plays no part.
    auto out = applyDeterministicScoringAt({{"text", 0.5, "id"}}, {{"id", c.car}}, cfg, kNow, kYear);
    ASSERT_EQ(out.size(), 1u);
    const auto& got = out[0].Boosts;
    // Must stop the test on a mismatch, because the loop indexes both vectors by got.size().
    ASSERT_EQ(got.size(), c.boosts.size()) << c.name;
    double sum = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Rule, c.boosts[i].Rule) << c.name;
      EXPECT_NEAR(got[i].Value, c.boosts[i].Value, 1e-9) << c.name;
      sum += got[i].Value;
    }
    EXPECT_NEAR(out[0].DeterministicScore, sum, 1e-12) << c.name;
    // No boosts serialise to JSON null, not to an empty array.
    EXPECT_EQ(BoostsJSON(got).is_null(), got.empty()) << c.name;
  }
}

// The final score is 0.8 * retrieval + 0.2 * rule sum, clamped to 0..1, and results come back
// highest first.
TEST(Scoring, BlendClampAndOrder) {
  ScoringConfig cfg = buildScoringConfigFromDemand({});
  CarDetails neg;
  neg.InventoryCarID = "neg";
  neg.IsWholesale = true;
  neg.AcquiredAt = ago(200);  // -0.04 - 0.05 = -0.09
  CarDetails pos;
  pos.InventoryCarID = "pos";
  pos.Year = kYear;  // 0.05
  pos.AskingPrice = 10000;  // 0.02
  // "none" has no entry in the details map: it stays in the output with no boosts and only its
  // retrieval share, 0.8 * 0.5 = 0.4.
  auto out = applyDeterministicScoringAt({{"no details", 0.5, "none"}, {"neg", 0, "neg"}, {"pos", 1.0, "pos"}},
                                         {{"neg", neg}, {"pos", pos}}, cfg, kNow, kYear);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].InventoryCarID, "pos");
  EXPECT_NEAR(out[0].FinalScore, 0.8 + 0.2 * 0.07, 1e-12);
  EXPECT_EQ(out[1].InventoryCarID, "none");
  EXPECT_DOUBLE_EQ(out[1].FinalScore, 0.4);
  EXPECT_EQ(out[1].DeterministicScore, 0);
  EXPECT_TRUE(out[1].Boosts.empty());
  EXPECT_EQ(out[2].InventoryCarID, "neg");
  EXPECT_NEAR(out[2].DeterministicScore, -0.09, 1e-12);
  EXPECT_EQ(out[2].FinalScore, 0);  // clamped

  // retrieval 1.0 with rules worth 0.2 gives 0.84
  CarDetails rich;
  rich.InventoryCarID = "rich";
  rich.DemandCategoryKey = "k";
  ScoringConfig c2 = cfg;
  c2.DemandCategoryBoosts["k"] = 0.2;
  auto r = applyDeterministicScoringAt({{"t", 1.0, "rich"}}, {{"rich", rich}}, c2, kNow, kYear);
  EXPECT_NEAR(r[0].FinalScore, 0.84, 1e-12);
  // and never above 1
  c2.DemandCategoryBoosts["k"] = 5;
  // Unclamped this would be 0.8 + 0.2 * 5 = 1.8.
  EXPECT_EQ(applyDeterministicScoringAt({{"t", 1.0, "rich"}}, {{"rich", rich}}, c2, kNow, kYear)[0].FinalScore, 1);
}

TEST(Scoring, TimestampsAndDays) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The "T" and a zone are required, a fraction is optional but needs at least one digit after the
  // point, and the day must exist in that year.
  const Case cases[] = {
      {"2026-03-04T05:06:07Z", true},
      {"2026-03-04T05:06:07.25+00:00", true},
      {"2026-03-04T05:06:07.123456789-07:30", true},
      {"2024-02-29T00:00:00Z", true},
      {"2023-02-29T00:00:00Z", false},
      {"2026-03-04 05:06:07Z", false},
      {"2026-03-04T05:06:07", false},
      {"2026-13-04T05:06:07Z", false},
      {"2026-03-04T05:06:07.Z", false},
      {"2026-03-04", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339(c.text).has_value(), c.ok) << c.text;
  auto a = *parseRFC3339("2026-03-04T05:00:00+02:00");
  auto b = *parseRFC3339("2026-03-04T03:00:00Z");
  EXPECT_EQ(a, b);
  // 36 hours apart gives 1.5 in either argument order; this symmetry is why a future acquisition
  // date ages like a past one.
  EXPECT_DOUBLE_EQ(daysBetween(*parseRFC3339("2026-03-05T15:00:00Z"), b), 1.5);
  EXPECT_DOUBLE_EQ(daysBetween(b, *parseRFC3339("2026-03-05T15:00:00Z")), 1.5);
}

}  // namespace
}  // namespace tw::ai
