#include "core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <future>
#include <thread>

namespace tw {
namespace {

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
        got = co_await pool.Run([s, sp, &workThread] {
          workThread = std::this_thread::get_id();
          return s + std::to_string(*sp + 1);
        });
        resumed = std::this_thread::get_id();
        co_await pool.Run([&voids] { ++voids; });
        try {
          co_await pool.Run([]() -> int { throw std::runtime_error("boom"); });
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

TEST(WorkerPool, InstrumentedQueueDepthAndWait) {
  WorkerPool pool(1);
  metrics::PoolMetrics m;
  pool.Instrument(&m);
  asio::io_context io;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  int done = 0;
  auto blocked = [&]() -> Task<void> {
    co_await pool.Run([gate] { gate.wait(); });
    ++done;
  };
  auto queued = [&]() -> Task<void> {
    co_await pool.Run([] { return 1; });
    ++done;
  };
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(io, blocked(), rethrow);
  asio::co_spawn(io, queued(), rethrow);
  io.poll();
  // One job holds the only thread, the other waits for it.
  for (int i = 0; i < 500 && m.running.Value() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(m.running.Value(), 1);
  EXPECT_EQ(m.queued.Value(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.set_value();
  io.run();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(m.queued.Value(), 0);
  EXPECT_EQ(m.running.Value(), 0);
  auto wait = m.wait.Snapshot();
  EXPECT_EQ(wait.count, 2u);
  EXPECT_GE(wait.sumSeconds, 0.02);  // the second job waited for the first
}

}  // namespace
}  // namespace tw
