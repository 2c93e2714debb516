#include "net/event.hpp"

namespace tw::net {

Task<void> Event::Wait() {
  {
    std::lock_guard lk(mu_);
    if (set_) {
      set_ = false;
      co_return;
    }
  }
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // The wait starts under the lock, so a concurrent Set() either sees the timer
  // (and cancels it) or has already set the flag (and the wait completes at once).
  // Named, with trivial captures: g++ 12 destroys a temporary initiation inside a
  // co_await expression twice.
  auto start = [this, &ex](auto handler) {
    std::lock_guard lk(mu_);
    timer_.emplace(ex, asio::steady_timer::time_point::max());
    if (set_) timer_->expires_at(asio::steady_timer::time_point::min());
    timer_->async_wait(std::move(handler));
  };
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(start, token);
  std::lock_guard lk(mu_);
  timer_.reset();
  set_ = false;
}

void Event::Set() {
  std::lock_guard lk(mu_);
  set_ = true;
  if (timer_) timer_->cancel();
}

}  // namespace tw::net
