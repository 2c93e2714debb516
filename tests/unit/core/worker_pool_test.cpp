#include "core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <atomic>
#include <future>
#include <thread>

namespace tw {
namespace {

TEST(WorkerPool, InstrumentedQueueDepthAndWait) {
  WorkerPool pool(1);
  metrics::PoolMetrics m;
  pool.Instrument(&m);
  asio::io_context io;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  int done = 0;
  bool busy = false, drained = false;
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  auto blocked = [&]() -> Task<void> {
    auto job = [gate] { gate.wait(); };
    co_await pool.Run(std::move(job));
    ++done;
  };
  auto queued = [&]() -> Task<void> {
    auto job = [] { return 1; };
    co_await pool.Run(std::move(job));
    ++done;
  };
  auto until = [&](auto cond) -> Task<bool> {
    asio::steady_timer t(io);
    for (int i = 0; i < 1000 && !cond(); ++i) {
      t.expires_after(std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return cond();
  };
  auto main = [&]() -> Task<void> {
    asio::co_spawn(io, blocked(), rethrow);
    asio::co_spawn(io, queued(), rethrow);
    // One job holds the only thread, the other waits for it.
    busy = co_await until([&] { return m.running.Value() == 1 && m.queued.Value() == 1; });
    asio::steady_timer t(io, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    release.set_value();
    // The pool thread leaves the running gauge just after handing the result back.
    drained = co_await until([&] { return done == 2 && m.running.Value() == 0; });
  };
  asio::co_spawn(io, main(), rethrow);
  io.run();
  EXPECT_TRUE(busy);
  EXPECT_TRUE(drained);
  EXPECT_EQ(m.queued.Value(), 0);
  auto wait = m.wait.Snapshot();
  EXPECT_EQ(wait.count, 2u);
  EXPECT_GE(wait.sumSeconds, 0.02);  // the second job waited for the first
}

TEST(WorkerPool, RunsOffTheCallerThreadAndResumesOnIt) {
  WorkerPool pool(2);
  asio::io_context io;
  std::thread::id ioThread = std::this_thread::get_id(), workThread, resumed;
  std::string got;
  bool threw = false;
  int voids = 0;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        // captures that own memory: a string and a shared_ptr
        std::string s = "owned text that is longer than the small-string buffer";
        auto sp = std::make_shared<int>(41);
        // Jobs are named locals: g++ 12 destroys a temporary inside a co_await
        // expression twice, so callers never pass one.
        auto owning = [s, sp, &workThread] {
          workThread = std::this_thread::get_id();
          return s + std::to_string(*sp + 1);
        };
        got = co_await pool.Run(std::move(owning));
        resumed = std::this_thread::get_id();
        auto count = [&voids] { ++voids; };
        co_await pool.Run(std::move(count));
        auto throwing = []() -> int { throw std::runtime_error("boom"); };
        try {
          co_await pool.Run(std::move(throwing));
        } catch (const std::runtime_error&) {
          threw = true;
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_EQ(got, "owned text that is longer than the small-string buffer42");
  EXPECT_NE(workThread, ioThread);
  EXPECT_EQ(resumed, ioThread);
  EXPECT_EQ(voids, 1);
  EXPECT_TRUE(threw);
}

// Jobs given as temporaries that capture the frame by reference: the form every
// caller uses. Many rounds, because the compiler fault this guards against
// corrupted the heap only on a repeat.
TEST(RunOnPool, JobsReadAndWriteTheAwaitingFrame) {
  WorkerPool pool(2);
  asio::io_context io;
  const std::thread::id ioThread = std::this_thread::get_id();
  int rounds = 0, inline_ = 0, threw = 0;
  bool allOffThread = true, allResumed = true;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (int i = 0; i < 200; ++i) {
          std::string text = "owned text that is longer than the small-string buffer " + std::to_string(i);
          std::vector<int> filled;
          std::thread::id where;
          auto n = co_await RunOnPool(pool, [&] {
            where = std::this_thread::get_id();
            filled.assign(3, i);
            return text.size();
          });
          allOffThread = allOffThread && where != ioThread;
          allResumed = allResumed && std::this_thread::get_id() == ioThread;
          if (n == text.size() && filled == std::vector<int>(3, i)) ++rounds;
        }
        // Without a pool the job runs on the caller's thread.
        WorkerPool* none = nullptr;
        co_await RunOnPool(none, [&] { inline_ += std::this_thread::get_id() == ioThread; });
        WorkerPool* some = &pool;
        std::thread::id where;
        co_await RunOnPool(some, [&] { where = std::this_thread::get_id(); });
        allOffThread = allOffThread && where != ioThread;
        for (WorkerPool* p : {none, some}) {
          try {
            co_await RunOnPool(p, []() -> int { throw std::runtime_error("boom"); });
          } catch (const std::runtime_error&) {
            ++threw;
          }
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_EQ(rounds, 200);
  EXPECT_TRUE(allOffThread);
  EXPECT_TRUE(allResumed);
  EXPECT_EQ(inline_, 1);
  EXPECT_EQ(threw, 2);
}

}  // namespace
}  // namespace tw
