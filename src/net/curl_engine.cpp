#include "net/curl_engine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <mutex>

namespace tw::net::curl {
namespace {

using ErrorCode = boost::system::error_code;
using std::chrono::milliseconds;

std::once_flag gCurlInit;

}  // namespace

// A descriptor curl wants watched: its own connections (opened by us as Asio
// sockets) or, rarely, a descriptor curl made itself (the resolver's wake-up
// pair), watched through a duplicate so that its close stays curl's business.
struct Engine::Sock {
  explicit Sock(const asio::any_io_executor& ex) : tcp(ex) {}
  asio::ip::tcp::socket tcp;
  std::optional<asio::posix::stream_descriptor> foreign;
  curl_socket_t fd = CURL_SOCKET_BAD;
  int want = 0;
  bool reading = false, writing = false, closed = false;
  void Close() {
    closed = true;
    ErrorCode ec;
    if (foreign)
      foreign->close(ec);
    else
      tcp.close(ec);
  }
};

Engine::Engine(asio::io_context& io, EngineOptions opt, std::shared_ptr<const TransferSettings> settings)
    : io_(io), ex_(io.get_executor()), opt_(opt), settings_(std::move(settings)), timer_(io) {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
  share_ = curl_share_init();
  if (!multi_ || !share_) throw std::bad_alloc();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::socketCb);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::timerCb);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, opt_.maxIdleConnections);
  // TLS sessions are resumed across this engine's handles (curl bounds the
  // cache); one loop uses the share, so it needs no lock.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Engine::~Engine() {
  Shutdown();
  for (auto& idle : idle_) {
    for (CURL* e : idle) curl_easy_cleanup(e);
    idle.clear();
  }
  if (share_) curl_share_cleanup(share_);
}

bool Engine::OnLoop() const { return io_.get_executor().running_in_this_thread(); }

bool Engine::Serves(const asio::any_io_executor& ex) const {
  return &asio::query(ex, asio::execution::context) == static_cast<asio::execution_context*>(&io_);
}

int Engine::socketCb(CURL*, curl_socket_t fd, int what, void* self, void*) {
  static_cast<Engine*>(self)->onSocket(fd, what);
  return 0;
}
int Engine::timerCb(CURLM*, long ms, void* self) {
  static_cast<Engine*>(self)->onTimer(ms);
  return 0;
}
curl_socket_t Engine::openSocketCb(void* self, curlsocktype purpose, curl_sockaddr* a) {
  return static_cast<Engine*>(self)->openSocket(purpose, a);
}
int Engine::closeSocketCb(void* self, curl_socket_t fd) { return static_cast<Engine*>(self)->closeSocket(fd); }

// --- handles ---

// Exchanges reuse the handles (their options and buffers) of earlier ones of the
// same kind: a relay's handle keeps its small receive buffer for the next relay.
CURL* Engine::takeHandle(bool streaming, bool& fresh) {
  auto& idle = idle_[streaming];
  fresh = idle.empty();
  if (fresh) return curl_easy_init();
  CURL* e = idle.back();
  idle.pop_back();
  return e;
}

// Only a handle whose exchange ended cleanly is kept; one cut off mid-way goes.
void Engine::returnHandle(CURL* e, bool streaming, bool clean) {
  auto& idle = idle_[streaming];
  if (clean && !closed_ && idle.size() < opt_.idleHandles) {
    idle.push_back(e);
    return;
  }
  curl_easy_cleanup(e);
}

// --- sockets ---

curl_socket_t Engine::openSocket(curlsocktype purpose, curl_sockaddr* a) {
  if (purpose != CURLSOCKTYPE_IPCXN || a->socktype != SOCK_STREAM || (a->family != AF_INET && a->family != AF_INET6))
    return CURL_SOCKET_BAD;
  auto s = std::make_shared<Sock>(ex_);
  ErrorCode ec;
  s->tcp.open(a->family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
  if (ec) return CURL_SOCKET_BAD;
  s->fd = s->tcp.native_handle();
  // A watcher of a curl-made descriptor whose number the system handed out again.
  if (auto it = socks_.find(s->fd); it != socks_.end()) it->second->Close();
  socks_[s->fd] = s;
  return s->fd;
}

int Engine::closeSocket(curl_socket_t fd) {
  auto it = socks_.find(fd);
  if (it == socks_.end() || it->second->foreign) return ::close(fd);
  it->second->Close();
  socks_.erase(it);
  return 0;
}

void Engine::onSocket(curl_socket_t fd, int what) {
  auto it = socks_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == socks_.end()) return;
    it->second->want = 0;
    if (it->second->foreign) {
      it->second->Close();
      socks_.erase(it);
    }
    // Our own sockets may wait in the connection cache; a stale wait on them is
    // ignored when it fires.
    return;
  }
  if (closed_) return;
  if (it == socks_.end()) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return;  // curl's own timeouts still poll it
    auto s = std::make_shared<Sock>(ex_);
    s->fd = fd;
    s->foreign.emplace(ex_);
    ErrorCode ec;
    s->foreign->assign(dup, ec);
    if (ec) {
      ::close(dup);
      return;
    }
    it = socks_.emplace(fd, std::move(s)).first;
  }
  it->second->want = what;
  arm(it->second);
}

