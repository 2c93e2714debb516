// A bounded pool for blocking work (SQLite, CSV, large JSON, in-memory ranking),
// awaited from request coroutines so I/O threads never block.
#pragma once
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>

#include "core/asio.hpp"
#include "core/metrics.hpp"

namespace tw {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) : pool_(threads) {}
  // Counts queued and running jobs and their wait into m (set before first use).
  void Instrument(metrics::PoolMetrics* m) { metrics_ = m; }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs f() on a pool thread; the caller resumes on its own executor. An
  // exception thrown by f is rethrown in the caller. Not a coroutine itself: f is
  // moved straight into the posted job. R must be default-constructible.
  template <class F>
  Task<std::invoke_result_t<F&>> Run(F f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
          [this](auto handler, F fn) {
            Queued q(metrics_);
            asio::post(pool_, [fn = std::move(fn), h = std::move(handler), q]() mutable {
              Running r(q);
              std::exception_ptr e;
              try {
                fn();
              } catch (...) {
                e = std::current_exception();
              }
              auto ex = asio::get_associated_executor(h);
              asio::post(ex, [h = std::move(h), e]() mutable { std::move(h)(e); });
            });
          },
          asio::use_awaitable, std::move(f));
    } else {
      static_assert(std::is_default_constructible_v<R>, "WorkerPool::Run needs a default-constructible result");
      return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
          [this](auto handler, F fn) {
            Queued q(metrics_);
            asio::post(pool_, [fn = std::move(fn), h = std::move(handler), q]() mutable {
              Running running(q);
              std::exception_ptr e;
              R r{};
              try {
                r = fn();
              } catch (...) {
                e = std::current_exception();
              }
              auto ex = asio::get_associated_executor(h);
              asio::post(ex, [h = std::move(h), e, r = std::move(r)]() mutable { std::move(h)(e, std::move(r)); });
            });
          },
          asio::use_awaitable, std::move(f));
    }
  }

  void Join() { pool_.join(); }

 private:
  // A job's entry in the queue gauge, and its wait measured when a thread takes it.
  struct Queued {
    metrics::PoolMetrics* m;
    std::chrono::steady_clock::time_point at;
    explicit Queued(metrics::PoolMetrics* pm) : m(pm) {
      if (m) {
        at = std::chrono::steady_clock::now();
        m->queued.Add(1);
      }
    }
  };
  struct Running {
    metrics::PoolMetrics* m;
    explicit Running(const Queued& q) : m(q.m) {
      if (!m) return;
      m->queued.Add(-1);
      m->running.Add(1);
      m->wait.Observe(std::chrono::steady_clock::now() - q.at);
    }
    ~Running() {
      if (m) m->running.Add(-1);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  };

  asio::thread_pool pool_;
  metrics::PoolMetrics* metrics_ = nullptr;
};

// Runs fn() on the pool and awaits its result; the one way request code hands
// blocking work to the pool. g++ 12 may destroy a function object passed into a
// co_await expression twice, which corrupted the heap when it owned memory. So
// fn must own nothing (capture by reference: it is read while the awaiting
// frame keeps everything it refers to alive), and the posted job holds only
// fn's address. Await the call at once; do not keep the task.
template <class F>
Task<std::invoke_result_t<F&>> RunOnPool(WorkerPool& pool, F&& fn) {
  static_assert(std::is_trivially_destructible_v<std::remove_cvref_t<F>>,
                "RunOnPool: capture by reference; the job must own nothing");
  auto* f = &fn;
  return pool.Run([f] { return (*f)(); });
}

// As above; without a pool the job runs inline on the caller's thread.
template <class F>
Task<std::invoke_result_t<F&>> RunOnPool(WorkerPool* pool, F&& fn) {
  if (pool) co_return co_await RunOnPool(*pool, fn);
  co_return fn();
}

}  // namespace tw
