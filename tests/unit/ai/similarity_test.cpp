// Car texts, tokens, BM25, sparse features, cosines, fusion and the local
// rankings, with the index form checked against the plain definitions.
#include "ai/similarity.hpp"

#include <gtest/gtest.h>

#include <random>

#include "ai/score_order.hpp"
#include "ai/similarity_oracle.hpp"

namespace tw::ai {
namespace {

using Strings = std::vector<std::string>;
using oracle::bm25Score;
using oracle::cosineSparse;
using oracle::lexicalRank;
using oracle::reciprocalRankFusion;

TEST(Text, NormalizeAndTokenize) {
  struct Case {
    std::string in, normalized;
    Strings tokens;
  };
  const Case cases[] = {
      {"  Ford   F-150  ", "ford f-150", {"ford", "f", "150"}},
      {"F-150 XLT", "f-150 xlt", {"f", "150", "xlt"}},
      {"\tHonda\n\r\fCR-V\v", "honda cr-v", {"honda", "cr", "v"}},
      {"Citroën C4", "citroën c4", {"citro", "n", "c4"}},
      {"ÉCLAT", "éclat", {"clat"}},
      {"", "", {}},
      {"---", "---", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeText(c.in), c.normalized) << c.in;
    EXPECT_EQ(tokenize(c.in), c.tokens) << c.in;
  }
}

TEST(Text, CarTextAndFullTextFields) {
  std::optional<std::string> none;
  EXPECT_EQ(buildCarText(2018, "Honda", "Odyssey", "EX-L", "Minivan"), "2018 Honda Odyssey EX-L Minivan");
  EXPECT_EQ(buildCarText(std::nullopt, none, none, none, none), "");
  EXPECT_EQ(buildCarText(std::nullopt, "", "Civic", none, ""), "Civic");
  // parts are not trimmed one by one, only the whole
  EXPECT_EQ(buildCarText(2020, " Kia ", "Soul", none, none), "2020  Kia  Soul");
  EXPECT_EQ(buildCarText(std::nullopt, " Kia", none, none, "Van "), "Kia Van");

  auto f = buildCarFtsFields(2019, " Ford ", "F-150", none, "  ");
  EXPECT_EQ(f.PYear, "2019");
  EXPECT_EQ(f.PMake, "Ford");
  EXPECT_EQ(f.PModel, "F-150");
  EXPECT_EQ(f.PTrim, "");
  EXPECT_EQ(f.PBodyStyle, "");
  EXPECT_EQ(buildCarFtsFields(std::nullopt, none, none, none, none).PYear, "");
}

TEST(Text, CategoryQuery) {
  struct Case {
    std::string name;
    Strings keywords;
    int limit;
    std::string query;
  };
  const Case cases[] = {
      {"Hybrid", {"prius", "insight", "volt", "hybrid"}, 5, "Hybrid prius insight volt hybrid"},
      {"Hybrid", {}, 5, "Hybrid"},
      {"Cargo Vans", {"cargo", "van", "transit", "promaster", "sprinter", "extra"}, 0, "Cargo Vans cargo van transit promaster sprinter"},
      {"Cargo Vans", {"cargo", "van", "transit"}, 2, "Cargo Vans cargo van"},
      {"Cargo Vans", {"cargo"}, -1, "Cargo Vans cargo"},
      {" Padded ", {}, 5, " Padded "},  // no keywords: the name unchanged
      {" Padded ", {"x"}, 5, "Padded  x"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildCategoryQuery(c.name, c.keywords, c.limit), c.query) << c.name;
}

// The oracles' own worked examples: what the index's scores are checked against
// is itself checked here, by hand-computed values.
TEST(SimilarityOracle, BM25) {
  // the worked example: 2.5 x 1 / (1 + 1.5 x (0.25 + 0.75 x 3 / 3)) = 1
  EXPECT_EQ(bm25Score({"odyssey"}, {"2018", "honda", "odyssey"}, 3, 1.5, 0.75), 1.0);
  EXPECT_EQ(bm25Score({}, {"a"}, 1, 1.5, 0.75), 0);
  EXPECT_EQ(bm25Score({"a"}, {}, 1, 1.5, 0.75), 0);
  // a repeated query token counts each time; avgdl below 1 counts as 1
  EXPECT_DOUBLE_EQ(bm25Score({"a", "a"}, {"a"}, 0.2, 1.5, 0.75), 2 * 2.5 / (1 + 1.5));

  Ranking r = lexicalRank("odyssey", {"2018 Honda Odyssey", "2015 Toyota Camry"});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Car, "2018 Honda Odyssey");
  EXPECT_EQ(r[0].Score, 1.0);
  EXPECT_EQ(r[1].Car, "2015 Toyota Camry");
  EXPECT_EQ(r[1].Score, 0.0);
}

TEST(Scorers, Cosines) {
  EXPECT_EQ(cosineDense({}, {1}), 0);
  EXPECT_EQ(cosineDense({0, 0}, {1, 1}), 0);
  EXPECT_DOUBLE_EQ(cosineDense({1, 0}, {1, 0}), 1);
  EXPECT_DOUBLE_EQ(cosineDense({1, 0, 5}, {0, 1}), 0);  // over the shorter length only
  EXPECT_NEAR(cosineDense({1, 1}, {1, 0}), std::sqrt(0.5), 1e-12);
}

TEST(SimilarityOracle, SparseCosine) {
  EXPECT_EQ(cosineSparse({}, {{"a", 1}}), 0);
  EXPECT_DOUBLE_EQ(cosineSparse({{"a", 1}, {"b", 1}}, {{"a", 2}}), 2 / (std::sqrt(2.0) * 2));
  EXPECT_EQ(cosineSparse({{"a", 1}}, {{"b", 1}}), 0);
}

TEST(Scorers, SparseFeatures) {
  SparseVector f = localSparseFeatures("Ram");
  EXPECT_DOUBLE_EQ(f.at("tok:ram"), 1.0);
  // "  ram  ": 5 trigrams
  for (const char* t : {"tri:  r", "tri: ra", "tri:ram", "tri:am ", "tri:m  "}) EXPECT_DOUBLE_EQ(f.at(t), 0.2) << t;
  EXPECT_EQ(f.size(), 6u);

  // "caravan" holds "van" but not "minivan": intents are substrings of the text
  SparseVector c = localSparseFeatures("Dodge Grand Caravan");
  EXPECT_DOUBLE_EQ(c.at("intent:van"), 2.0);
  EXPECT_FALSE(c.contains("intent:minivan"));
  EXPECT_DOUBLE_EQ(c.at("tok:transit"), 0.8);
  EXPECT_DOUBLE_EQ(c.at("tok:caravan"), 1.0);

  // aliases add to the token of the same name; a two-word intent matches across a collapsed blank
  SparseVector w = localSparseFeatures("ram  WORK   truck");
  EXPECT_DOUBLE_EQ(w.at("intent:truck"), 2.0);
  EXPECT_DOUBLE_EQ(w.at("intent:work truck"), 2.0);
  EXPECT_DOUBLE_EQ(w.at("tok:ram"), 1.0 + 0.8 + 0.8);
  EXPECT_DOUBLE_EQ(w.at("tok:truck"), 1.0);
}

TEST(SimilarityOracle, ReciprocalRankFusion) {
  Ranking a = {{"A", 0.9}, {"B", 0.1}};
  Ranking b = {{"A", 5}, {"C", 1}, {"B", 0}};
  Ranking f = reciprocalRankFusion({a, b});
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].Car, "A");
  EXPECT_DOUBLE_EQ(f[0].Score, 2.0 / 61);
  EXPECT_EQ(f[1].Car, "B");
  EXPECT_DOUBLE_EQ(f[1].Score, 1.0 / 62 + 1.0 / 63);
  EXPECT_EQ(f[2].Car, "C");
  EXPECT_DOUBLE_EQ(f[2].Score, 1.0 / 62);
  // a text twice in one ranking collapses into one entry with both shares
  Ranking twice = reciprocalRankFusion({{{"X", 1}, {"X", 1}}});
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_DOUBLE_EQ(twice[0].Score, 1.0 / 61 + 1.0 / 62);
}