void Engine::arm(const std::shared_ptr<Sock>& s) {
  if ((s->want & CURL_POLL_IN) && !s->reading) {
    s->reading = true;
    startWait(s, true);
  }
  if ((s->want & CURL_POLL_OUT) && !s->writing) {
    s->writing = true;
    startWait(s, false);
  }
}

void Engine::startWait(const std::shared_ptr<Sock>& s, bool read) {
  auto h = [self = shared_from_this(), s, read](const ErrorCode& ec) { self->onReady(s, read, ec); };
  if (s->foreign)
    s->foreign->async_wait(read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                           std::move(h));
  else
    s->tcp.async_wait(read ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write, std::move(h));
}

void Engine::onReady(const std::shared_ptr<Sock>& s, bool read, const ErrorCode& ec) {
  (read ? s->reading : s->writing) = false;
  if (s->closed || closed_ || ec == asio::error::operation_aborted) return;
  if (!(s->want & (read ? CURL_POLL_IN : CURL_POLL_OUT))) return;  // curl lost interest meanwhile
  int flags = (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT) | (ec ? CURL_CSELECT_ERR : 0);
  int running = 0;
  curl_multi_socket_action(multi_, s->fd, flags, &running);
  checkDone();
  if (!s->closed) arm(s);
}

// --- curl's timer ---

void Engine::onTimer(long ms) {
  if (closed_) return;
  if (ms < 0) {
    want_.reset();  // a pending wait fires and finds nothing to do
    return;
  }
  if (ms == 0) {
    // Never act inside curl's callback: run from the loop, right after it.
    want_.reset();
    kick();
    return;
  }
  auto at = asio::steady_timer::clock_type::now() + milliseconds(ms);
  want_ = at;
  if (timerPending_ && armed_ <= at) return;  // fires first, then waits on
  armTimer(at);
}

void Engine::armTimer(asio::steady_timer::time_point at) {
  armed_ = at;
  timerPending_ = true;
  timer_.expires_at(at);  // cancels a pending wait, whose handler then does nothing
  timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
    if (ec == asio::error::operation_aborted) return;
    self->timerPending_ = false;
    self->onTimerFired();
  });
}

void Engine::onTimerFired() {
  if (closed_ || !want_) return;
  if (asio::steady_timer::clock_type::now() < *want_) {
    armTimer(*want_);
    return;
  }
  want_.reset();
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  checkDone();
}

void Engine::kick() {
  if (kickPosted_) return;
  kickPosted_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->kickPosted_ = false;
    if (self->closed_) return;
    int running = 0;
    curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    self->checkDone();
  });
}

// --- transfer life ---

void Engine::Start(const std::shared_ptr<Transfer>& t) {
  if (t->done) return;
  if (closed_) {
    finish(t, t->Fault("outbound client closed"), false);
    return;
  }
  bool fresh = false;
  CURL* e = takeHandle(t->streaming, fresh);
  if (!e) {
    finish(t, t->Fault("cannot create a transfer"), false);
    return;
  }
  auto st = Configure(*t, e, fresh, *settings_);
  bool ok = static_cast<bool>(st);
  auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK; };
  if (fresh) {
    set(CURLOPT_SHARE, share_);
    set(CURLOPT_OPENSOCKETFUNCTION, &Engine::openSocketCb);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_CLOSESOCKETFUNCTION, &Engine::closeSocketCb);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  }
  if (!ok) {
    finish(t, st ? t->Fault("cannot set up the transfer") : st.error(), false);
    return;
  }
  if (auto mc = curl_multi_add_handle(multi_, e); mc != CURLM_OK) {
    finish(t, t->Fault(curl_multi_strerror(mc)), false);
    return;
  }
  t->added = true;
  t->started = std::chrono::steady_clock::now();
  active_.emplace(e, t);
  if (t->total.count() > 0) limit(t, t->deadline, false);
  // With a pushed body, the head limit starts once the body is complete (BodyFinished):
  // a slow sender is not the upstream's fault.
  if (!t->upload && t->headLimit.count() > 0) limit(t, t->headDeadline, true);
  if (t->cancel) {
    // Emitted on any thread (or at once, when it already was): always through the loop.
    t->cancelId = t->cancel->Connect([we = weak_from_this(), wt = std::weak_ptr(t), ex = ex_] {
      asio::post(ex, [we, wt] {
        auto e = we.lock();
        auto t = wt.lock();
        if (e && t) e->Abort(t, t->Canceled());
      });
    });
  }
}

