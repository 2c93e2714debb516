#include "http/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>

#include "core/log.hpp"

namespace tw::http {

using tcp = asio::ip::tcp;
using boost::system::error_code;

Listener::Listener(asio::io_context& ioc, std::chrono::milliseconds backoff)
    : ioc_(ioc), acceptor_(ioc), backoff_(backoff) {}

Status Listener::ListenAll(const std::string& port) {
  unsigned long p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p > 65535)
    return Fail("listen tcp: address " + port + ": invalid port");
  return bind(tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p)), ":" + port, true);
}

Status Listener::ListenAt(const asio::ip::address& address, unsigned short port) {
  tcp::endpoint ep(address, port);
  const std::string shown = ep.address().is_v6() ? "[" + address.to_string() + "]:" + std::to_string(port)
                                                 : address.to_string() + ":" + std::to_string(port);
  return bind(ep, shown, false);
}

// The one bind for both forms; dualStack asks for an IPv6 socket that takes IPv4
// too, and falls back to IPv4 at the same port when the machine has no IPv6.
Status Listener::bind(tcp::endpoint ep, const std::string& shown, bool dualStack) {
  error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (!ec && dualStack) acceptor_.set_option(asio::ip::v6_only(false), ec);
  if (ec && dualStack) {
    ep = tcp::endpoint(tcp::v4(), ep.port());
    error_code ignore;
    acceptor_.close(ignore);
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) return Fail("listen tcp " + shown + ": " + ec.message());
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) return Fail("listen tcp " + shown + ": bind: " + ec.message());
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp " + shown + ": listen: " + ec.message());
  return Status{};
}

void Listener::Start(IoPool& pool, OnAccept onAccept) {
  pool_ = &pool;
  onAccept_ = std::move(onAccept);
  asio::co_spawn(
      ioc_, [self = shared_from_this()]() -> Task<void> { co_await self->acceptLoop(); }, asio::detached);
}

void Listener::Close() {
  error_code ignore;
  acceptor_.close(ignore);
}

unsigned short Listener::port() const {
  error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

Task<void> Listener::acceptLoop() {
  for (;;) {
    error_code ec;
    // Connections are spread over the contexts; each stays on its own.
    tcp::socket sock = co_await acceptor_.async_accept(pool_->next(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      auto wait = std::chrono::milliseconds(50);
      if (ec == asio::error::no_descriptors ||
          (ec.category() == boost::system::system_category() && ec.value() == ENFILE)) {
        // Out of descriptors: open connections go on; new ones wait in the
        // backlog until some are freed. Said once per 10 s, not per attempt.
        auto now = std::chrono::steady_clock::now();
        if (!lastDescriptorLog_ || now - *lastDescriptorLog_ >= std::chrono::seconds(10)) {
          lastDescriptorLog_ = now;
          LogLine("http: accept failed: " + ec.message() + "; new connections wait until descriptors are freed");
        }
        wait = backoff_;
      }
      asio::steady_timer t(ioc_, wait);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    onAccept_(std::move(sock));
  }
}

}  // namespace tw::http
