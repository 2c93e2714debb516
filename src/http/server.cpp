#include "http/server.hpp"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/lifecycle.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tw::http {
namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kAwaitEc = [](error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };
// A new connection's read buffer: most requests fit whole; a longer head or body
// grows it. Kept small because every open connection holds one.
constexpr std::size_t kFirstRead = 4096;
// The most one read of a request body asks for (the buffer grows no faster).
constexpr std::size_t kBodyRead = 65536;
constexpr auto kNever = std::chrono::steady_clock::time_point::max();

// "Date" header value, formatted at most once per second per thread.
std::string_view httpDate() {
  thread_local std::time_t last = 0;
  thread_local char buf[40];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf, len};
}

// Framing that two parsers could read differently is refused outright.
bool ambiguousFraming(const bhttp::request_header<>& h) {
  std::optional<std::string_view> cl;
  int te = 0;
  for (const auto& f : h) {
    if (f.name() == bhttp::field::content_length) {
      auto v = text::TrimOWS(f.value());
      if (cl && *cl != v) return true;
      cl = v;
    } else if (f.name() == bhttp::field::transfer_encoding) {
      ++te;
      if (te > 1 || !text::EqualFoldAscii(text::TrimOWS(f.value()), "chunked")) return true;
    }
  }
  return te > 0 && cl.has_value();
}

// HTTP/1.1 allows one Host with one value; two could name two different hosts.
bool ambiguousHost(const bhttp::request_header<>& h) {
  int n = 0;
  for (const auto& f : h) {
    if (f.name() != bhttp::field::host) continue;
    if (++n > 1 || f.value().find(',') != std::string_view::npos) return true;
  }
  return false;
}

// Chunk framing that has stopped short of its CRLF: a bare LF in what is left
// would leave the parser waiting for a CRLF that never comes.
bool bareLineFeed(std::string_view framing) {
  for (std::size_t i = 0; i < framing.size(); ++i)
    if (framing[i] == '\n' && (i == 0 || framing[i - 1] != '\r')) return true;
  return false;
}

enum class HeadScan { Complete, Folded, NeedMore };

// Walks the raw head line by line as it arrives. Complete at the empty line that
// ends it (or at a bare LF, which the parser refuses); Folded when a header line
// is continued on the next one (obsolete line folding, which the parser would
// silently join into one value).
class HeadScanner {
 public:
  HeadScan Next(std::string_view data) {
    for (;;) {
      auto nl = data.find('\n', line_);
      if (nl == std::string_view::npos) return HeadScan::NeedMore;
      if (nl == 0 || data[nl - 1] != '\r') return HeadScan::Complete;
      if (nl == line_ + 1) {
        // An empty line: before the request line it is skipped, after it the head ends.
        if (started_) return HeadScan::Complete;
        line_ = nl + 1;
        continue;
      }
      if (nl + 1 >= data.size()) return HeadScan::NeedMore;  // the next line's first byte decides
      if (data[nl + 1] == ' ' || data[nl + 1] == '\t') return HeadScan::Folded;
      started_ = true;
      line_ = nl + 1;
    }
  }

 private:
  std::size_t line_ = 0;  // start of the first line not yet passed
  bool started_ = false;
};

// The path and query of an absolute-form target ("http://host/p?q" -> "/p?q");
// nullopt when the target is not an http or https URI with an authority.
std::optional<std::string> originForm(std::string_view target) {
  auto sep = target.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = target.substr(0, sep);
  if (!text::EqualFoldAscii(scheme, "http") && !text::EqualFoldAscii(scheme, "https")) return std::nullopt;
  std::string_view rest = target.substr(sep + 3);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  // No user information: a name in front of an @ only misleads whoever reads the log.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string out;
  if (end == std::string_view::npos) return std::string("/");
  if (rest[end] == '?') out = "/";
  out.append(rest.substr(end));
  return out;
}

class Session;

// What the sessions of one server share: the live set (for the drain) and the
// drain's counters.
struct SessionHub {
  std::mutex mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> live;
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> busy{0};      // requests being handled now
  std::atomic<std::size_t> finished{0};  // requests answered since the drain began
  std::atomic<std::size_t> idleClosed{0};
  std::atomic<std::size_t> cut{0};
  std::function<void()> onEmpty;  // set once draining; run when the last session ends
};

