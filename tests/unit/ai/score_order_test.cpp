// The score order: the fast form gives exactly the sequence of the exchange
// procedure, ties included.
#include "ai/score_order.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tw::ai {
namespace {

TEST(ScoreOrder, SmallCasesByHand) {
  struct Case {
    std::vector<double> scores;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {{}, {}},
      {{1}, {0}},
      {{1, 2, 3}, {2, 1, 0}},
      {{0.5, 0.5, 0.9}, {2, 1, 0}},   // the first tie is carried past the second
      {{0.9, 0.5, 0.5}, {0, 1, 2}},   // already ordered: nothing moves
      {{0, 0, 0, 0}, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScoreOrderExchange(c.scores), c.order);
    EXPECT_EQ(ScoreOrder(c.scores), c.order);
  }
}

TEST(ScoreOrder, FastFormMatchesTheExchangeProcedureOnTieHeavyInputs) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 4000; ++round) {
    std::size_t n = rng() % 90;
    int distinct = 1 + static_cast<int>(rng() % 7);
    std::vector<double> s(n);
    for (auto& x : s) {
      x = static_cast<double>(static_cast<int>(rng() % distinct) - 2) / 4;
      if (x == 0 && rng() % 3 == 0) x = -0.0;  // -0 ties with 0
    }
    ASSERT_EQ(ScoreOrder(s), ScoreOrderExchange(s)) << "round " << round << " size " << n;
  }
}

TEST(ScoreOrder, LargeInputsWithFewAndManyDistinctScores) {
  std::mt19937 rng(7);
  for (int distinct : {2, 3, 40, 1000000}) {
    std::vector<double> s(3000);
    for (auto& x : s) x = static_cast<double>(rng() % distinct);
    EXPECT_EQ(ScoreOrder(s), ScoreOrderExchange(s)) << distinct;
  }
  // ascending input: the worst case of the procedure
  std::vector<double> up(2000);
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<double>(i / 3);
  EXPECT_EQ(ScoreOrder(up), ScoreOrderExchange(up));
}

TEST(ScoreOrder, NaNFallsBackToTheProcedure) {
  std::vector<double> s = {0.1, std::nan(""), 0.3, 0.3};
  EXPECT_EQ(ScoreOrder(s), ScoreOrderExchange(s));
}

TEST(ScoreOrder, SortByScoreMovesItems) {
  std::vector<std::pair<std::string, double>> items = {{"a", 0.5}, {"b", 0.5}, {"c", 0.9}};
  SortByScore(items, [](const auto& p) { return p.second; });
  EXPECT_EQ(items[0].first, "c");
  EXPECT_EQ(items[1].first, "b");
  EXPECT_EQ(items[2].first, "a");
}

}  // namespace
}  // namespace tw::ai
