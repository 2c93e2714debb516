// One libcurl multi handle driven by one io_context: curl's sockets are Asio
// sockets whose readiness drives curl_multi_socket_action, and curl's timer is one
// steady_timer. Everything here runs on the engine's loop: the thread of its
// context, which exactly one thread runs.
#pragma once
#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/asio.hpp"
#include "net/curl_transfer.hpp"

namespace tw::net::curl {

struct EngineOptions {
  // Idle connections kept for reuse, across all hosts (the multi's cache bound).
  long maxIdleConnections = 64;
  // Handles kept for the next exchange, per kind (buffered, streamed).
  std::size_t idleHandles = 32;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Exactly one thread runs io, so the engine needs no lock and no strand.
  Engine(asio::io_context& io, EngineOptions opt, std::shared_ptr<const TransferSettings> settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const asio::any_io_executor& Executor() const { return ex_; }
  // True when the calling thread is inside the engine's loop.
  bool OnLoop() const;
  // True when a coroutine on ex always runs on the engine's loop (ex belongs to
  // the engine's context).
  bool Serves(const asio::any_io_executor& ex) const;
  bool Stopped() const { return io_.stopped(); }

  // The engine's loop only from here.
  void Start(const std::shared_ptr<Transfer>& t);
  void Abort(const std::shared_ptr<Transfer>& t, Error e) { finish(t, std::move(e), true); }
  void ResumeSend(const std::shared_ptr<Transfer>& t);
  // The caller pushed the whole request body: the head limit starts now.
  void BodyFinished(const std::shared_ptr<Transfer>& t);
  void ResumeRecv(const std::shared_ptr<Transfer>& t);
  void Shutdown();

 private:
  struct Sock;

  static int socketCb(CURL*, curl_socket_t fd, int what, void* self, void*);
  static int timerCb(CURLM*, long ms, void* self);
  static curl_socket_t openSocketCb(void* self, curlsocktype purpose, curl_sockaddr* a);
  static int closeSocketCb(void* self, curl_socket_t fd);

  curl_socket_t openSocket(curlsocktype purpose, curl_sockaddr* a);
  int closeSocket(curl_socket_t fd);
  void onSocket(curl_socket_t fd, int what);
  void arm(const std::shared_ptr<Sock>& s);
  void startWait(const std::shared_ptr<Sock>& s, bool read);
  void onReady(const std::shared_ptr<Sock>& s, bool read, const boost::system::error_code& ec);
  void onTimer(long ms);
  void armTimer(asio::steady_timer::time_point at);
  void onTimerFired();
  void kick();
  // Arms the transfer's whole-exchange limit, or with head its answer-head limit.
  void limit(const std::shared_ptr<Transfer>& t, std::optional<asio::steady_timer>& timer, bool head);
  void checkDone();
  void finish(const std::shared_ptr<Transfer>& t, std::optional<Error> err, bool dropBuffered);
  CURL* takeHandle(bool streaming, bool& fresh);
  void returnHandle(CURL* e, bool streaming, bool clean);

  asio::io_context& io_;
  asio::any_io_executor ex_;
  EngineOptions opt_;
  std::shared_ptr<const TransferSettings> settings_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  bool closed_ = false;

  // curl's one timeout: armed only when it moves earlier; a wait that fires
  // before a later deadline just waits on.
  asio::steady_timer timer_;
  std::optional<asio::steady_timer::time_point> want_;
  asio::steady_timer::time_point armed_{};
  bool timerPending_ = false, kickPosted_ = false;

  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<CURL*> idle_[2];  // by kind: buffered, streamed
};

// Runs task on the engine's loop: directly when the caller's executor is on it,
// else through a coroutine spawned there (the caller resumes on its own
// executor).
template <class T>
Task<T> OnEngine(std::shared_ptr<Engine> e, Task<T> task) {
  auto ex = co_await asio::this_coro::executor;
  if (e->Serves(ex)) co_return co_await std::move(task);
  auto op = asio::co_spawn(e->Executor(), std::move(task), asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace tw::net::curl
