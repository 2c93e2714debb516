#include "app/shutdown.hpp"

#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <memory>

#include "core/log.hpp"

namespace tw::app {
namespace {

const char* signalName(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "signal"; }

void waitForSignal(std::shared_ptr<asio::signal_set> signals, http::Server& server, IoPool& io, int seen) {
  signals->async_wait([signals, &server, &io, seen](boost::system::error_code ec, int sig) {
    if (ec) return;
    if (seen > 0) {
      // Asked twice: end now, as an unhandled signal would.
      LogLine(std::string("shutdown: second ") + signalName(sig) + ", exiting at once");
      std::signal(sig, SIG_DFL);
      std::raise(sig);
      std::_Exit(1);
    }
    server.Drain(std::string(signalName(sig)) + " received", [&io](bool clean) {
      // Work that would not end still runs on the pool's threads: nothing may be torn down.
      if (!clean) std::_Exit(1);
      io.Stop();
    });
    waitForSignal(signals, server, io, seen + 1);
  });
}

}  // namespace

void HandleStopSignals(asio::io_context& ioc, http::Server& server, IoPool& io) {
  auto signals = std::make_shared<asio::signal_set>(ioc, SIGTERM, SIGINT);
  waitForSignal(std::move(signals), server, io, 0);
}

}  // namespace tw::app
