// One object per io_context, each used only from its context's thread: the
// outbound engines and the Redis connections. A call takes the object of the
// context its coroutine runs on.
#pragma once
#include <memory>
#include <utility>
#include <vector>

#include "core/asio.hpp"

namespace tw::net {

template <class T>
class PerContext {
 public:
  void Add(asio::io_context& io, std::shared_ptr<T> obj) { all_.emplace_back(&io, std::move(obj)); }

  // The object of ctx; null when ctx has none.
  const std::shared_ptr<T>* Of(const asio::execution_context& ctx) const {
    for (const auto& [io, obj] : all_)
      if (static_cast<const asio::execution_context*>(io) == &ctx) return &obj;
    return nullptr;
  }
  // The object of the context ex runs on; null when it has none.
  const std::shared_ptr<T>* Of(const asio::any_io_executor& ex) const {
    return Of(asio::query(ex, asio::execution::context));
  }

  std::size_t size() const { return all_.size(); }
  const std::shared_ptr<T>& operator[](std::size_t i) const { return all_[i].second; }
  auto begin() const { return all_.begin(); }
  auto end() const { return all_.end(); }

 private:
  std::vector<std::pair<asio::io_context*, std::shared_ptr<T>>> all_;
};

}  // namespace tw::net