// The text is made only when the limit is reached.
void Engine::limit(const std::shared_ptr<Transfer>& t, std::optional<asio::steady_timer>& timer, bool head) {
  timer.emplace(ex_, head ? t->headLimit : t->total);
  timer->async_wait([we = weak_from_this(), wt = std::weak_ptr(t), head](const ErrorCode& ec) {
    auto e = we.lock();
    auto t = wt.lock();
    if (ec || !e || !t) return;
    e->Abort(t, t->Deadline(head ? fmt::format("no answer head within {}", Dur(t->headLimit))
                                 : fmt::format("time limit of {} reached", Dur(t->total))));
  });
}

void Engine::BodyFinished(const std::shared_ptr<Transfer>& t) {
  if (t->done) return;
  if (!t->headSeen && !t->headDeadline && t->headLimit.count() > 0) limit(t, t->headDeadline, true);
  ResumeSend(t);
}

void Engine::checkDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURLcode rc = msg->data.result;
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    auto t = it->second;
    std::optional<Error> err = t->failure;
    if (!err && rc != CURLE_OK) {
      err = t->Fault(t->errbuf[0] ? std::string_view(t->errbuf) : curl_easy_strerror(rc));
      if (rc == CURLE_OPERATION_TIMEDOUT) err = err->Mark(ErrDeadlineExceeded);
    }
    finish(t, std::move(err), false);
  }
}

// Every exchange ends here, exactly once: answered, failed, timed out, cancelled
// or cut by the client's shutdown. t->error holds the outcome afterwards.
void Engine::finish(const std::shared_ptr<Transfer>& t, std::optional<Error> err, bool dropBuffered) {
  if (t->done) return;
  t->done = true;
  t->deadline.reset();
  t->headDeadline.reset();
  if (t->cancel && t->cancelId) t->cancel->Disconnect(t->cancelId);
  long code = 0;
  if (CURL* e = t->easy) {
    bool clean = !err;
    if (t->added) {
      // A transfer removed before its end takes its connection with it (never reused).
      curl_multi_remove_handle(multi_, e);
      active_.erase(e);
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    }
    t->easy = nullptr;
    returnHandle(e, t->streaming, clean);
  }
  t->error = std::move(err);
  if (!t->headReady && !t->error) {
    t->headReady = true;
    t->head.status = t->headSeen ? t->status : static_cast<int>(code);
    t->head.headers = std::move(t->hdrs);
  }
  if (t->error && dropBuffered) {
    t->chunks.clear();
    t->buffered = 0;
  }
  if (settings_->onEnd) {
    ExchangeEnd end;
    end.method = t->method;
    end.url = t->LogUrl();
    end.status = t->headReady ? t->head.status : 0;
    end.error = t->error ? &*t->error : nullptr;
    end.streamed = t->streaming;
    if (t->added) end.elapsed = std::chrono::steady_clock::now() - t->started;
    settings_->onEnd(end);
  }
  t->WakeAll();
}

void Engine::ResumeSend(const std::shared_ptr<Transfer>& t) {
  if (t->done || !t->sendPaused) return;
  t->sendPaused = false;
  curl_easy_pause(t->easy, t->recvPaused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  checkDone();
}

void Engine::ResumeRecv(const std::shared_ptr<Transfer>& t) {
  if (t->done || !t->recvPaused || t->buffered >= t->bufferLimit) return;
  t->recvPaused = false;
  // May deliver the held piece through the write callback right away (and pause again).
  curl_easy_pause(t->easy, t->sendPaused ? CURLPAUSE_SEND : CURLPAUSE_CONT);
  checkDone();
}

void Engine::Shutdown() {
  if (closed_) return;
  closed_ = true;
  std::vector<std::shared_ptr<Transfer>> all;
  for (auto& [e, t] : active_) all.push_back(t);
  for (auto& t : all) finish(t, t->Fault("outbound client closed"), true);
  timer_.cancel();
  want_.reset();
  curl_multi_cleanup(multi_);  // closes the cached connections through closeSocket
  multi_ = nullptr;
  for (auto& [fd, s] : socks_) s->Close();
  socks_.clear();
  for (auto& idle : idle_) {
    for (CURL* e : idle) curl_easy_cleanup(e);
    idle.clear();
  }
}

}  // namespace tw::net::curl
