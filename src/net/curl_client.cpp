#include "net/curl_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "net/event.hpp"
#include "net/url.hpp"

namespace tw::net {
namespace {

using ErrorCode = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using std::chrono::milliseconds;

std::once_flag gCurlInit;

std::string Dur(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 32 || c >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  return true;
}

bool ValidValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IEquals(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Loopback never goes through a proxy (the local stack and tests live there), on
// top of whatever no_proxy the environment gives.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  if (Trim(list) == "*") return "*";
  if (!list.empty()) list += ',';
  return list + "127.0.0.1,localhost,::1";
}

}  // namespace

// One exchange. While curl may call back into it, the strand owns it through
// Multi::active_; the caller holds it too, so either side may let go first.
struct Transfer {
  // Set up before the transfer starts, then read-only.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string method, logUrl;
  std::string postBody;  // curl sends it in place
  bool streaming = false, upload = false;
  std::size_t maxBody = 0, bufferLimit = 0;
  std::optional<std::uint64_t> bodyLength;
  milliseconds total{0}, headLimit{0};
  std::shared_ptr<CancelSignal> cancel;
  std::atomic<std::size_t>* peak = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Strand only.
  bool added = false, finished = false, headSeen = false;
  std::size_t cancelId = 0;
  int status = 0;
  std::vector<Header> hdrs;
  std::string body;               // buffered answers; read by the caller once done
  std::optional<Error> failure;   // our own reason to stop, preferred over curl's text
  std::optional<asio::steady_timer> deadline, headDeadline;

  // Shared with the caller, under mu.
  std::mutex mu;
  bool headReady = false, done = false;
  OutResponse head;
  std::optional<Error> error;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool recvPaused = false, recvResumePosted = false;
  std::deque<std::string> pieces;
  std::size_t pieceOff = 0;
  std::uint64_t pushed = 0, taken = 0, bodyBytes = 0;
  bool bodyFinished = false, sendPaused = false, sendResumePosted = false;

