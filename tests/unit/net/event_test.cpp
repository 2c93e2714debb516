#include "net/event.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace tw::net {
namespace {

using namespace std::chrono_literals;

// Set() from a thread outside the loop wakes the waiter, which resumes on its own
// strand; a Set() before the wait is not lost; one Set() wakes one Wait().
TEST(Event, WakesWaiterOnItsOwnExecutor) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  auto strand = asio::make_strand(io);

  Event ev;
  std::promise<void> waiting;
  auto done = asio::co_spawn(
      strand,
      [&]() -> Task<int> {
        int onStrand = 0;
        waiting.set_value();
        co_await ev.Wait();
        onStrand += strand.running_in_this_thread();
        co_await ev.Wait();  // already set below, before this wait
        onStrand += strand.running_in_this_thread();
        co_return onStrand;
      },
      asio::use_future);
  waiting.get_future().wait();
  std::this_thread::sleep_for(10ms);  // let it reach the wait (either order is correct)
  ev.Set();
  // The second Set can land before or after the second Wait starts.
  std::this_thread::sleep_for(5ms);
  ev.Set();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), 2);
  work.reset();
  for (auto& t : threads) t.join();
}

TEST(Event, SetBeforeWaitCompletesAtOnce) {
  asio::io_context io;
  Event ev;
  ev.Set();
  ev.Set();  // flags, not a counter
  bool first = false, second = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await ev.Wait();
        first = true;
        co_await ev.Wait();
        second = true;
      },
      asio::detached);
  io.run_for(200ms);
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  ev.Set();
  io.restart();
  io.run_for(200ms);
  EXPECT_TRUE(second);
}

// A waiter whose frame is destroyed mid-wait (its context shut down) leaves
// nothing behind for Set() to touch (ASan catches a dangling timer); the event
// then serves the next waiter as before.
TEST(Event, SetAfterTheWaitingFrameIsDestroyed) {
  Event ev;
  bool resumed = false;
  {
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(
        *io,
        [&]() -> Task<void> {
          co_await ev.Wait();
          resumed = true;
        },
        asio::detached);
    io->run_for(50ms);
    io.reset();  // destroys the suspended frame with its timer
  }
  EXPECT_FALSE(resumed);
  ev.Set();  // the flag stays set for the next waiter

  asio::io_context io;
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await ev.Wait();
        woke = true;
      },
      asio::detached);
  io.run_for(200ms);
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace tw::net