class Session final : public Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket sock, const Router& router, const ServerOptions& opt, SessionHub& hub)
      : sock_(std::move(sock)), timer_(sock_.get_executor()), router_(router), opt_(opt), hub_(hub),
        metrics_(opt.metrics) {
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      remote_ = addr.to_string();
    }
    if (metrics_) metrics_->openConnections.Add(1);
  }
  // A session still open when its io_context is torn down ends after the server
  // that made it: nothing the server owns is touched here.
  ~Session() override {
    if (metrics_) metrics_->openConnections.Add(-1);
  }

  Task<void> Run() {
    bool first = true;
    for (;;) {
      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(opt_.headerLimit));
      // Limits are per route (the handlers know theirs); boost::none compares wrongly in 1.74.
      parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
      error_code ec;
      if (buffer_.size() == 0) {
        // Idle: a drain closes the connection here (see CloseIfIdle).
        if (hub_.draining.load(std::memory_order_acquire)) {
          ++hub_.idleClosed;
          break;
        }
        idle_ = true;
        setDeadline(first ? opt_.headTimeout : opt_.idleTimeout);
        std::size_t n = co_await sock_.async_read_some(buffer_.prepare(kFirstRead), kAwaitEc(ec));
        idle_ = false;
        if (ec) {
          if (hub_.draining.load(std::memory_order_acquire)) ++hub_.idleClosed;
          break;
        }
        buffer_.commit(n);
      }
      first = false;
      auto scan = co_await bufferHead();
      if (scan == HeadScan::Folded) {
        co_await sendRaw("400 Bad Request");
        break;
      }
      if (scan == HeadScan::Complete) {
        // The whole head is in the buffer: parsed in place, no read needed.
        buffer_.consume(parser_->put(buffer_.data(), ec));
      } else {
        // Over the size limit or the read failed: the parser meets it and says which.
        co_await bhttp::async_read_header(sock_, buffer_, *parser_, kAwaitEc(ec));
        ec = opResult(ec);
      }
      // An empty body completes with the head; buffer_body reports that as need_buffer.
      if (ec == bhttp::error::need_buffer && parser_->is_header_done()) ec = {};
      if (ec) {
        if (ec == bhttp::error::header_limit)
          co_await sendRaw("431 Request Header Fields Too Large");
        else if (ec != beast::error::timeout && ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset)
          co_await sendRaw("400 Bad Request");
        break;
      }
      const auto& head = parser_->get().base();
      std::string_view target = head.target();
      // Absolute form: served by its path and query.
      if (!target.empty() && target[0] != '/') {
        if (auto origin = originForm(target)) {
          parser_->get().target(*origin);
          target = head.target();
        }
      }
      if (ambiguousFraming(head) || ambiguousHost(head) || target.empty() || target[0] != '/' ||
          !PathUnescape(target.substr(0, target.find('?')))) {
        co_await sendRaw("400 Bad Request");
        break;
      }
      clearDeadline();
      continueSent_ = false;
      answerStarted_ = false;
      {
        auto it = head.find(bhttp::field::expect);
        expectContinue_ = head.version() >= 11 && it != head.end() && text::EqualFoldAscii(text::TrimOWS(it->value()), "100-continue") &&
                          !parser_->is_done();
      }
      cancel_.reset();
      armPending_ = false;

      busy_ = true;
      ++hub_.busy;
      Context ctx(head, *this);
      ctx_ = &ctx;
      try {
        co_await router_.Serve(ctx);
      } catch (const std::exception& e) {
        // The recovery middleware is the catch-all; this only guards the loop itself.
        LogLine(std::string("http: unhandled failure: ") + e.what());
        ctx.SetCloseAfter();
      }
      ctx_ = nullptr;
      stopWatcher();
      if (!ctx.responded() && !ctx.closeAfter() && !aborted_) co_await ctx.Send(200, "", "");
      busy_ = false;
      --hub_.busy;
      if (hub_.draining.load(std::memory_order_acquire) && !cutOff_) ++hub_.finished;
      if (ctx.streaming() && !streamEnded_) ctx.SetCloseAfter();
      streamEnded_ = false;
      if (ctx.closeAfter() || aborted_ || !parser_->get().keep_alive()) break;
      if (hub_.draining.load(std::memory_order_acquire)) break;
      // A client told to wait for 100 Continue that never got it may never send
      // the body: the connection cannot be reused.
      if (expectContinue_ && !continueSent_ && !parser_->is_done()) break;
      if (!co_await drainBody()) break;
    }
    error_code ignore;
    sock_.shutdown(tcp::socket::shutdown_both, ignore);
    sock_.close(ignore);
    timer_.cancel();
  }

  // ---- Connection ----
  Task<Result<std::size_t>> ReadBody(char* buf, std::size_t n) override {
    if (aborted_) co_return Fail(ErrBodyRead);
    if (expectContinue_ && !continueSent_) {
      // Once an answer has started the client must not be asked for the body.
      if (answerStarted_) co_return Fail(ErrBodyRead);
      continueSent_ = true;
      if (!parser_->is_done()) {
        static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
        error_code ec;
        setDeadline(opt_.ioTimeout);
        co_await asio::async_write(sock_, asio::buffer(k100), kAwaitEc(ec));
        clearDeadline();
        ec = opResult(ec);
        if (ec) co_return Fail(Error(ErrBodyRead).Wrap(ec.message()));
      }
    }
    // Parsed here from the connection's buffer rather than by http::async_read, so
    // that what the parser leaves unread between two reads can be looked at.
    parser_->eager(true);
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = buf;
      body.size = n;
      body.more = true;
      error_code ec = bhttp::error::need_more;
      if (buffer_.size() > 0) buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::need_more && n - parser_->get().body().size == 0) {
        if (parser_->chunked() &&
            bareLineFeed({static_cast<const char*>(buffer_.data().data()), buffer_.size()})) {
          aborted_ = true;
          co_return Fail(Error(ErrBodyRead, std::string(ErrBodyRead.text) + ": bare LF in chunk framing"));
        }
        setDeadline(opt_.ioTimeout);
        std::size_t got =
            co_await sock_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kBodyRead)), kAwaitEc(ec));
        clearDeadline();
        ec = opResult(ec);
        if (ec == asio::error::eof) ec = bhttp::error::partial_message;
        if (!ec) {
          buffer_.commit(got);
          continue;
        }
      } else if (ec == bhttp::error::need_more) {
        ec = {};
      }
      if (ec) {
        aborted_ = true;
        co_return Fail(Error(ErrBodyRead, std::string(ErrBodyRead.text) + ": " + ec.message()));
      }
      std::size_t got = n - parser_->get().body().size;
      if (parser_->is_done() && armPending_) armWatcher();
      if (got > 0) co_return got;
    }
    if (armPending_) armWatcher();
    co_return std::size_t{0};
  }

  bool BodyDone() const override { return parser_->is_done(); }

  std::optional<std::uint64_t> BodyLength() const override {
    auto len = parser_->content_length();
    if (len) return *len;
    if (parser_->is_done()) return 0;
    return std::nullopt;
  }

  Task<Status> WriteResponse(int status, const HeaderFields& fields, std::string_view body, bool headOnly) override {
    bool keep = parser_->get().keep_alive() && !aborted_ && !closingAfterAnswer();
    head_.clear();
    AppendAnswerHead(head_, {.version = parser_->get().version(), .status = status, .fields = &fields,
                             .contentLength = body.size(), .date = httpDate(), .keepAlive = keep});
    if (headOnly) body = {};
    std::array<asio::const_buffer, 2> out{asio::buffer(head_), asio::buffer(body.data(), body.size())};
    co_return co_await write(out);
  }

  Task<Status> WriteStreamHead(int status, const HeaderFields& fields) override {
    bool keep = parser_->get().keep_alive() && !closingAfterAnswer();
    head_.clear();
    AppendAnswerHead(head_, {.version = parser_->get().version(), .status = status, .fields = &fields,
                             .chunked = true, .date = httpDate(), .keepAlive = keep});
    auto st = co_await write(asio::buffer(head_));
    if (!st) co_return st;
    // A stream may stay open for minutes with nothing to read: its read buffer
    // is let go until the next request needs one.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    co_return Status{};
  }

  Task<Status> WriteChunk(std::string_view data) override {
    if (aborted_) co_return Fail("http: connection closed");
    co_return co_await write(bhttp::make_chunk(asio::buffer(data.data(), data.size())));
  }

  Task<Status> WriteLastChunk() override {
    if (aborted_) co_return Fail("http: connection closed");
    auto st = co_await write(bhttp::make_chunk_last());
    if (st) streamEnded_ = true;
    co_return st;
  }

  void Abort() override {
    aborted_ = true;
    error_code ignore;
    sock_.shutdown(tcp::socket::shutdown_both, ignore);
  }

  std::shared_ptr<net::CancelSignal> Disconnected() override {
    if (!cancel_) {
      cancel_ = std::make_shared<net::CancelSignal>();
      if (parser_->is_done()) armWatcher();
      else armPending_ = true;
    }
    return cancel_;
  }

  std::string_view RemoteAddress() const override { return remote_; }
  asio::any_io_executor executor() { return sock_.get_executor(); }

  // ---- drain (run on the session's own executor) ----
  // A connection waiting for its next request is closed; one mid-request finishes it.
  void CloseIfIdle() {
    if (!idle_) return;
    error_code ignore;
    sock_.cancel(ignore);
  }
  // Grace period over: a request still being handled is cut off (its outbound calls
  // cancelled, a stream ended without its last chunk); anything else is closed.
  void CutOff() {
    if (busy_) {
      cutOff_ = true;
      ++hub_.cut;
      if (cancel_) cancel_->Emit();
      Abort();
      return;
    }
    error_code ignore;
    sock_.shutdown(tcp::socket::shutdown_both, ignore);
    sock_.cancel(ignore);
  }

 private:
  // The answer being written is the connection's last.
  bool closingAfterAnswer() const {
    return hub_.draining.load(std::memory_order_acquire) || (expectContinue_ && !continueSent_ && !parser_->is_done());
  }

  // Reads until the buffer holds the whole head (or more than the head limit, which
  // the parser then reports), refusing folded header lines on the way. A read
  // failure is left to the parser, which meets it again and reports it as before.
  // The head deadline starts with the first read this needs: most heads arrive whole.
  Task<HeadScan> bufferHead() {
    HeadScanner scan;
    bool timed = false;
    for (;;) {
      std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      auto r = scan.Next(data);
      if (r != HeadScan::NeedMore) co_return r;
      if (data.size() > opt_.headerLimit) co_return HeadScan::NeedMore;
      if (!timed) {
        setDeadline(opt_.headTimeout);
        timed = true;
      }
      error_code ec;
      std::size_t n = co_await sock_.async_read_some(buffer_.prepare(8192), kAwaitEc(ec));
      if (ec) co_return HeadScan::NeedMore;
      buffer_.commit(n);
    }
  }

  // One write of the answer's bytes within the write deadline; a failed write
  // ends the connection.
  template <class Buffers>
  Task<Status> write(const Buffers& buffers) {
    answerStarted_ = true;
    error_code ec;
    setDeadline(opt_.ioTimeout);
    co_await asio::async_write(sock_, buffers, kAwaitEc(ec));
    clearDeadline();
    ec = opResult(ec);
    if (ec) {
      aborted_ = true;
      co_return Fail(ec.message());
    }
    co_return Status{};
  }

  // One deadline for the phase the connection is in (idle, head, body, answer)
  // on one timer per connection. A later deadline only stores the time: the timer,
  // going off early, waits again for it. Only an earlier one re-arms the timer.
  void setDeadline(std::chrono::steady_clock::duration d) {
    due_ = std::chrono::steady_clock::now() + d;
    if (!timerArmed_ || due_ < timerAt_) armTimer();
  }
  void clearDeadline() { due_ = kNever; }

  void armTimer() {
    timerArmed_ = true;
    timerAt_ = due_;
    timer_.expires_at(due_);  // a wait already pending ends with operation_aborted
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;  // re-armed, or the connection ended
      auto self = weak.lock();
      if (!self) return;
      self->timerArmed_ = false;
      if (self->due_ == kNever) return;
      if (std::chrono::steady_clock::now() < self->due_) {
        self->armTimer();
        return;
      }
      // Past the deadline: whatever the connection waits for fails, and so does
      // anything it tries after.
      self->timedOut_ = true;
      error_code ignore;
      self->sock_.close(ignore);
    });
  }

  // An operation's outcome, with a close caused by the deadline reported as a timeout.
  error_code opResult(error_code ec) const { return ec && timedOut_ ? error_code(beast::error::timeout) : ec; }

  // Watches for the client closing while its request is handled.
  void armWatcher() {
    armPending_ = false;
    if (watching_ || !cancel_ || buffer_.size() > 0) return;  // pipelined bytes: cannot tell
    watching_ = true;
    auto self = shared_from_this();
    auto signal = cancel_;
    sock_.async_wait(tcp::socket::wait_read, [self, signal](error_code ec) {
      self->watching_ = false;
      if (ec) return;
      char c;
      ssize_t r = ::recv(self->sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) signal->Emit();
    });
  }

  void stopWatcher() {
    if (watching_) {
      error_code ignore;
      sock_.cancel(ignore);
    }
    cancel_.reset();
    armPending_ = false;
  }

  // Reads and discards what the handler left of the body, within a bound.
  Task<bool> drainBody() {
    if (parser_->is_done()) co_return true;
    auto len = parser_->content_length_remaining();
    if (len && *len > opt_.drainLimit) co_return false;
    std::size_t total = 0;
    char buf[8192];
    for (;;) {
      auto n = co_await ReadBody(buf, sizeof buf);
      if (!n) co_return false;
      if (*n == 0) co_return true;
      total += *n;
      if (total > opt_.drainLimit) co_return false;
    }
  }

  Task<void> sendRaw(std::string_view statusLine) {
    std::string msg = "HTTP/1.1 ";
    msg.append(statusLine).append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n");
    std::string body(statusLine);
    msg.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    error_code ec;
    setDeadline(std::chrono::seconds(5));
    co_await asio::async_write(sock_, asio::buffer(msg), kAwaitEc(ec));
  }

  tcp::socket sock_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point due_ = kNever;      // the current phase's deadline
  std::chrono::steady_clock::time_point timerAt_ = kNever;  // when the timer goes off
  bool timerArmed_ = false;
  bool timedOut_ = false;
  const Router& router_;
  const ServerOptions& opt_;
  SessionHub& hub_;
  metrics::HttpMetrics* const metrics_;
  beast::flat_buffer buffer_;
  std::string head_;  // the answer head being written, its capacity kept across requests
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::string remote_;
  Context* ctx_ = nullptr;
  std::shared_ptr<net::CancelSignal> cancel_;
  bool continueSent_ = false;
  bool expectContinue_ = false;
  bool answerStarted_ = false;
  bool idle_ = false;
  bool busy_ = false;
  bool cutOff_ = false;
  bool armPending_ = false;
  bool watching_ = false;
  bool aborted_ = false;
  bool streamEnded_ = false;
};

}  // namespace