// Inventory-like texts with many duplicates and many equal scores.
Strings sampleTexts(std::size_t n, unsigned seed) {
  const char* makes[] = {"Honda", "Toyota", "Ford", "Chevrolet", "Dodge", "BMW"};
  const char* models[] = {"Odyssey", "Camry", "F-150", "Silverado", "Grand Caravan", "X5", "Civic", "Sienna"};
  const char* trims[] = {"EX", "LE", "XLT", "LT", "SXT", ""};
  const char* bodies[] = {"Minivan", "Sedan", "Pickup", "SUV", ""};
  std::mt19937 rng(seed);
  Strings out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(buildCarText(2012 + static_cast<int>(rng() % 4), std::string(makes[rng() % 6]),
                               std::string(models[rng() % 8]), std::string(trims[rng() % 6]),
                               std::string(bodies[rng() % 5])));
  return out;
}

TEST(TextIndexTest, RankingsMatchThePlainDefinitions) {
  Strings texts = sampleTexts(400, 3);
  TextIndex ix(texts);
  double total = 0;
  for (const auto& t : texts) total += static_cast<double>(tokenize(t).size());
  double avgdl = total / static_cast<double>(texts.size());
  for (const char* query : {"honda odyssey minivan", "work truck", "camry sedan", "family van", "", "zzz"}) {
    // BM25: same arithmetic, so the same bits and the same order
    std::vector<double> bm;
    for (const auto& t : texts) bm.push_back(bm25Score(tokenize(query), tokenize(t), avgdl, 1.5, 0.75));
    auto order = ScoreOrderExchange(bm);
    TextIndex::Ranked lex = ix.Lexical(query);
    ASSERT_EQ(lex.size(), texts.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      EXPECT_EQ(lex[k].doc, order[k]) << query << " at " << k;
      EXPECT_EQ(lex[k].score, bm[order[k]]);
    }
    // sparse cosine: the sums may run in another order, so compare values
    SparseVector q = localSparseFeatures(query);
    TextIndex::Ranked sp = ix.Sparse(query);
    ASSERT_EQ(sp.size(), texts.size());
    for (const auto& e : sp) EXPECT_NEAR(e.score, cosineSparse(q, localSparseFeatures(texts[e.doc])), 1e-12);
    for (std::size_t k = 1; k < sp.size(); ++k) EXPECT_GE(sp[k - 1].score, sp[k].score);
    // the index's fusion (by text id) equals fusion by text
    Ranking plain = reciprocalRankFusion({ix.ToRanking(sp), ix.ToRanking(lex)});
    Ranking viaIndex = ix.ToRanking(ix.Hybrid(query));
    ASSERT_EQ(plain.size(), viaIndex.size());
    for (std::size_t k = 0; k < plain.size(); ++k) {
      EXPECT_EQ(plain[k].Car, viaIndex[k].Car);
      EXPECT_EQ(plain[k].Score, viaIndex[k].Score);
    }
  }
}

