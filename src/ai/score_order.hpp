// The order every ranking uses: highest score first, by the exchange procedure
//   for i: for j > i: if s[j] > s[i]: swap(i, j)
// Equal scores end up in the order that procedure leaves them in, which is
// neither their input order nor its reverse, so callers must not replace it
// with a plain (stable) sort.
#pragma once
#include <cstddef>
#include <vector>

namespace tw::ai {

// The permutation the exchange procedure applies: out[k] is the input index of
// the entry that ends at position k. O(n log n) plus the tie bookkeeping.
std::vector<std::size_t> ScoreOrder(const std::vector<double>& scores);

// The procedure itself, quadratic; kept as the reference the fast form is
// checked against and used when a score is NaN.
std::vector<std::size_t> ScoreOrderExchange(const std::vector<double>& scores);

// Reorders items by ScoreOrder of score(item).
template <class T, class F>
void SortByScore(std::vector<T>& items, F score) {
  std::vector<double> s;
  s.reserve(items.size());
  for (const auto& it : items) s.push_back(score(it));
  auto order = ScoreOrder(s);
  std::vector<T> out;
  out.reserve(items.size());
  for (auto i : order) out.push_back(std::move(items[i]));
  items = std::move(out);
}

}  // namespace tw::ai