struct Server::Impl {
  IoPool& pool;
  asio::io_context& ioc;
  const Router& router;
  ServerOptions opt;
  tcp::acceptor acceptor;
  SessionHub hub;
  // Drain state; everything but drainBegun is touched on ioc only.
  std::atomic<bool> drainBegun{false};
  std::string drainReason;
  std::function<void(bool)> drainDone;
  bool drainFinished = false;
  std::chrono::steady_clock::time_point drainStart;
  std::optional<asio::steady_timer> deadline;
  std::optional<asio::steady_timer> overrun;
  std::optional<std::chrono::steady_clock::time_point> lastDescriptorLog;

  Impl(IoPool& p, const Router& r, ServerOptions o)
      : pool(p), ioc(p.context(0)), router(r), opt(o), acceptor(p.context(0)) {}

  Task<void> acceptLoop() {
    for (;;) {
      error_code ec;
      // Connections are spread over the contexts; each stays on its own.
      tcp::socket sock = co_await acceptor.async_accept(pool.next(), kAwaitEc(ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        auto wait = std::chrono::milliseconds(50);
        if (ec == asio::error::no_descriptors || (ec.category() == boost::system::system_category() && ec.value() == ENFILE)) {
          // Out of descriptors: open connections go on; new ones wait in the
          // backlog until some are freed. Said once per 10 s, not per attempt.
          auto now = std::chrono::steady_clock::now();
          if (!lastDescriptorLog || now - *lastDescriptorLog >= std::chrono::seconds(10)) {
            lastDescriptorLog = now;
            LogLine("http: accept failed: " + ec.message() + "; new connections wait until descriptors are freed");
          }
          wait = opt.acceptBackoff;
        }
        asio::steady_timer t(ioc, wait);
        co_await t.async_wait(kAwaitEc(ec));
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);
      if (opt.metrics) opt.metrics->acceptedConnections.Inc();
      auto session = std::make_shared<Session>(std::move(sock), router, opt, hub);
      {
        std::lock_guard lk(hub.mu);
        hub.live.emplace(session.get(), session);
      }
      auto ex = session->executor();
      SessionHub* h = &hub;
      asio::co_spawn(
          ex,
          [session, h]() -> Task<void> {
            try {
              co_await session->Run();
            } catch (const std::exception& e) {
              LogLine(std::string("http: session failed: ") + e.what());
            }
            std::function<void()> last;
            {
              std::lock_guard lk(h->mu);
              h->live.erase(session.get());
              if (h->draining.load() && h->live.empty()) last = h->onEmpty;
            }
            if (last) last();
          },
          asio::detached);
    }
  }

  // Runs f on each live session's own executor.
  template <class F>
  void forEachLive(F f) {
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lk(hub.mu);
      all.reserve(hub.live.size());
      for (auto& [p, w] : hub.live)
        if (auto sp = w.lock()) all.push_back(std::move(sp));
    }
    for (auto& sp : all) {
      auto ex = sp->executor();
      asio::post(ex, [sp = std::move(sp), f] { f(*sp); });
    }
  }

