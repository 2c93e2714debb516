// A server's graceful stop: no new connections, idle ones closed, requests in
// flight given the grace period, then cut off; logged at its start and end.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "core/asio.hpp"
#include "http/listener.hpp"
#include "http/session.hpp"

namespace tw::http {

class Drain : public std::enable_shared_from_this<Drain> {
 public:
  // Runs on ioc, the listener's context.
  Drain(asio::io_context& ioc, std::shared_ptr<SessionHub> hub, std::shared_ptr<Listener> listener);

  // Callable from any thread; later calls do nothing. done runs once on ioc when
  // every connection has ended (true), or when cut-off work outlived the overrun
  // (false).
  void Start(std::string reason, std::function<void(bool)> done);

 private:
  void begin();
  void graceOver();
  void finish(bool clean);

  asio::io_context& ioc_;
  const std::shared_ptr<SessionHub> hub_;
  const std::shared_ptr<Listener> listener_;
  // Everything but begun_ is touched on ioc_ only.
  std::atomic<bool> begun_{false};
  std::string reason_;
  std::function<void(bool)> done_;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::optional<asio::steady_timer> grace_;
  std::optional<asio::steady_timer> overrun_;
};

}  // namespace tw::http
