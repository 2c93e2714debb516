// A wake-up flag for one waiting coroutine. Set() may be called from any thread;
// the waiter resumes on its own executor, because the timer it sleeps on is bound
// to that executor and Set() only cancels it. The timer lives in the waiter's
// frame and is unhooked when that frame goes, so a Set() after the waiter was
// destroyed (its context shut down mid-wait) touches nothing of it.
#pragma once
#include <mutex>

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
  friend struct EventHook;
  std::mutex mu_;
  bool set_ = false;
  asio::steady_timer* timer_ = nullptr;
};

}  // namespace tw::net