  std::size_t liveCount() {
    std::lock_guard lk(hub.mu);
    return hub.live.size();
  }

  void beginDrain() {
    drainStart = std::chrono::steady_clock::now();
    error_code ignore;
    acceptor.close(ignore);
    std::size_t open = 0;
    {
      std::lock_guard lk(hub.mu);
      hub.draining.store(true, std::memory_order_release);
      hub.onEmpty = [this] { asio::post(ioc, [this] { finishDrain(true); }); };
      open = hub.live.size();
    }
    if (opt.lifecycle) opt.lifecycle->BeginDrain();
    Logf("shutdown: {}: draining; connections: {} open, {} with a request in flight; grace {}s", drainReason, open,
         hub.busy.load(), opt.shutdownGrace.count());
    if (open == 0) {
      finishDrain(true);
      return;
    }
    forEachLive([](Session& s) { s.CloseIfIdle(); });
    deadline.emplace(ioc, opt.shutdownGrace);
    deadline->async_wait([this](error_code ec) {
      if (!ec) graceOver();
    });
  }

  void graceOver() {
    if (drainFinished) return;
    if (opt.lifecycle) opt.lifecycle->ExpireGrace();
    forEachLive([](Session& s) { s.CutOff(); });
    overrun.emplace(ioc, opt.shutdownOverrun);
    overrun->async_wait([this](error_code ec) {
      if (ec || drainFinished) return;
      Logf("shutdown: {} connections still open {}s after the grace period; giving up on them", liveCount(),
           opt.shutdownOverrun.count());
      finishDrain(false);
    });
  }

