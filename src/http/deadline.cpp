/*
 * Keeps a movable due time beside the time the one timer is really set for, so pushing a deadline
 * back costs only a store. When the timer goes off, its handler compares the clock with due and
 * then waits again, goes quiet, or marks the state expired and calls onExpire. No lock guards the
 * state, so calls and the timer's handler must not overlap.
 */
#include "http/deadline.hpp"

#include <boost/beast/core/error.hpp>

namespace tw::http {
namespace {
constexpr auto kNever = std::chrono::steady_clock::time_point::max();
}

struct Deadline::State {
  State(asio::any_io_executor ex, std::function<void()> f) : timer(std::move(ex)), onExpire(std::move(f)) {}
  asio::steady_timer timer;
  std::function<void()> onExpire;
  std::chrono::steady_clock::time_point due = kNever;      // the current phase's deadline
  std::chrono::steady_clock::time_point timerAt = kNever;  // when the timer goes off
  bool armed = false;
  bool expired = false;
};

Deadline::Deadline(asio::any_io_executor ex, std::function<void()> onExpire)
    : state_(std::make_shared<State>(std::move(ex), std::move(onExpire))) {}

Deadline::~Deadline() { Cancel(); }

void Deadline::Set(std::chrono::steady_clock::duration d) {
  state_->due = std::chrono::steady_clock::now() + d;
  // With the timer set for 30 s ahead, a Set of 60 s leaves it alone and a Set of 5 s re-arms it.
  if (!state_->armed || state_->due < state_->timerAt) arm(state_);
}

void Deadline::Clear() { state_->due = kNever; }

void Deadline::Cancel() { state_->timer.cancel(); }

bool Deadline::Expired() const { return state_->expired; }

// A success stays a success even after expiry.
boost::system::error_code Deadline::Outcome(boost::system::error_code ec) const {
  return ec && state_->expired ? boost::system::error_code(boost::beast::error::timeout) : ec;
}

void Deadline::arm(const std::shared_ptr<State>& s) {
  s->armed = true;
  s->timerAt = s->due;
  s->timer.expires_at(s->due);  // a wait already pending ends with operation_aborted
  s->timer.async_wait([weak = std::weak_ptr<State>(s)](boost::system::error_code ec) {
    if (ec) return;  // re-armed, or the connection ended
    auto self = weak.lock();
    if (!self) return;
    // Reset before the checks, so that the next Set after a cleared deadline starts the timer
    // again.
    self->armed = false;
    if (self->due == kNever) return;
    if (std::chrono::steady_clock::now() < self->due) {
      arm(self);
      return;
    }
    self->expired = true;
    self->onExpire();
  });
}

}  // namespace tw::http
