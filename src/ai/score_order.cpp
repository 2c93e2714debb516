#include "ai/score_order.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>

namespace tw::ai {
namespace {

// Counts of already placed (greater) entries by input position.
class Fenwick {
 public:
  explicit Fenwick(std::size_t n) : t_(n + 1, 0) {}
  void Add(std::size_t i) {
    for (++i; i < t_.size(); i += i & (~i + 1)) ++t_[i];
  }
  // Entries at positions < i.
  std::size_t Before(std::size_t i) const {
    std::size_t s = 0;
    for (; i > 0; i -= i & (~i + 1)) s += t_[i];
    return s;
  }

 private:
  std::vector<std::size_t> t_;
};

}  // namespace

std::vector<std::size_t> ScoreOrderExchange(const std::vector<double>& s) {
  std::vector<std::size_t> idx(s.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  for (std::size_t i = 0; i < idx.size(); ++i)
    for (std::size_t j = i + 1; j < idx.size(); ++j)
      if (s[idx[j]] > s[idx[i]]) std::swap(idx[i], idx[j]);
  return idx;
}

// Why this gives the same sequence: restricted to the entries with score >= v,
// the procedure behaves exactly as if run on that subsequence alone (smaller
// entries never push a larger one past another). Within it an entry of score v
// moves only while it heads the remaining list, and then it moves to the slot of
// the first greater entry behind it. So walking the input left to right, the
// entries of score v form a queue: each one is appended when reached, and each
// greater entry met after the first of them turns the queue by one (front to
// back). The queue at the end is their final order.
std::vector<std::size_t> ScoreOrder(const std::vector<double>& s) {
  const std::size_t n = s.size();
  if (n < 2) return ScoreOrderExchange(s);
  for (double v : s)
    if (std::isnan(v)) return ScoreOrderExchange(s);

  // Equal scores by position, so each group below lists its members left to right.
  std::vector<std::pair<double, std::size_t>> keyed(n);
  for (std::size_t i = 0; i < n; ++i) keyed[i] = {s[i], i};
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<std::size_t> byScore(n);
  for (std::size_t i = 0; i < n; ++i) byScore[i] = keyed[i].second;

  std::vector<std::size_t> out;
  out.reserve(n);
  Fenwick greater(n);
  std::deque<std::size_t> queue;
  for (std::size_t g = 0; g < n;) {
    std::size_t e = g + 1;
    while (e < n && s[byScore[e]] == s[byScore[g]]) ++e;
    if (e - g == 1) {
      out.push_back(byScore[g]);
    } else {
      queue.clear();
      for (std::size_t m = g; m < e; ++m) {
        std::size_t p = byScore[m];
        queue.push_back(p);
        std::size_t until = m + 1 < e ? byScore[m + 1] : n;
        std::size_t turns = greater.Before(until) - greater.Before(p + 1);
        std::size_t k = turns % queue.size();
        // Turning left by k equals turning right by size - k; take the shorter.
        if (k <= queue.size() - k) {
          for (; k > 0; --k) {
            queue.push_back(queue.front());
            queue.pop_front();
          }
        } else {
          for (k = queue.size() - k; k > 0; --k) {
            queue.push_front(queue.back());
            queue.pop_back();
          }
        }
      }
      out.insert(out.end(), queue.begin(), queue.end());
    }
    for (std::size_t m = g; m < e; ++m) greater.Add(byScore[m]);
    g = e;
  }
  return out;
}

}  // namespace tw::ai
