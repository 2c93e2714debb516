#include "core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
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

}  // namespace
}  // namespace tw
