// Plain, one-text-at-a-time forms of the scorers, written from their
// definitions: the oracles the index's scores are checked against.
#pragma once
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/score_order.hpp"
#include "ai/similarity.hpp"

namespace tw::ai::oracle {

// Sums one share per query token found in doc, with no weight for how rare the token is. Length
// lowers the share: a token found once in 6 tokens, with avgdl 3, k1 1.5 and b 0.75, gives 2.5 /
// (1 + 1.5 x 1.75), about 0.69.
inline double bm25Score(const std::vector<std::string>& query, const std::vector<std::string>& doc, double avgdl,
                        double k1, double b) {
  if (query.empty() || doc.empty()) return 0;
  std::unordered_map<std::string_view, int> tf;
  for (const auto& t : doc) ++tf[t];
  double dl = static_cast<double>(doc.size());
  double score = 0;
  for (const auto& q : query) {
    auto it = tf.find(q);
    if (it == tf.end()) continue;
    double f = it->second;
    score += (k1 + 1) * f / (f + k1 * (1 - b + b * dl / std::max(avgdl, 1.0)));
  }
  return score;
}

inline double cosineSparse(const SparseVector& a, const SparseVector& b) {
  if (a.empty() || b.empty()) return 0;
  // Walking the smaller map keeps lookups few; the dot product is the same either way, but the
  // norms below still need both maps in full.
  const SparseVector& small = a.size() <= b.size() ? a : b;
  const SparseVector& large = a.size() <= b.size() ? b : a;
  double dot = 0;
  for (const auto& [k, w] : small)
    if (auto it = large.find(k); it != large.end()) dot += w * it->second;
  double na = 0, nb = 0;
  for (const auto& [k, w] : a) na += w * w;
  for (const auto& [k, w] : b) nb += w * w;
  // Non-empty maps can still hold nothing but zero weights, which would make the division 0 / 0.
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Reciprocal rank fusion with k = 60 and 1-based ranks.
inline Ranking reciprocalRankFusion(const std::vector<Ranking>& rankings) {
  constexpr double kOffset = 61;
  // The keys view strings in rankings, which stays unchanged here, and not in out, whose storage
  // push_back may move.
  std::unordered_map<std::string_view, std::size_t> pos;
  Ranking out;
  for (const auto& r : rankings) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      auto [it, fresh] = pos.try_emplace(r[i].Car, out.size());
      if (fresh) out.push_back({r[i].Car, 0});
      out[it->second].Score += 1 / (static_cast<double>(i) + kOffset);
    }
  }
  SortByScore(out, [](const RankedCar& c) { return c.Score; });
  return out;
}

// Runs the index itself, not bm25Score, so its results test TextIndex.
inline Ranking lexicalRank(std::string_view query, const std::vector<std::string>& texts) {
  TextIndex ix(texts);
  return ix.ToRanking(ix.Lexical(query));
}

}  // namespace tw::ai::oracle
