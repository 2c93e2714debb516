// One client connection: keep-alive requests read, handed to the router and
// answered in turn, until the client, a deadline or a drain ends it.
#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/asio.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace tw::http {

class Session;

// What the sessions of one server share: the options, the live set (for the
// drain) and the drain's counters. The server and every session each hold it, so
// whichever ends last, nothing a session touches is gone.
struct SessionHub {
  // The router must outlive the contexts the sessions run on.
  SessionHub(const Router& r, ServerOptions o) : router(r), opt(std::move(o)) {}

  const Router& router;
  const ServerOptions opt;
  std::mutex mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> live;
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> busy{0};      // requests being handled now
  std::atomic<std::size_t> finished{0};  // requests answered since the drain began
  std::atomic<std::size_t> idleClosed{0};
  std::atomic<std::size_t> cut{0};
  std::function<void()> onEmpty;  // set once draining; run when the last session ends

  std::size_t LiveCount();
  // A drain's steps, each run on every live session's own executor.
  // A connection waiting for its next request is closed; one mid-request finishes it.
  void CloseIdle();
  // Grace period over: a request still being handled is cut off (its outbound
  // calls cancelled, a stream ended without its last chunk); anything else is closed.
  void CutOffAll();
};

// Serves a freshly accepted connection on its socket's executor.
void StartSession(asio::ip::tcp::socket sock, std::shared_ptr<SessionHub> hub);

}  // namespace tw::http