  Event headEv, dataEv, sendEv, doneEv;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  Error Fault(std::string_view why) const { return Error(fmt::format("{} {}: {}", method, logUrl, why)); }
  Error Deadline(std::string_view why) const {
    return Error(ErrDeadlineExceeded,
                 fmt::format("{} {}: {} ({})", method, logUrl, ErrDeadlineExceeded.text, why));
  }
  Error Canceled() const {
    return Error(ErrCanceled, fmt::format("{} {}: {}", method, logUrl, ErrCanceled.text));
  }
  void WakeAll() {
    headEv.Set();
    dataEv.Set();
    sendEv.Set();
    doneEv.Set();
  }
};

class CurlClient::Multi : public std::enable_shared_from_this<Multi> {
 public:
  Multi(asio::io_context& io, CurlClientOptions opt)
      : strand_(asio::make_strand(io)), timer_(strand_), opt_(opt), noproxy_(NoProxyList()) {
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    if (!multi_) throw std::bad_alloc();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::socketCb);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::timerCb);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, opt_.maxIdleConnections);
  }
  ~Multi() { Shutdown(); }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  Result<std::shared_ptr<Transfer>> Prepare(OutRequest& req, const StreamOptions* so);

  void Start(std::shared_ptr<Transfer> t) {
    asio::post(strand_, [self = shared_from_this(), t = std::move(t)] { self->add(t); });
  }
  template <class F>
  void Post(F f) {
    asio::post(strand_, std::move(f));
  }

  // Strand only from here.
  void Abort(const std::shared_ptr<Transfer>& t, Error e) { finish(t, std::move(e), true); }
  void ResumeSend(const std::shared_ptr<Transfer>& t);
  // The caller pushed the whole request body: the head limit starts now.
  void BodyFinished(const std::shared_ptr<Transfer>& t);
  void ResumeRecv(const std::shared_ptr<Transfer>& t);
  void Shutdown();

  std::atomic<std::size_t> peak{0};

 private:
  // A descriptor curl wants watched: its own connections (opened by us as Asio
  // sockets) or, rarely, a descriptor curl made itself (the resolver's wake-up
  // pair), watched through a duplicate so that its close stays curl's business.
  struct Sock {
    explicit Sock(const Strand& s) : tcp(s) {}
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

  static int socketCb(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Multi*>(self)->onSocket(fd, what);
    return 0;
  }
  static int timerCb(CURLM*, long ms, void* self) {
    static_cast<Multi*>(self)->onTimer(ms);
    return 0;
  }
  static curl_socket_t openSocketCb(void* self, curlsocktype purpose, curl_sockaddr* a) {
    return static_cast<Multi*>(self)->openSocket(purpose, a);
  }
  static int closeSocketCb(void* self, curl_socket_t fd) {
    return static_cast<Multi*>(self)->closeSocket(fd);
  }
  static size_t headerCb(char* p, size_t size, size_t n, void* ud);
  static size_t writeCb(char* p, size_t size, size_t n, void* ud);
  static size_t readCb(char* p, size_t size, size_t n, void* ud);

  curl_socket_t openSocket(curlsocktype purpose, curl_sockaddr* a);
  int closeSocket(curl_socket_t fd);
  void onSocket(curl_socket_t fd, int what);
  void arm(const std::shared_ptr<Sock>& s);
  void startWait(const std::shared_ptr<Sock>& s, bool read);
  void onReady(const std::shared_ptr<Sock>& s, bool read, const ErrorCode& ec);
  void onTimer(long ms);
  void add(const std::shared_ptr<Transfer>& t);
  void limit(const std::shared_ptr<Transfer>& t, std::optional<asio::steady_timer>& timer, milliseconds d,
             std::string why);
  void checkDone();
  void finish(const std::shared_ptr<Transfer>& t, std::optional<Error> err, bool dropBuffered);

 public:
  Strand strand_;

 private:
  asio::steady_timer timer_;
  CurlClientOptions opt_;
  std::string noproxy_;
  CURLM* multi_ = nullptr;
  bool closed_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

using Multi = CurlClient::Multi;

Result<std::shared_ptr<Transfer>> Multi::Prepare(OutRequest& req, const StreamOptions* so) {
  auto t = std::make_shared<Transfer>();
  t->method = req.method;
  t->logUrl = UrlForLog(req.url);
  if (!IsToken(req.method)) return Fail(t->Fault("invalid request method"));
  t->easy = curl_easy_init();
  if (!t->easy) return Fail(t->Fault("cannot create a transfer"));
  t->streaming = so != nullptr;
  t->upload = so && so->hasBody;
  t->bodyLength = so ? so->bodyLength : std::nullopt;
  t->maxBody = req.maxResponseBody;
  t->bufferLimit = std::max<std::size_t>(opt_.streamBuffer, 1);
  t->peak = &peak;
  t->cancel = std::move(req.cancel);
  t->total = req.timeout;
  if (so && so->totalTimeout.count() > 0 && (t->total.count() <= 0 || so->totalTimeout < t->total))
    t->total = so->totalTimeout;
  if (so) t->headLimit = so->headTimeout;

  CURL* e = t->easy;
  bool ok = true;
  auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK; };
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PATH_AS_IS, 1L);  // relays forward paths as given
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_NOPROXY, noproxy_.c_str());
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_ERRORBUFFER, t->errbuf);
  set(CURLOPT_OPENSOCKETFUNCTION, &Multi::openSocketCb);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  set(CURLOPT_CLOSESOCKETFUNCTION, &Multi::closeSocketCb);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  set(CURLOPT_HEADERFUNCTION, &Multi::headerCb);
  set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
  set(CURLOPT_WRITEFUNCTION, &Multi::writeCb);
  set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));

  bool hasType = false, hasAccept = false, hasExpect = false;
  auto addLine = [&](const std::string& line) {
    auto* n = curl_slist_append(t->headers, line.c_str());
    if (!n) ok = false;
    else t->headers = n;
  };
  for (const auto& h : req.headers) {
    if (!IsToken(h.name)) return Fail(t->Fault("invalid request header name"));
    if (!ValidValue(h.value)) return Fail(t->Fault(fmt::format("invalid value of request header {}", h.name)));
    // The framing follows the body given, not the caller's copy of old headers.
    if (IEquals(h.name, "Content-Length") || IEquals(h.name, "Transfer-Encoding")) continue;
    hasType = hasType || IEquals(h.name, "Content-Type");
    hasAccept = hasAccept || IEquals(h.name, "Accept");
    hasExpect = hasExpect || IEquals(h.name, "Expect");
    // "Name;" is curl's way to send an empty value ("Name:" would drop the header).
    addLine(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }

  const std::string& m = req.method;
  if (t->upload) {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
    set(CURLOPT_READFUNCTION, &Multi::readCb);
    set(CURLOPT_READDATA, static_cast<void*>(t.get()));
    set(CURLOPT_INFILESIZE_LARGE, curl_off_t(t->bodyLength ? curl_off_t(*t->bodyLength) : -1));
    set(CURLOPT_UPLOAD_BUFFERSIZE, 16384L);  // the smallest: streams are many, pieces small
    if (!req.body.empty()) {
      if (t->bodyLength && req.body.size() > *t->bodyLength)
        return Fail(t->Fault("request body longer than its declared length"));
      t->bodyBytes = req.body.size();
      t->pieces.push_back(std::move(req.body));
      t->pushed = 1;
    }
  } else if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    t->postBody = std::move(req.body);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->postBody.size()));
    set(CURLOPT_POSTFIELDS, t->postBody.data());
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
    if (!hasType) addLine("Content-Type:");  // curl would claim a form otherwise
  } else if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (m != "GET") {
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  // Only the caller's headers: no "Expect: 100-continue" round trip, no default Accept.
  if (!hasExpect) addLine("Expect:");
  if (!hasAccept) addLine("Accept:");
  set(CURLOPT_HTTPHEADER, t->headers);
  if (!ok) return Fail(t->Fault("cannot set up the transfer"));
  return t;
}

