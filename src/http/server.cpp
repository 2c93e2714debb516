#include "http/server.hpp"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>
#include <optional>

#include "core/log.hpp"

namespace tw::http {
namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kAwaitEc = [](error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };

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

bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Framing that two parsers could read differently is refused outright.
bool ambiguousFraming(const bhttp::request_header<>& h) {
  std::optional<std::string_view> cl;
  int te = 0;
  for (const auto& f : h) {
    if (f.name() == bhttp::field::content_length) {
      auto v = trim(f.value());
      if (cl && *cl != v) return true;
      cl = v;
    } else if (f.name() == bhttp::field::transfer_encoding) {
      ++te;
      if (te > 1 || !iequals(trim(f.value()), "chunked")) return true;
    }
  }
  return te > 0 && cl.has_value();
}

class Session final : public Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket sock, const Router& router, const ServerOptions& opt)
      : stream_(std::move(sock)), router_(router), opt_(opt) {
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      remote_ = addr.to_string();
    }
    if (opt_.metrics) opt_.metrics->openConnections.Add(1);
  }
  ~Session() override {
    if (opt_.metrics) opt_.metrics->openConnections.Add(-1);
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
        stream_.expires_after(first ? opt_.headTimeout : opt_.idleTimeout);
        std::size_t n = co_await stream_.async_read_some(buffer_.prepare(8192), kAwaitEc(ec));
        if (ec) break;
        buffer_.commit(n);
      }
      first = false;
      stream_.expires_after(opt_.headTimeout);
      co_await bhttp::async_read_header(stream_, buffer_, *parser_, kAwaitEc(ec));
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
      if (ambiguousFraming(head) || target.empty() || target[0] != '/' ||
          !PathUnescape(target.substr(0, target.find('?')))) {
        co_await sendRaw("400 Bad Request");
        break;
      }
      stream_.expires_never();
      continueSent_ = false;
      cancel_.reset();
      armPending_ = false;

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
      if (!ctx.responded() && !ctx.closeAfter()) co_await ctx.Send(200, "", "");
      if (ctx.streaming() && !streamEnded_) ctx.SetCloseAfter();
      streamEnded_ = false;
      if (ctx.closeAfter() || aborted_ || !parser_->get().keep_alive()) break;
      if (!co_await drainBody()) break;
    }
    error_code ignore;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignore);
    stream_.socket().close(ignore);
  }

  // ---- Connection ----
  Task<Result<std::size_t>> ReadBody(char* buf, std::size_t n) override {
    if (aborted_) co_return Fail(ErrBodyRead);
    if (!continueSent_) {
      continueSent_ = true;
      auto it = parser_->get().find(bhttp::field::expect);
      if (it != parser_->get().end() && iequals(it->value(), "100-continue") && !parser_->is_done()) {
        static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
        error_code ec;
        stream_.expires_after(opt_.ioTimeout);
        co_await asio::async_write(stream_, asio::buffer(k100), kAwaitEc(ec));
        if (ec) co_return Fail(Error(ErrBodyRead).Wrap(ec.message()));
      }
    }
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = buf;
      body.size = n;
      body.more = true;
      error_code ec;
      stream_.expires_after(opt_.ioTimeout);
      co_await bhttp::async_read(stream_, buffer_, *parser_, kAwaitEc(ec));
      stream_.expires_never();
      if (ec == bhttp::error::need_buffer) ec = {};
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

  Task<Status> WriteResponse(bhttp::response<bhttp::string_body>& res) override {
    res.set(bhttp::field::date, httpDate());
    bool keep = parser_->get().keep_alive() && !aborted_;
    res.keep_alive(keep);
    error_code ec;
    stream_.expires_after(opt_.ioTimeout);
    co_await bhttp::async_write(stream_, res, kAwaitEc(ec));
    stream_.expires_never();
    if (ec) {
      aborted_ = true;
      co_return Fail(ec.message());
    }
    co_return Status{};
  }

  Task<Status> WriteStreamHead(bhttp::response<bhttp::empty_body>& res) override {
    res.set(bhttp::field::date, httpDate());
    res.keep_alive(parser_->get().keep_alive());
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    error_code ec;
    stream_.expires_after(opt_.ioTimeout);
    co_await bhttp::async_write_header(stream_, sr, kAwaitEc(ec));
    stream_.expires_never();
    if (ec) {
      aborted_ = true;
      co_return Fail(ec.message());
    }
    co_return Status{};
  }

  Task<Status> WriteChunk(std::string_view data) override {
    if (aborted_) co_return Fail("http: connection closed");
    error_code ec;
    stream_.expires_after(opt_.ioTimeout);
    co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(data.data(), data.size())), kAwaitEc(ec));
    stream_.expires_never();
    if (ec) {
      aborted_ = true;
      co_return Fail(ec.message());
    }
    co_return Status{};
  }

  Task<Status> WriteLastChunk() override {
    if (aborted_) co_return Fail("http: connection closed");
    error_code ec;
    stream_.expires_after(opt_.ioTimeout);
    co_await asio::async_write(stream_, bhttp::make_chunk_last(), kAwaitEc(ec));
    stream_.expires_never();
    if (ec) {
      aborted_ = true;
      co_return Fail(ec.message());
    }
    streamEnded_ = true;
    co_return Status{};
  }

  void Abort() override {
    aborted_ = true;
    error_code ignore;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignore);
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
  asio::any_io_executor executor() { return stream_.get_executor(); }

 private:
  // Watches for the client closing while its request is handled.
  void armWatcher() {
    armPending_ = false;
    if (watching_ || !cancel_ || buffer_.size() > 0) return;  // pipelined bytes: cannot tell
    watching_ = true;
    auto self = shared_from_this();
    auto signal = cancel_;
    stream_.socket().async_wait(tcp::socket::wait_read, [self, signal](error_code ec) {
      self->watching_ = false;
      if (ec) return;
      char c;
      ssize_t r = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) signal->Emit();
    });
  }

  void stopWatcher() {
    if (watching_) {
      error_code ignore;
      stream_.socket().cancel(ignore);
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
    stream_.expires_after(std::chrono::seconds(5));
    co_await asio::async_write(stream_, asio::buffer(msg), kAwaitEc(ec));
  }

  beast::tcp_stream stream_;
  const Router& router_;
  const ServerOptions& opt_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::string remote_;
  Context* ctx_ = nullptr;
  std::shared_ptr<net::CancelSignal> cancel_;
  bool continueSent_ = false;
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
  Impl(IoPool& p, const Router& r, ServerOptions o)
      : pool(p), ioc(p.context(0)), router(r), opt(o), acceptor(p.context(0)) {}

  Task<void> acceptLoop() {
    for (;;) {
      error_code ec;
      // Connections are spread over the contexts; each stays on its own.
      tcp::socket sock = co_await acceptor.async_accept(pool.next(), kAwaitEc(ec));
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: back off briefly instead of spinning.
        asio::steady_timer t(ioc, std::chrono::milliseconds(50));
        co_await t.async_wait(kAwaitEc(ec));
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);
      if (opt.metrics) opt.metrics->acceptedConnections.Inc();
      auto session = std::make_shared<Session>(std::move(sock), router, opt);
      auto ex = session->executor();
      asio::co_spawn(
          ex,
          [session]() -> Task<void> {
            try {
              co_await session->Run();
            } catch (const std::exception& e) {
              LogLine(std::string("http: session failed: ") + e.what());
            }
          },
          asio::detached);
    }
  }
};

Server::Server(IoPool& pool, const Router& router, ServerOptions opt)
    : impl_(std::make_unique<Impl>(pool, router, opt)) {}
Server::~Server() = default;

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
