// One deadline for the phase a connection is in (idle, head, body, answer) on
// one timer per connection.
#pragma once
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "core/asio.hpp"

namespace tw::http {

class Deadline {
 public:
  // onExpire runs on ex when a deadline passes. The timer's handler reaches this
  // object's state through a weak reference, so onExpire never runs once the
  // Deadline is gone: it may touch the object that holds the Deadline as a member.
  Deadline(asio::any_io_executor ex, std::function<void()> onExpire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // A later deadline only stores the time: the timer, going off early, waits
  // again for it. Only an earlier one re-arms the timer.
  void Set(std::chrono::steady_clock::duration d);
  void Clear();
  // Stops the timer for good (the connection ended).
  void Cancel();
  // Whether a deadline passed; whatever the connection waits for then fails.
  bool Expired() const;
  // An operation's outcome, with a close caused by the deadline reported as a timeout.
  boost::system::error_code Outcome(boost::system::error_code ec) const;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

}  // namespace tw::http
