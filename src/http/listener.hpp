// The listening socket of a server and its accept loop.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/io_pool.hpp"

namespace tw::http {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using OnAccept = std::function<void(asio::ip::tcp::socket)>;

  // The acceptor lives on ioc; backoff is the wait between accept attempts once
  // the process is out of descriptors.
  Listener(asio::io_context& ioc, std::chrono::milliseconds backoff);

  // Every interface at the port ("8000"): dual-stack when the machine has IPv6,
  // else IPv4 only. The error text is the listener's ("listen tcp :8000: ...").
  Status ListenAll(const std::string& port);
  // One address (an IP literal) at the port.
  Status ListenAt(const asio::ip::address& address, unsigned short port);

  // Accepts until closed, each connection on the next context of the pool. The
  // loop holds this object, so it may outlive its owner.
  void Start(IoPool& pool, OnAccept onAccept);
  // Stops accepting, on the acceptor's own context.
  void Close();
  unsigned short port() const;

 private:
  Status bind(asio::ip::tcp::endpoint ep, const std::string& shown, bool dualStack);
  Task<void> acceptLoop();

  asio::io_context& ioc_;
  asio::ip::tcp::acceptor acceptor_;
  const std::chrono::milliseconds backoff_;
  std::optional<std::chrono::steady_clock::time_point> lastDescriptorLog_;
  IoPool* pool_ = nullptr;  // set by Start
  OnAccept onAccept_;
};

}  // namespace tw::http