// --- curl callbacks (all on the strand, inside curl calls) ---

size_t Multi::headerCb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->headSeen) return len;  // trailers
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->hdrs.clear();
    t->status = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos)
      std::from_chars(line.data() + sp + 1, line.data() + line.size(), t->status);
  } else if (line.empty()) {
    if (t->status < 200) {  // an interim answer: the final one follows
      t->hdrs.clear();
      return len;
    }
    t->headSeen = true;
    if (t->headDeadline) t->headDeadline->cancel();
    {
      std::lock_guard lk(t->mu);
      t->headReady = true;
      t->head.status = t->status;
      t->head.headers = std::move(t->hdrs);
    }
    t->headEv.Set();
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!t->hdrs.empty()) {
      auto& v = t->hdrs.back().value;
      v += ' ';
      v += Trim(line);
    }
  } else if (auto c = line.find(':'); c != std::string_view::npos) {
    t->hdrs.push_back({std::string(Trim(line.substr(0, c))), std::string(Trim(line.substr(c + 1)))});
  }
  return len;
}

size_t Multi::writeCb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (!t->streaming) {
    if (t->body.size() + len > t->maxBody) {
      t->failure = t->Fault(fmt::format("answer body larger than {} bytes", t->maxBody));
      return 0;
    }
    t->body.append(p, len);
    return len;
  }
  std::lock_guard lk(t->mu);
  if (t->buffered >= t->bufferLimit) {
    // curl keeps this piece and stops reading the socket until we unpause.
    t->recvPaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->chunks.emplace_back(p, len);
  t->buffered += len;
  auto cur = t->peak->load(std::memory_order_relaxed);
  while (t->buffered > cur && !t->peak->compare_exchange_weak(cur, t->buffered)) {
  }
  t->dataEv.Set();
  return len;
}

size_t Multi::readCb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t cap = size * n, got = 0;
  std::lock_guard lk(t->mu);
  while (got < cap && !t->pieces.empty()) {
    const auto& f = t->pieces.front();
    size_t c = std::min(cap - got, f.size() - t->pieceOff);
    std::memcpy(p + got, f.data() + t->pieceOff, c);
    got += c;
    t->pieceOff += c;
    if (t->pieceOff == f.size()) {
      t->pieces.pop_front();
      t->pieceOff = 0;
      ++t->taken;
    }
  }
  if (got) {
    t->sendEv.Set();
    return got;
  }
  if (t->bodyFinished) return 0;
  t->sendPaused = true;
  return CURL_READFUNC_PAUSE;
}

