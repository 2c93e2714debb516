// Stop signals: the first SIGTERM or SIGINT drains the server, a second one ends
// the process at once.
#pragma once
#include "core/asio.hpp"
#include "core/io_pool.hpp"
#include "http/server.hpp"

namespace tw::app {

// Installs the handlers on ioc. When the drain ends the pool is stopped, so
// IoPool::Run returns; a drain whose cut-off work outlived its overrun ends the
// process with status 1 instead.
void HandleStopSignals(asio::io_context& ioc, http::Server& server, IoPool& io);

}  // namespace tw::app
