// The HTTP/1.1 server: keep-alive sessions spread over one io_context per core,
// bounded head size and read times, request smuggling refused, graceful drain.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/io_pool.hpp"
#include "core/metrics.hpp"
#include "http/router.hpp"

namespace tw {
class Lifecycle;
}

namespace tw::http {

struct ServerOptions {
  std::size_t headerLimit = 16 * 1024;
  std::chrono::seconds headTimeout{30};
  std::chrono::seconds idleTimeout{60};
  // Limit for each read of a request body and each write of an answer.
  std::chrono::seconds ioTimeout{60};
  // Unread request body drained to keep a connection alive; beyond it, close.
  std::size_t drainLimit = 256 * 1024;
  // Drain: how long requests in flight may run on once it began.
  std::chrono::seconds shutdownGrace{30};
  // After the grace period, how long cut-off work may take to wind down (an
  // import finishing the batch it is writing) before the server gives up on it.
  std::chrono::seconds shutdownOverrun{30};
  // Shared run state (drain flags); may be null.
  Lifecycle* lifecycle = nullptr;
  // Wait between accept attempts once the process is out of descriptors.
  std::chrono::milliseconds acceptBackoff{100};
  // Open and accepted connections are counted here when set. It must outlive the
  // pool's contexts: a connection can outlive the server.
  metrics::HttpMetrics* metrics = nullptr;
};

class Server {
 public:
  Server(IoPool& pool, const Router& router, ServerOptions opt = {});
  ~Server();
  // Binds every interface at the port ("8000"); the error text is the listener's.
  Status Listen(const std::string& port);
  // Binds one address (an IP literal) at the port.
  Status ListenAt(const asio::ip::address& address, unsigned short port);
  // Starts accepting; connections are served by whoever runs the io_context.
  void Start();
  unsigned short port() const;
  // Graceful stop, callable from any thread (later calls do nothing): closes the
  // listener and idle connections, lets requests in flight finish within the grace
  // period, then cuts off what is left. done runs once on the first context when
  // every connection has ended (true), or when cut-off work outlived the overrun
  // (false). The drain's start and end are logged with reason and counts.
  void Drain(std::string reason, std::function<void(bool)> done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::http