curl_socket_t Multi::openSocket(curlsocktype purpose, curl_sockaddr* a) {
  if (purpose != CURLSOCKTYPE_IPCXN || a->socktype != SOCK_STREAM ||
      (a->family != AF_INET && a->family != AF_INET6))
    return CURL_SOCKET_BAD;
  auto s = std::make_shared<Sock>(strand_);
  ErrorCode ec;
  s->tcp.open(a->family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
  if (ec) return CURL_SOCKET_BAD;
  s->fd = s->tcp.native_handle();
  // A watcher of a curl-made descriptor whose number the system handed out again.
  if (auto it = socks_.find(s->fd); it != socks_.end()) it->second->Close();
  socks_[s->fd] = s;
  return s->fd;
}

int Multi::closeSocket(curl_socket_t fd) {
  auto it = socks_.find(fd);
  if (it == socks_.end() || it->second->foreign) return ::close(fd);
  it->second->Close();
  socks_.erase(it);
  return 0;
}

void Multi::onSocket(curl_socket_t fd, int what) {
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
    auto s = std::make_shared<Sock>(strand_);
    s->fd = fd;
    s->foreign.emplace(strand_);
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

void Multi::arm(const std::shared_ptr<Sock>& s) {
  if ((s->want & CURL_POLL_IN) && !s->reading) {
    s->reading = true;
    startWait(s, true);
  }
  if ((s->want & CURL_POLL_OUT) && !s->writing) {
    s->writing = true;
    startWait(s, false);
  }
}

void Multi::startWait(const std::shared_ptr<Sock>& s, bool read) {
  auto h = [self = shared_from_this(), s, read](const ErrorCode& ec) { self->onReady(s, read, ec); };
  if (s->foreign)
    s->foreign->async_wait(read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                           std::move(h));
  else
    s->tcp.async_wait(read ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write, std::move(h));
}

void Multi::onReady(const std::shared_ptr<Sock>& s, bool read, const ErrorCode& ec) {
  (read ? s->reading : s->writing) = false;
  if (s->closed || closed_ || ec == asio::error::operation_aborted) return;
  if (!(s->want & (read ? CURL_POLL_IN : CURL_POLL_OUT))) return;  // curl lost interest meanwhile
  int flags = (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT) | (ec ? CURL_CSELECT_ERR : 0);
  int running = 0;
  curl_multi_socket_action(multi_, s->fd, flags, &running);
  checkDone();
  if (!s->closed) arm(s);
}

void Multi::onTimer(long ms) {
  if (closed_) return;
  if (ms < 0) {
    timer_.cancel();
    return;
  }
  // Never act inside curl's callback: the timer fires from the loop, even at 0 ms.
  timer_.expires_after(milliseconds(ms));
  timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
    if (ec || self->closed_) return;
    int running = 0;
    curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    self->checkDone();
  });
}

// --- transfer life (strand) ---

void Multi::add(const std::shared_ptr<Transfer>& t) {
  if (t->finished) return;
  if (closed_) {
    finish(t, t->Fault("outbound client closed"), false);
    return;
  }
  if (auto mc = curl_multi_add_handle(multi_, t->easy); mc != CURLM_OK) {
    finish(t, t->Fault(curl_multi_strerror(mc)), false);
    return;
  }
  t->added = true;
  active_.emplace(t->easy, t);
  std::weak_ptr<Multi> wm = weak_from_this();
  std::weak_ptr<Transfer> wt = t;
  if (t->total.count() > 0) limit(t, t->deadline, t->total, fmt::format("time limit of {} reached", Dur(t->total)));
  // With a pushed body, the head limit starts once the body is complete (BodyFinished):
  // a slow sender is not the upstream's fault.
  if (!t->upload && t->headLimit.count() > 0)
    limit(t, t->headDeadline, t->headLimit, fmt::format("no answer head within {}", Dur(t->headLimit)));
  if (t->cancel) {
    // May run at once (already emitted) or on any thread: always hop to the strand.
    t->cancelId = t->cancel->Connect([wm, wt, strand = strand_] {
      asio::post(strand, [wm, wt] {
        auto m = wm.lock();
        auto t = wt.lock();
        if (m && t) m->Abort(t, t->Canceled());
      });
    });
  }
}

