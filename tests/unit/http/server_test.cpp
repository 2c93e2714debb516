// The server on a real socket: raw request bytes in, the status lines and whether
// the connection stayed open out. Every row is also sent one byte at a time, so
// each decision is checked against a request that arrives in pieces.
#include "http/server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/lifecycle.hpp"

namespace tw::http {
namespace {

using namespace std::chrono_literals;

// A server on an ephemeral port, run by one thread.
class LiveServer {
 public:
  explicit LiveServer(ServerOptions opt = {}) : pool_(1) {
    auto v1 = router_.Root().NewGroup("/v1");
    v1.GET("/health", [](Context& ctx) -> Task<void> { co_await ctx.Send(200, "application/json", R"({"status":"ok"})"); });
    // What the handler saw of the target.
    v1.GET("/target", [](Context& ctx) -> Task<void> {
      co_await ctx.Send(200, "text/plain", ctx.path() + "?" + std::string(ctx.rawQuery()));
    });
    v1.POST("/echo", [](Context& ctx) -> Task<void> {
      auto body = co_await ctx.ReadBody(1 << 20);
      if (!body) co_return co_await ctx.Send(400, "text/plain", body.error().text());
      co_await ctx.Send(200, "text/plain", "got:" + *body);
    });
    // Refuses without looking at the body, as a guard does.
    v1.POST("/refuse", [](Context& ctx) -> Task<void> { co_await ctx.Send(401, "text/plain", "no"); });
    v1.GET("/slow", [](Context& ctx) -> Task<void> {
      auto ms = std::stoi(ctx.Query("ms").value_or("500"));
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await ctx.Send(200, "text/plain", "slow done");
    });
    opt.lifecycle = &lifecycle;
    server_ = std::make_unique<Server>(pool_, router_, opt);
    EXPECT_TRUE(server_->Listen("0"));
    port = server_->port();
    server_->Start();
    thread_ = std::thread([this] { pool_.Run(); });
  }
  ~LiveServer() {
    pool_.Stop();
    thread_.join();
  }
  Server& server() { return *server_; }
  // Destroys the server on its own context while the pool runs on, as a process
  // does that drops one server and keeps serving on another.
  void DestroyServer() {
    std::promise<void> gone;
    asio::post(pool_.context(0), [&] {
      server_.reset();
      gone.set_value();
    });
    gone.get_future().wait();
  }

  Lifecycle lifecycle;
  unsigned short port = 0;