TEST(TextIndexTest, DuplicatesStaySeparateUntilFused) {
  Strings texts = {"2018 Honda Odyssey", "2015 Toyota Camry", "2018 Honda Odyssey"};
  TextIndex ix(texts);
  EXPECT_EQ(ix.Lexical("odyssey").size(), 3u);
  EXPECT_EQ(ix.FirstWithText(2), 0u);
  auto fused = ix.Hybrid("odyssey");
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].doc, 0u);  // the first position holding the text
}

TEST(InMemory, LabelsWithoutAProvider) {
  TextIndex ix(Strings{"2018 Honda Odyssey", "2015 Toyota Camry"});
  struct Case {
    std::string mode, provider, model, used;
  };
  const Case cases[] = {
      {"lexical", "local", "bm25", "lexical"},
      {"semantic", "local", "sparse-cosine", "semantic"},
      {"hybrid", "local", "sparse+bm25", "hybrid"},
      {"", "local", "sparse+bm25", "hybrid"},
      {"anything", "local", "sparse+bm25", "hybrid"},
  };
  for (const auto& c : cases) {
    auto r = rankCarsLocally("odyssey", ix, c.mode);
    EXPECT_EQ(r.provider, c.provider) << c.mode;
    EXPECT_EQ(r.model, c.model) << c.mode;
    EXPECT_EQ(r.mode, c.used) << c.mode;
    ASSERT_FALSE(r.ranked.empty());
    EXPECT_EQ(ix.Text(r.ranked[0].doc), "2018 Honda Odyssey") << c.mode;
  }
}

}  // namespace
}  // namespace tw::ai