  void finishDrain(bool clean) {
    if (drainFinished) return;
    drainFinished = true;
    if (deadline) deadline->cancel();
    if (overrun) overrun->cancel();
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - drainStart).count();
    Logf("shutdown: drained in {:.1f}s: {} requests finished, {} cut off at the deadline, {} idle connections closed",
         took, hub.finished.load(), hub.cut.load(), hub.idleClosed.load());
    if (drainDone) drainDone(clean);
  }
};

Server::Server(IoPool& pool, const Router& router, ServerOptions opt)
    : impl_(std::make_unique<Impl>(pool, router, opt)) {}
Server::~Server() = default;

void Server::Drain(std::string reason, std::function<void(bool)> done) {
  if (impl_->drainBegun.exchange(true)) return;
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl, reason = std::move(reason), done = std::move(done)]() mutable {
    impl->drainReason = std::move(reason);
    impl->drainDone = std::move(done);
    impl->beginDrain();
  });
}

Status Server::Listen(const std::string& port) {
  unsigned long p = 0;
  auto [ptr, ec1] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec1 != std::errc() || ptr != port.data() + port.size() || p > 65535)
    return Fail("listen tcp: address " + port + ": invalid port");
  auto& acc = impl_->acceptor;
  error_code ec;
  // Dual-stack when the machine has IPv6, else IPv4 only.
  tcp::endpoint ep(tcp::v6(), static_cast<unsigned short>(p));
  acc.open(ep.protocol(), ec);
  if (!ec) {
    acc.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) {
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(p));
    error_code ignore;
    acc.close(ignore);
    acc.open(ep.protocol(), ec);
    if (ec) return Fail("listen tcp :" + port + ": " + ec.message());
  }
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return Fail("listen tcp :" + port + ": bind: " + ec.message());
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp :" + port + ": listen: " + ec.message());
  return Status{};
}

Status Server::ListenAt(const asio::ip::address& address, unsigned short port) {
  auto& acc = impl_->acceptor;
  tcp::endpoint ep(address, port);
  const std::string shown = ep.address().is_v6() ? "[" + address.to_string() + "]:" + std::to_string(port)
                                                 : address.to_string() + ":" + std::to_string(port);
  error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return Fail("listen tcp " + shown + ": " + ec.message());
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return Fail("listen tcp " + shown + ": bind: " + ec.message());
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp " + shown + ": listen: " + ec.message());
  return Status{};
}

void Server::Start() {
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
}

unsigned short Server::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace tw::http
