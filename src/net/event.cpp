#include "net/event.hpp"

namespace tw::net {

// Hooks the waiter's timer into the event for as long as the frame holds it:
// resumed or destroyed, the frame unhooks it before the timer goes.
struct EventHook {
  EventHook(Event& ev, asio::steady_timer& t) : ev_(ev) {
    std::lock_guard lk(ev_.mu_);
    ev_.timer_ = &t;
  }
  ~EventHook() {
    std::lock_guard lk(ev_.mu_);
    ev_.timer_ = nullptr;
  }
  EventHook(const EventHook&) = delete;
  EventHook& operator=(const EventHook&) = delete;
  Event& ev_;
};

Task<void> Event::Wait() {
  {
    std::lock_guard lk(mu_);
    if (set_) {
      set_ = false;
      co_return;
    }
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
  EventHook hook(*this, timer);
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // The wait starts under the lock, so a concurrent Set() either sees it pending
  // (and cancels it) or has already set the flag (and the wait completes at once).
  // Named, with trivial captures: g++ 12 destroys a temporary initiation inside a
  // co_await expression twice.
  auto start = [this, &timer](auto handler) {
    std::lock_guard lk(mu_);
    if (set_) timer.expires_at(asio::steady_timer::time_point::min());
    timer.async_wait(std::move(handler));
  };
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(start, token);
  {
    std::lock_guard lk(mu_);
    set_ = false;
  }
}

void Event::Set() {
  std::lock_guard lk(mu_);
  set_ = true;
  if (timer_) timer_->cancel();
}

}  // namespace tw::net
