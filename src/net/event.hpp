// A wake-up flag between coroutines on different executors. Set() may be called
// from any thread; the waiter resumes on its own executor, because the timer it
// sleeps on is bound to that executor and Set() only cancels it.
#pragma once
#include <mutex>
#include <optional>

#include "core/asio.hpp"

namespace tw::net {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Completes once Set() was called since the last Wait (at once if it already
  // was) and clears the flag. One waiter at a time; callers re-check their own
  // state after waking.
  Task<void> Wait();
  void Set();

 private:
  std::mutex mu_;
  bool set_ = false;
  std::optional<asio::steady_timer> timer_;
};

}  // namespace tw::net
