#include "http/session.hpp"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/deadline.hpp"
#include "http/http_date.hpp"
#include "http/request_head.hpp"

namespace tw::http {

using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwaitEc = [](error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };
// A new connection's read buffer: most requests fit whole; a longer head or body
// grows it. Kept small because every open connection holds one.
constexpr std::size_t kFirstRead = 4096;
// The most one read of a request body asks for (the buffer grows no faster).
constexpr std::size_t kBodyRead = 65536;

}  // namespace

// One connection's loop and its side of the Connection interface the handlers use.
class Session final : public Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket sock, std::shared_ptr<SessionHub> hub)
      : sock_(std::move(sock)),
        deadline_(sock_.get_executor(),
                  [this] {
                    // Past the deadline: whatever the connection waits for fails, and so
                    // does anything it tries after.
                    error_code ignore;
                    sock_.close(ignore);
                  }),
        hub_(std::move(hub)),
        opt_(hub_->opt),
        metrics_(opt_.metrics) {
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
  // that made it: it touches only what it holds and the metrics, which outlive the
  // contexts.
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
        if (hub_->draining.load(std::memory_order_acquire)) {
          ++hub_->idleClosed;
          break;
        }
        idle_ = true;
        deadline_.Set(first ? opt_.headTimeout : opt_.idleTimeout);
        std::size_t n = co_await sock_.async_read_some(buffer_.prepare(kFirstRead), kAwaitEc(ec));
        idle_ = false;
        if (ec) {
          if (hub_->draining.load(std::memory_order_acquire)) ++hub_->idleClosed;
          break;
        }
        buffer_.commit(n);
      }
      first = false;
      // Most heads arrive whole in one read: scanned here, without a coroutine.
      HeadScanner scanner;
      auto scan = scanner.Next({static_cast<const char*>(buffer_.data().data()), buffer_.size()});
      if (scan == HeadScan::NeedMore) scan = co_await bufferHead(scanner);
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
        ec = deadline_.Outcome(ec);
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
      auto check = CheckHead(head);
      if (check.refused) {
        co_await sendRaw("400 Bad Request");
        break;
      }
      if (check.origin) parser_->get().target(*check.origin);
      deadline_.Clear();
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
      ++hub_->busy;
      Context ctx(head, *this);
      ctx_ = &ctx;
      try {
        co_await hub_->router.Serve(ctx);
      } catch (const std::exception& e) {
        // The recovery middleware is the catch-all; this only guards the loop itself.
        LogLine(std::string("http: unhandled failure: ") + e.what());
        ctx.SetCloseAfter();
      }
      ctx_ = nullptr;
      stopWatcher();
      if (!ctx.responded() && !ctx.closeAfter() && !aborted_) co_await ctx.Send(200, "", "");
      busy_ = false;
      --hub_->busy;
      if (hub_->draining.load(std::memory_order_acquire) && !cutOff_) ++hub_->finished;
      if (ctx.streaming() && !streamEnded_) ctx.SetCloseAfter();
      streamEnded_ = false;
      if (ctx.closeAfter() || aborted_ || !parser_->get().keep_alive()) break;
      if (hub_->draining.load(std::memory_order_acquire)) break;
      // A client told to wait for 100 Continue that never got it may never send
      // the body: the connection cannot be reused.
      if (expectContinue_ && !continueSent_ && !parser_->is_done()) break;
      if (!parser_->is_done() && !co_await drainBody()) break;
    }
    error_code ignore;
    sock_.shutdown(tcp::socket::shutdown_both, ignore);
    sock_.close(ignore);
    deadline_.Cancel();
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
        deadline_.Set(opt_.ioTimeout);
        co_await asio::async_write(sock_, asio::buffer(k100), kAwaitEc(ec));
        deadline_.Clear();
        ec = deadline_.Outcome(ec);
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
            BareLineFeed({static_cast<const char*>(buffer_.data().data()), buffer_.size()})) {
          aborted_ = true;
          co_return Fail(Error(ErrBodyRead, std::string(ErrBodyRead.text) + ": bare LF in chunk framing"));
        }
        deadline_.Set(opt_.ioTimeout);
        std::size_t got =
            co_await sock_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kBodyRead)), kAwaitEc(ec));
        deadline_.Clear();
        ec = deadline_.Outcome(ec);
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
                             .contentLength = body.size(), .date = HttpDate(), .keepAlive = keep});
    if (headOnly) body = {};
    std::array<asio::const_buffer, 2> out{asio::buffer(head_), asio::buffer(body.data(), body.size())};
    co_return co_await write(out);
  }

  Task<Status> WriteStreamHead(int status, const HeaderFields& fields) override {
    bool keep = parser_->get().keep_alive() && !closingAfterAnswer();
    head_.clear();
    AppendAnswerHead(head_, {.version = parser_->get().version(), .status = status, .fields = &fields,
                             .chunked = true, .date = HttpDate(), .keepAlive = keep});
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
      ++hub_->cut;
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
    return hub_->draining.load(std::memory_order_acquire) || (expectContinue_ && !continueSent_ && !parser_->is_done());
  }

  // Reads until the buffer holds the whole head (or more than the head limit, which
  // the parser then reports), refusing folded header lines on the way. A read
  // failure is left to the parser, which meets it again and reports it as before.
  // The head deadline starts with the first read this needs: most heads arrive whole.
  // Reads until the head is whole; scan has seen what the buffer holds.
  Task<HeadScan> bufferHead(HeadScanner& scan) {
    bool timed = false;
    for (;;) {
      if (buffer_.size() > opt_.headerLimit) co_return HeadScan::NeedMore;
      if (!timed) {
        deadline_.Set(opt_.headTimeout);
        timed = true;
      }
      error_code ec;
      std::size_t n = co_await sock_.async_read_some(buffer_.prepare(8192), kAwaitEc(ec));
      if (ec) co_return HeadScan::NeedMore;
      buffer_.commit(n);
      auto r = scan.Next({static_cast<const char*>(buffer_.data().data()), buffer_.size()});
      if (r != HeadScan::NeedMore) co_return r;
    }
  }

  // One write of the answer's bytes within the write deadline; a failed write
  // ends the connection.
  template <class Buffers>
  Task<Status> write(const Buffers& buffers) {
    answerStarted_ = true;
    error_code ec;
    deadline_.Set(opt_.ioTimeout);
    co_await asio::async_write(sock_, buffers, kAwaitEc(ec));
    deadline_.Clear();
    ec = deadline_.Outcome(ec);
    if (ec) {
      aborted_ = true;
      co_return Fail(ec.message());
    }
    co_return Status{};
  }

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
    deadline_.Set(std::chrono::seconds(5));
    co_await asio::async_write(sock_, asio::buffer(msg), kAwaitEc(ec));
  }

  tcp::socket sock_;
  Deadline deadline_;  // declared after sock_ (which its expiry closes), so gone first
  const std::shared_ptr<SessionHub> hub_;
  const ServerOptions& opt_;  // hub_'s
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

