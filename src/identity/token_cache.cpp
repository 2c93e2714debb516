/*
 * Keeps verified tokens in a map for lookup, beside a queue of their keys that decides which entry
 * is evicted. One mutex guards both, and Find, Put, Erase and Size hold it while they run. Expiry
 * is lazy: Find drops a dead entry when it meets one, while Put trims from the front of the queue.
 */
#include "identity/token_cache.hpp"

#include <cmath>

namespace tw {

VerifiedTokens::VerifiedTokens(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::shared_ptr<const VerifiedToken> VerifiedTokens::Find(std::string_view token, std::int64_t now) {
  std::lock_guard lk(mu_);
  auto it = map_.find(token);
  if (it == map_.end()) return nullptr;
  if (now >= it->second->exp) {
    map_.erase(it);
    return nullptr;
  }
  return it->second;
}

void VerifiedTokens::Put(std::string_view token, std::shared_ptr<const VerifiedToken> entry) {
  std::lock_guard lk(mu_);
  auto [it, added] = map_.insert_or_assign(std::string(token), std::move(entry));
  // A replaced entry keeps its old place in the queue, so refreshing a token does not delay its
  // eviction.
  if (!added) return;
  order_.emplace_back(token);
  while (map_.size() > capacity_ && !order_.empty()) {
    map_.erase(order_.front());
    order_.pop_front();
  }
  // Erased and expired keys leave stale names behind; keep the queue bounded too.
  if (order_.size() > 2 * capacity_) {
    // With capacity 100 this sweep runs at 201 names; it keeps the order of the survivors.
    std::deque<std::string> live;
    for (auto& k : order_)
      if (map_.contains(k)) live.push_back(std::move(k));
    order_.swap(live);
  }
}

void VerifiedTokens::Erase(std::string_view token) {
  std::lock_guard lk(mu_);
  if (auto it = map_.find(token); it != map_.end()) map_.erase(it);
}

std::size_t VerifiedTokens::Size() {
  std::lock_guard lk(mu_);
  return map_.size();
}

std::optional<std::int64_t> ExpiryOf(const Json& claims) {
  auto it = claims.find("exp");
  if (it == claims.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    // Tested before the signed case, so a value above INT64_MAX is refused instead of wrapping
    // negative.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    double t = std::trunc(it->get<double>());
    // Keep well inside int64 so the conversion is exact and defined.
    if (!(t > -9.0e18 && t < 9.0e18)) return std::nullopt;
    return static_cast<std::int64_t>(t);
  }
  return std::nullopt;
}

}  // namespace tw
