// A bounded pool for blocking work (SQLite, CSV, large JSON, in-memory ranking),
// awaited from request coroutines so I/O threads never block.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

#include "core/asio.hpp"

namespace tw {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) : pool_(threads) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs f() on a pool thread; the caller resumes on its own executor.
  // An exception thrown by f is rethrown in the caller.
  template <class F>
  Task<std::invoke_result_t<F>> Run(F f) {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(
        pool_.get_executor(), [fn = std::move(f)]() mutable -> Task<R> { co_return fn(); },
        asio::use_awaitable);
  }

  void Join() { pool_.join(); }

 private:
  asio::thread_pool pool_;
};

}  // namespace tw
