// The server assembled: a listener whose connections become sessions sharing one
// hub, and a drain over both.
#include "http/server.hpp"

#include "http/drain.hpp"
#include "http/listener.hpp"
#include "http/session.hpp"

namespace tw::http {

// Everything here is held through shared pointers: the accept loop, the sessions
// and the drain's callbacks keep what they use, whatever is torn down first.
struct Server::Impl {
  Impl(IoPool& p, const Router& r, ServerOptions o)
      : pool(p),
        hub(std::make_shared<SessionHub>(r, std::move(o))),
        listener(std::make_shared<Listener>(p.context(0), hub->opt.acceptBackoff)),
        drain(std::make_shared<http::Drain>(p.context(0), hub, listener)) {}

  IoPool& pool;
  std::shared_ptr<SessionHub> hub;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<http::Drain> drain;
};

Server::Server(IoPool& pool, const Router& router, ServerOptions opt)
    : impl_(std::make_unique<Impl>(pool, router, std::move(opt))) {}

// A running accept loop holds the listener: closing it here ends the loop rather
// than leaving it accepting for a server that is gone.
Server::~Server() { impl_->listener->Close(); }

void Server::Drain(std::string reason, std::function<void(bool)> done) {
  impl_->drain->Start(std::move(reason), std::move(done));
}

Status Server::Listen(const std::string& port) { return impl_->listener->ListenAll(port); }

Status Server::ListenAt(const asio::ip::address& address, unsigned short port) {
  return impl_->listener->ListenAt(address, port);
}

void Server::Start() {
  impl_->listener->Start(impl_->pool, [hub = impl_->hub](asio::ip::tcp::socket sock) {
    if (hub->opt.metrics) hub->opt.metrics->acceptedConnections.Inc();
    StartSession(std::move(sock), hub);
  });
}

unsigned short Server::port() const { return impl_->listener->port(); }

}  // namespace tw::http