void Multi::limit(const std::shared_ptr<Transfer>& t, std::optional<asio::steady_timer>& timer, milliseconds d,
                  std::string why) {
  timer.emplace(strand_, d);
  timer->async_wait([wm = weak_from_this(), wt = std::weak_ptr(t), why = std::move(why)](const ErrorCode& ec) {
    auto m = wm.lock();
    auto t = wt.lock();
    if (ec || !m || !t) return;
    m->Abort(t, t->Deadline(why));
  });
}

void Multi::BodyFinished(const std::shared_ptr<Transfer>& t) {
  if (t->finished) return;
  if (!t->headSeen && !t->headDeadline && t->headLimit.count() > 0)
    limit(t, t->headDeadline, t->headLimit, fmt::format("no answer head within {}", Dur(t->headLimit)));
  ResumeSend(t);
}

void Multi::checkDone() {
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

void Multi::finish(const std::shared_ptr<Transfer>& t, std::optional<Error> err, bool dropBuffered) {
  if (t->finished) return;
  t->finished = true;
  t->deadline.reset();
  t->headDeadline.reset();
  if (t->cancel && t->cancelId) t->cancel->Disconnect(t->cancelId);
  long code = 0;
  if (t->added) {
    // A transfer removed before its end takes its connection with it (never reused).
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(t->easy);
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  }
  curl_easy_cleanup(t->easy);
  t->easy = nullptr;
  {
    std::lock_guard lk(t->mu);
    t->done = true;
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
  }
  t->WakeAll();
}

void Multi::ResumeSend(const std::shared_ptr<Transfer>& t) {
  int mask;
  {
    std::lock_guard lk(t->mu);
    t->sendResumePosted = false;
    if (t->finished || !t->sendPaused) return;
    t->sendPaused = false;
    mask = t->recvPaused ? CURLPAUSE_RECV : CURLPAUSE_CONT;
  }
  curl_easy_pause(t->easy, mask);
  checkDone();
}

void Multi::ResumeRecv(const std::shared_ptr<Transfer>& t) {
  int mask;
  {
    std::lock_guard lk(t->mu);
    t->recvResumePosted = false;
    if (t->finished || !t->recvPaused || t->buffered >= t->bufferLimit) return;
    t->recvPaused = false;
    mask = t->sendPaused ? CURLPAUSE_SEND : CURLPAUSE_CONT;
  }
  // May deliver the held piece through writeCb right away (and pause again).
  curl_easy_pause(t->easy, mask);
  checkDone();
}

void Multi::Shutdown() {
  if (closed_) return;
  closed_ = true;
  std::vector<std::shared_ptr<Transfer>> all;
  for (auto& [e, t] : active_) all.push_back(t);
  for (auto& t : all) finish(t, t->Fault("outbound client closed"), true);
  timer_.cancel();
  curl_multi_cleanup(multi_);  // closes the cached connections through closeSocket
  multi_ = nullptr;
  for (auto& [fd, s] : socks_) s->Close();
  socks_.clear();
}

// --- the streaming form ---

namespace {

class CurlStream final : public Stream {
 public:
  CurlStream(std::shared_ptr<Multi> m, std::shared_ptr<Transfer> t) : m_(std::move(m)), t_(std::move(t)) {}
  ~CurlStream() override { Cancel(); }

  Task<Status> WriteBody(std::string_view piece) override;
  Task<Status> FinishBody() override;
  Task<Result<OutResponse>> Head() override;
  Task<Result<std::string>> Next() override;
  void Cancel() override;

 private:
  std::shared_ptr<Multi> m_;
  std::shared_ptr<Transfer> t_;
};

Task<Status> CurlStream::WriteBody(std::string_view piece) {
  auto& t = *t_;
  if (piece.empty()) co_return Status{};
  std::uint64_t seq = 0;
  bool resume = false;
  {
    std::lock_guard lk(t.mu);
    if (t.done) co_return Fail(t.error ? *t.error : t.Fault("exchange already ended"));
    if (!t.upload) co_return Fail(t.Fault("no request body was declared"));
    if (t.bodyFinished) co_return Fail(t.Fault("request body already finished"));
    if (t.bodyLength && t.bodyBytes + piece.size() > *t.bodyLength)
      co_return Fail(t.Fault("request body longer than its declared length"));
    t.pieces.emplace_back(piece);
    t.bodyBytes += piece.size();
    seq = ++t.pushed;
    if (t.sendPaused && !t.sendResumePosted) resume = t.sendResumePosted = true;
  }
  if (resume) m_->Post([m = m_, t = t_] { m->ResumeSend(t); });
  for (;;) {
    {
      std::lock_guard lk(t.mu);
      if (t.taken >= seq) co_return Status{};
      if (t.done)
        co_return Fail(t.error ? *t.error : t.Fault("upstream ended the exchange before taking the whole request body"));
    }
    co_await t.sendEv.Wait();
  }
}

Task<Status> CurlStream::FinishBody() {
  auto& t = *t_;
  {
    std::lock_guard lk(t.mu);
    if (t.done) co_return t.error ? Status(Fail(*t.error)) : Status{};
    if (!t.upload || t.bodyFinished) co_return Status{};
    if (t.bodyLength && t.bodyBytes != *t.bodyLength) {
      auto err = t.Fault(fmt::format("request body of {} bytes, {} declared", t.bodyBytes, *t.bodyLength));
      m_->Post([m = m_, tp = t_, err] { m->Abort(tp, err); });
      co_return Fail(err);
    }
    t.bodyFinished = true;
  }
  m_->Post([m = m_, t = t_] { m->BodyFinished(t); });
  co_return Status{};
}

Task<Result<OutResponse>> CurlStream::Head() {
  auto& t = *t_;
  for (;;) {
    {
      std::lock_guard lk(t.mu);
      if (t.headReady) {
        OutResponse r;
        r.status = t.head.status;
        r.headers = t.head.headers;
        co_return r;
      }
      if (t.done) co_return Fail(t.error ? *t.error : t.Fault("exchange ended without an answer"));
    }
    co_await t.headEv.Wait();
  }
}

Task<Result<std::string>> CurlStream::Next() {
  auto& t = *t_;
  for (;;) {
    std::string out;
    bool resume = false;
    {
      std::lock_guard lk(t.mu);
      if (!t.chunks.empty()) {
        if (t.chunks.size() == 1) {
          out = std::move(t.chunks.front());
        } else {
          out.reserve(t.buffered);
          for (const auto& c : t.chunks) out += c;
        }
        t.chunks.clear();
        t.buffered = 0;
        if (t.recvPaused && !t.recvResumePosted) resume = t.recvResumePosted = true;
      } else if (t.done) {
        if (t.error) co_return Fail(*t.error);
        co_return std::string();
      }
    }
    if (!out.empty()) {
      if (resume) m_->Post([m = m_, t = t_] { m->ResumeRecv(t); });
      co_return out;
    }
    co_await t.dataEv.Wait();
  }
}

void CurlStream::Cancel() {
  {
    std::lock_guard lk(t_->mu);
    if (t_->done) return;
  }
  m_->Post([m = m_, t = t_] { m->Abort(t, t->Canceled()); });
}

}  // namespace

// --- the client ---

CurlClient::CurlClient(asio::io_context& io, CurlClientOptions opt) : m_(std::make_shared<Multi>(io, opt)) {}

CurlClient::~CurlClient() {
  m_->Post([m = m_] { m->Shutdown(); });
}

std::size_t CurlClient::PeakStreamBuffered() const { return m_->peak.load(); }

Task<Result<OutResponse>> CurlClient::Do(OutRequest req) {
  auto prepared = m_->Prepare(req, nullptr);
  if (!prepared) co_return Fail(prepared.error());
  std::shared_ptr<Transfer> t = std::move(*prepared);
  m_->Start(t);
  for (;;) {
    {
      std::lock_guard lk(t->mu);
      if (t->done) break;
    }
    co_await t->doneEv.Wait();
  }
  std::lock_guard lk(t->mu);
  if (t->error) co_return Fail(*t->error);
  OutResponse r;
  r.status = t->head.status;
  r.headers = std::move(t->head.headers);
  r.body = std::move(t->body);
  co_return r;
}

Task<Result<std::unique_ptr<Stream>>> CurlClient::Open(OutRequest req, StreamOptions opt) {
  auto prepared = m_->Prepare(req, &opt);
  if (!prepared) co_return Fail(prepared.error());
  m_->Start(*prepared);
  std::unique_ptr<Stream> s = std::make_unique<CurlStream>(m_, std::move(*prepared));
  co_return s;
}

}  // namespace tw::net
