// A thread-safe, size-bounded memo of query results, evicting the least
// recently used entries once the total cost passes the bound.
#pragma once
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tw::vin {

// Pairs a list ordered by last use with a map from key to list position, both guarded by one mutex
// together with the running total. Get copies the value out and moves its node to the front; Put
// makes room from the back before it inserts. Between calls the map and the list hold the same
// keys, and used_ is the sum of the listed costs.
template <class V>
class BoundedCache {
 public:
  explicit BoundedCache(std::size_t maxCost) : maxCost_(maxCost) {}
  BoundedCache(const BoundedCache&) = delete;
  BoundedCache& operator=(const BoundedCache&) = delete;

  std::optional<V> Get(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    // splice relinks the node without moving it, so the iterator in the map stays valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->value;
  }

  void Put(const std::string& key, V value, std::size_t cost) {
    cost += key.size() + kEntryOverhead;
    std::lock_guard lk(mu_);
    // Without this test an oversized entry would empty the whole cache and still not fit.
    if (cost > maxCost_) return;
    if (auto it = map_.find(key); it != map_.end()) {
      used_ -= it->second->cost;
      lru_.erase(it->second);
      map_.erase(it);
    }
    while (used_ + cost > maxCost_ && !lru_.empty()) {
      used_ -= lru_.back().cost;
      map_.erase(lru_.back().key);
      lru_.pop_back();
    }
    lru_.push_front(Node{key, std::move(value), cost});
    map_.emplace(key, lru_.begin());
    used_ += cost;
  }

  std::size_t Cost() const {
    std::lock_guard lk(mu_);
    return used_;
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return map_.size();
  }

 private:
  static constexpr std::size_t kEntryOverhead = 96;
  struct Node {
    std::string key;
    V value;
    std::size_t cost;
  };
  mutable std::mutex mu_;
  std::size_t maxCost_;
  std::size_t used_ = 0;
  std::list<Node> lru_;
  std::unordered_map<std::string, typename std::list<Node>::iterator> map_;
};

}  // namespace tw::vin