 private:
  IoPool pool_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

int Connect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// The client side of one connection: what was received so far, parsed answer by answer.
struct Client {
  int fd = -1;
  std::string in;
  bool eof = false;

  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // Waits up to ms for more bytes; false on timeout.
  bool Pull(int ms) {
    if (eof || !Readable(fd, ms)) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      eof = true;
      return false;
    }
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Whether a final (non-1xx) status line has arrived.
  bool HasFinalAnswer() const {
    for (std::size_t p = in.find("HTTP/1."); p != std::string::npos; p = in.find("HTTP/1.", p + 1))
      if (p + 9 < in.size() && in[p + 9] != '1') return true;
    return false;
  }
  void Send(std::string_view data, bool byteByByte) {
    if (!byteByByte) {
      (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      return;
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
      // Like a client that watches for an early answer: stop sending once a final
      // one is here, and give the server a moment after the head is complete.
      bool headDone = i >= 4 && data.substr(i - 4, 4) == "\r\n\r\n";
      while (Pull(headDone ? 300 : 1)) {
      }
      if (eof || HasFinalAnswer()) return;
      if (::send(fd, data.data() + i, 1, MSG_NOSIGNAL) != 1) return;
    }
  }
  // Splits the received bytes into answers: status lines, and the body of the last.
  // Waits for up to `want` final answers.
  std::vector<std::string> Answers(std::size_t want, std::string* lastBody = nullptr) {
    std::vector<std::string> out;
    std::size_t pos = 0, finals = 0;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (finals < want) {
      auto end = in.find("\r\n\r\n", pos);
      if (end == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline || (!Pull(100) && eof)) break;
        continue;
      }
      std::string head = in.substr(pos, end - pos);
      std::string status = head.substr(0, head.find("\r\n"));
      std::size_t len = 0;
      for (std::size_t p = head.find("\r\n"); p != std::string::npos; p = head.find("\r\n", p + 2)) {
        std::string line = head.substr(p + 2, head.find("\r\n", p + 2) - p - 2);
        if (line.rfind("Content-Length:", 0) == 0) len = std::stoul(line.substr(15));
      }
      if (in.size() < end + 4 + len) {
        if (std::chrono::steady_clock::now() > deadline || (!Pull(100) && eof)) break;
        continue;
      }
      out.push_back(status.substr(status.find(' ') + 1));
      if (lastBody) *lastBody = in.substr(end + 4, len);
      pos = end + 4 + len;
      if (status.size() > 9 && status[9] != '1') ++finals;
    }
    in.erase(0, pos);
    return out;
  }
  // The server closed the connection with nothing more sent.
  bool ClosedQuietly() {
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!eof && std::chrono::steady_clock::now() < deadline) Pull(100);
    return eof && in.empty();
  }
};

struct Row {
  std::string name;
  std::string request;
  std::vector<std::string> statuses;  // every status line, 1xx included, in order
  bool closed;                        // the server closes after the last answer
  std::string body = {};              // expected body of the last answer, when given
};

std::vector<Row> Rows() {
  const std::string post5 = "POST /v1/refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  return {
      {"plain", "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n", {"200 OK"}, false},
      // Absolute form: served by its path and query.
      {"absolute form", "GET http://api.example/v1/target?a=1&b=2 HTTP/1.1\r\nHost: api.example\r\n\r\n", {"200 OK"},
       false, "/v1/target?a=1&b=2"},
      {"absolute form, https, port, upper-case scheme", "GET HTTPS://api.example:8443/v1/health HTTP/1.1\r\nHost: x\r\n\r\n",
       {"200 OK"}, false},
      {"absolute form, query without path", "GET http://api.example?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       {"404 Not Found"}, false},
      {"absolute form, other scheme", "GET ftp://api.example/v1/health HTTP/1.1\r\nHost: x\r\n\r\n",
       {"400 Bad Request"}, true},
      {"absolute form, no authority", "GET http:///v1/health HTTP/1.1\r\nHost: x\r\n\r\n", {"400 Bad Request"}, true},
      {"absolute form, user information", "GET http://admin@api.example/v1/health HTTP/1.1\r\nHost: x\r\n\r\n",
       {"400 Bad Request"}, true},
      // Obsolete line folding, anywhere in the head.
      {"folded Transfer-Encoding",
       "POST /v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {"400 Bad Request"}, true},
      {"folded with a tab", "GET /v1/health HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n\tb\r\n\r\n", {"400 Bad Request"}, true},
      {"folded onto the request line", "GET /v1/health HTTP/1.1\r\n Host: x\r\n\r\n", {"400 Bad Request"}, true},
      {"blanks inside a value are no fold", "GET /v1/health HTTP/1.1\r\nHost: x\r\nX-Note: a  b\r\n\r\n", {"200 OK"},
       false},
      {"a line end and blank in the body are no fold",
       "POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\na\r\n ", {"200 OK"}, false, "got:a\r\n "},
      // A line ended by a bare LF is refused at once, not waited on until the head deadline.
      {"bare LF line ends", "GET /v1/health HTTP/1.1\nHost: x\n\n", {"400 Bad Request"}, true},
      // Expect: 100-continue.
      {"refused before the body, body never sent", post5, {"401 Unauthorized"}, true},
      {"refused before the body, body sent anyway", post5 + "hello", {"401 Unauthorized"}, true},
      {"unknown route, body never sent",
       "POST /v1/nowhere HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", {"404 Not Found"},
       true},
      {"accepted and read",
       "POST /v1/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
       {"100 Continue", "200 OK"}, false, "got:hello"},
      {"no body to ask for", "POST /v1/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
       {"200 OK"}, false, "got:"},
      {"HTTP/1.0 is never asked",
       "POST /v1/echo HTTP/1.0\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", {"200 OK"}, true,
       "got:abc"},
      // Framing that two parsers could read differently.
      {"length and chunked",
       "POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {"400 Bad Request"}, true},
      {"two Host headers", "GET /v1/health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", {"400 Bad Request"}, true},
      {"one Host with two values", "GET /v1/health HTTP/1.1\r\nHost: x, y\r\n\r\n", {"400 Bad Request"}, true},
      {"chunked, LF inside the data",
       "POST /v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\na\nbc\r\n2\r\n\n\n\r\n0\r\n\r\n",
       {"200 OK"}, false, "got:a\nbc\n\n"},
      {"chunk size line ends in a bare LF",
       "POST /v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n", {"400 Bad Request"}, true},
      {"chunk data ends in a bare LF",
       "POST /v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n", {"400 Bad Request"},
       true},
      {"last chunk ends in a bare LF",
       "POST /v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\n\r\n", {"400 Bad Request"},
       true},
  };
}

class ServerTable : public ::testing::TestWithParam<bool> {};

TEST_P(ServerTable, Rows) {
  const bool byteByByte = GetParam();
  LiveServer srv;
  for (const auto& row : Rows()) {
    SCOPED_TRACE(row.name + (byteByByte ? " (byte by byte)" : ""));
    Client c;
    c.fd = Connect(srv.port);
    ASSERT_GE(c.fd, 0);
    c.Send(row.request, byteByByte);
    std::string body;
    EXPECT_EQ(c.Answers(1, &body), row.statuses);
    if (!row.body.empty()) {
      EXPECT_EQ(body, row.body);
    }
    if (row.closed) {
      EXPECT_TRUE(c.ClosedQuietly()) << "left: " << c.in;
    } else {
      // Still open and in step: the next request on it is answered.
      c.Send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n", false);
      EXPECT_EQ(c.Answers(1), std::vector<std::string>{"200 OK"});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Whole, ServerTable, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(ByteByByte, ServerTable, ::testing::Values(true));

// ---- deadlines: head, body and idle each bound the phase they cover ----

struct Clock {
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }
};

ServerOptions ShortDeadlines() {
  ServerOptions opt;
  opt.headTimeout = 1s;
  opt.idleTimeout = 2s;
  opt.ioTimeout = 1s;
  return opt;
}

// Seconds until the server closes the connection quietly, from now.
double SecondsUntilQuietClose(Client& c) {
  Clock clock;
  auto deadline = std::chrono::steady_clock::now() + 8s;
  while (!c.eof && std::chrono::steady_clock::now() < deadline) c.Pull(50);
  EXPECT_TRUE(c.eof);
  EXPECT_EQ(c.in, "");
  return clock.Seconds();
}

TEST(ServerDeadlines, EachPhaseEndsTheConnectionOnTime) {
  LiveServer srv(ShortDeadlines());
  const std::string health = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Stall {
    std::string name;
    bool answeredFirst;  // one request answered on the connection before the stall
    std::string stalled;  // what the client sends, then nothing more
    double minSeconds, maxSeconds;
  };
  const std::vector<Stall> stalls{
      {"idle keep-alive connection: the idle deadline", true, "", 1.5, 4.0},
      // The idle deadline (2 s) is running when the head starts; the shorter head
      // deadline must still hold.
      {"head left unfinished on a kept-alive connection: the head deadline", true, "GET /v1/health HTTP/1.1\r\nHo",
       0.7, 1.8},
      {"body left unfinished: the read deadline, no answer", false,
       "POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 0.7, 2.5},
  };
  for (const auto& st : stalls) {
    SCOPED_TRACE(st.name);
    Client c;
    c.fd = Connect(srv.port);
    if (st.answeredFirst) {
      c.Send(health, false);
      ASSERT_EQ(c.Answers(1), std::vector<std::string>{"200 OK"});
    }
    if (!st.stalled.empty()) c.Send(st.stalled, false);
    double t = SecondsUntilQuietClose(c);
    EXPECT_GT(t, st.minSeconds);
    EXPECT_LT(t, st.maxSeconds);
  }
  {
    // Each request moves the idle deadline on: a connection in use outlives it.
    SCOPED_TRACE("connection in use past the idle period");
    Client c;
    c.fd = Connect(srv.port);
    for (int i = 0; i < 6; ++i) {
      c.Send(health, false);
      ASSERT_EQ(c.Answers(1), std::vector<std::string>{"200 OK"}) << "request " << i;
      std::this_thread::sleep_for(700ms);
    }
  }
}

// ---- drain ----

struct DrainResult {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> clean;
  std::optional<bool> Wait(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [&] { return clean.has_value(); });
    return clean;
  }
  std::function<void(bool)> Callback() {
    return [this](bool c) {
      std::lock_guard lk(mu);
      clean = c;
      cv.notify_all();
    };
  }
};

TEST(ServerDrain, InFlightFinishesIdleClosesNewRefused) {
  ServerOptions opt;
  opt.shutdownGrace = 10s;
  LiveServer srv(opt);
  Client idle;
  idle.fd = Connect(srv.port);
  idle.Send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n", false);
  ASSERT_EQ(idle.Answers(1), std::vector<std::string>{"200 OK"});
  Client busy;
  busy.fd = Connect(srv.port);
  busy.Send("GET /v1/slow?ms=600 HTTP/1.1\r\nHost: x\r\n\r\n", false);
  std::this_thread::sleep_for(100ms);  // the request is in its handler

  DrainResult done;
  srv.server().Drain("test", done.Callback());
  EXPECT_TRUE(idle.ClosedQuietly());
  // The listener is closed: a new connection is refused.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  int fresh = Connect(srv.port);
  while (fresh >= 0 && std::chrono::steady_clock::now() < deadline) {
    ::close(fresh);
    std::this_thread::sleep_for(10ms);
    fresh = Connect(srv.port);
  }
  EXPECT_LT(fresh, 0);
  EXPECT_TRUE(srv.lifecycle.Draining());
  std::string body;
  EXPECT_EQ(busy.Answers(1, &body), std::vector<std::string>{"200 OK"});
  EXPECT_EQ(body, "slow done");
  EXPECT_TRUE(busy.ClosedQuietly());
  EXPECT_EQ(done.Wait(5s), std::optional<bool>(true));
  EXPECT_FALSE(srv.lifecycle.GraceExpired());
}

TEST(ServerDrain, RequestOutlivingTheGraceIsCutOff) {
  ServerOptions opt;
  opt.shutdownGrace = 0s;
  LiveServer srv(opt);
  Client busy;
  busy.fd = Connect(srv.port);
  busy.Send("GET /v1/slow?ms=3000 HTTP/1.1\r\nHost: x\r\n\r\n", false);
  std::this_thread::sleep_for(100ms);
  DrainResult done;
  srv.server().Drain("test", done.Callback());
  // Cut: closed with no answer, long before the handler would have answered.
  EXPECT_TRUE(busy.ClosedQuietly());
  EXPECT_TRUE(srv.lifecycle.GraceExpired());
  EXPECT_EQ(done.Wait(5s), std::optional<bool>(true));
}

TEST(ServerDrain, NothingOpenEndsAtOnce) {
  LiveServer srv;
  DrainResult done;
  srv.server().Drain("test", done.Callback());
  EXPECT_EQ(done.Wait(2s), std::optional<bool>(true));
  // A second call does nothing.
  DrainResult again;
  srv.server().Drain("test", again.Callback());
  EXPECT_EQ(again.Wait(200ms), std::nullopt);
}

// ---- teardown ----
// A connection may outlive the server that accepted it; what it uses must not
// go with the server (run under AddressSanitizer, these catch a use after free).

void ExpectRefused(unsigned short port) {
  auto deadline = std::chrono::steady_clock::now() + 2s;
  int fresh = Connect(port);
  while (fresh >= 0 && std::chrono::steady_clock::now() < deadline) {
    ::close(fresh);
    std::this_thread::sleep_for(10ms);
    fresh = Connect(port);
  }
  EXPECT_LT(fresh, 0);
}

TEST(ServerTeardown, KeptConnectionServesOnAfterTheServerIsGone) {
  LiveServer srv;
  Client kept;
  kept.fd = Connect(srv.port);
  kept.Send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n", false);
  ASSERT_EQ(kept.Answers(1), std::vector<std::string>{"200 OK"});
  srv.DestroyServer();
  ExpectRefused(srv.port);
  std::string body;
  kept.Send("POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", false);
  EXPECT_EQ(kept.Answers(1, &body), std::vector<std::string>{"200 OK"});
  EXPECT_EQ(body, "got:hi");
  EXPECT_TRUE(kept.ClosedQuietly());
}

TEST(ServerTeardown, ServerGoneMidDrain) {
  ServerOptions opt;
  opt.shutdownGrace = 10s;
  LiveServer srv(opt);
  Client busy;
  busy.fd = Connect(srv.port);
  busy.Send("GET /v1/slow?ms=400 HTTP/1.1\r\nHost: x\r\n\r\n", false);
  std::this_thread::sleep_for(100ms);  // the request is in its handler
  DrainResult done;
  srv.server().Drain("test", done.Callback());
  srv.DestroyServer();
  // The request finishes and its connection, the last, ends; the drain went with
  // the server and reports nothing.
  std::string body;
  EXPECT_EQ(busy.Answers(1, &body), std::vector<std::string>{"200 OK"});
  EXPECT_EQ(body, "slow done");
  EXPECT_TRUE(busy.ClosedQuietly());
  EXPECT_EQ(done.Wait(300ms), std::nullopt);
}

}  // namespace
}  // namespace tw::http