void StartSession(tcp::socket sock, std::shared_ptr<SessionHub> hub) {
  auto session = std::make_shared<Session>(std::move(sock), hub);
  {
    std::lock_guard lk(hub->mu);
    hub->live.emplace(session.get(), session);
  }
  auto ex = session->executor();
  asio::co_spawn(
      ex,
      [session, hub]() -> Task<void> {
        try {
          co_await session->Run();
        } catch (const std::exception& e) {
          LogLine(std::string("http: session failed: ") + e.what());
        }
        std::function<void()> last;
        {
          std::lock_guard lk(hub->mu);
          hub->live.erase(session.get());
          if (hub->draining.load() && hub->live.empty()) last = hub->onEmpty;
        }
        if (last) last();
      },
      asio::detached);
}

namespace {

// Runs f on each live session's own executor.
template <class F>
void forEachLive(SessionHub& hub, F f) {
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

}  // namespace

std::size_t SessionHub::LiveCount() {
  std::lock_guard lk(mu);
  return live.size();
}

void SessionHub::CloseIdle() {
  forEachLive(*this, [](Session& s) { s.CloseIfIdle(); });
}

void SessionHub::CutOffAll() {
  forEachLive(*this, [](Session& s) { s.CutOff(); });
}

}  // namespace tw::http
