// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) for the outbound client's
// tests. It records what it was sent, counts connections, and answers by path:
//   /echo        the request body back (or "hello"), with a few telling headers
//   /interim     a 100 Continue before the final 201
//   /redirect    302 to /echo
//   /gzip        a gzip-encoded body, as stored
//   /chunked     a chunked body with a trailer
//   /delay?ms=N  answers after N ms
//   /hang        never answers; waits for the client to close
//   /slow        first chunk, then the last once Release() is set
//   /drip        first chunk, then nothing until the client closes
//   /cut         promises 1000 bytes, sends 100, closes
//   /big         kBigSize bytes, as fast as the client takes them
//   /stall       reads the request body (Content-Length only) once Release() is set
#pragma once
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/asio.hpp"
#include "net/event.hpp"
#include "net/http_client.hpp"

namespace tw::net::testing {

namespace http = boost::beast::http;
using asio::ip::tcp;

struct Seen {
  std::string method, target, body;
  std::size_t bodySize = 0;
  std::vector<Header> headers;
  bool chunked = false;
  const std::string* Find(std::string_view name) const { return FindHeader(headers, name); }
};

class TestServer {
 public:
  static constexpr std::size_t kBigSize = 64 << 20;

  TestServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    io_.stop();
    thread_.join();
  }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
  }
  int Accepted() const { return accepted_; }
  int Closed() const { return closed_; }
  std::size_t BigSent() const { return bigSent_; }
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  // Lets /slow send its last chunk. (Declared last: it must go before io_.)
  Event& Release() { return release_; }

 private:
  Task<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(io_, session(std::move(s)), asio::detached);
    }
  }

  Task<void> session(tcp::socket s) {
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      p.body_limit(std::numeric_limits<std::uint64_t>::max());  // /stall drops what it reads
      boost::system::error_code ec;
      co_await http::async_read_header(s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;  // the client closed (or sent garbage)
      Seen seen;
      seen.method = std::string(p.get().method_string());
      seen.target = std::string(p.get().target());
      seen.chunked = p.chunked();
      for (const auto& f : p.get()) seen.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      if (seen.target == "/stall") {
        co_await release_.Wait();
        seen.bodySize = co_await discard(s, buf, p.content_length().value_or(0));
      } else {
        co_await http::async_read(s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        seen.body = p.get().body();
        seen.bodySize = seen.body.size();
      }
      {
        std::lock_guard lk(mu_);
        seen_.push_back(seen);
      }
      if (!co_await answer(s, seen)) break;
    }
    boost::system::error_code ec;
    s.close(ec);
    ++closed_;
  }

  // Reads and drops n body bytes; returns how many arrived.
  static Task<std::size_t> discard(tcp::socket& s, boost::beast::flat_buffer& buf, std::size_t n) {
    std::size_t got = std::min(buf.size(), n);
    buf.consume(got);
    std::vector<char> scratch(64 << 10);
    while (got < n) {
      boost::system::error_code ec;
      std::size_t k = co_await s.async_read_some(asio::buffer(scratch.data(), std::min(n - got, scratch.size())),
                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      got += k;
    }
    co_return got;
  }

  static Task<void> send(tcp::socket& s, std::string_view data) {
    boost::system::error_code ec;
    co_await asio::async_write(s, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  }

  static std::string plain(int status, std::string_view reason, std::string_view extra, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" + std::string(extra) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  // Writes the answer; false closes the connection. (No temporaries inside co_await
  // expressions: g++ 12 destroys some of them twice.)
  Task<bool> answer(tcp::socket& s, const Seen& r) {
    std::string_view target = r.target;
    std::string_view path = target.substr(0, target.find('?'));
    std::string out;
    if (path == "/echo") {
      std::string body = r.body.empty() ? "hello" : r.body;
      const std::string* test = r.Find("X-Test");
      out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Method: " + r.method +
            "\r\nX-Seen-Test: " + (test ? *test : "") +
            "\r\nX-Empty:\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
      if (r.method != "HEAD") out += body;
    } else if (path == "/interim") {
      out = "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n" + plain(201, "Created", "X-Final: yes\r\n", "ok");
    } else if (path == "/redirect") {
      out = plain(302, "Found", "Location: /echo\r\n", "");
    } else if (path == "/gzip") {
      out = plain(200, "OK", "Content-Encoding: gzip\r\n", std::string_view("\x1f\x8b\x08\x00raw", 7));
    } else if (path == "/chunked") {
      out =
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Trailer\r\n\r\n"
          "2\r\nab\r\n1\r\nc\r\n0\r\nX-Trailer: t\r\n\r\n";
    } else if (path == "/delay") {
      auto q = target.find("ms=");
      int ms = q == std::string_view::npos ? 0 : std::stoi(std::string(target.substr(q + 3)));
      asio::steady_timer t(s.get_executor(), std::chrono::milliseconds(ms));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      out = plain(200, "OK", "X-Target: " + r.target + "\r\n", "late");
    } else if (path == "/hang") {
      co_return true;  // no answer: the next read ends when the client closes
    } else if (path == "/slow" || path == "/drip") {
      out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n";
      co_await send(s, out);
      if (path == "/drip") co_return true;  // as /hang
      co_await release_.Wait();
      out = "4\r\nlast\r\n0\r\n\r\n";
    } else if (path == "/cut") {
      out = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x');
      co_await send(s, out);
      co_return false;
    } else if (path == "/big") {
      out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBigSize) + "\r\n\r\n";
      co_await send(s, out);
      std::string piece(64 << 10, 'b');
      for (std::size_t sent = 0; sent < kBigSize; sent += piece.size()) {
        boost::system::error_code ec;
        co_await asio::async_write(s, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        bigSent_ += piece.size();
      }
      co_return true;
    } else if (path == "/upload" || path == "/stall") {
      out = plain(200, "OK", "", "ok");
    } else {
      out = plain(404, "Not Found", "", "nope");
    }
    co_await send(s, out);
    co_return true;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> accepted_{0}, closed_{0};
  std::atomic<std::size_t> bigSent_{0};
  std::mutex mu_;
  std::vector<Seen> seen_;
  Event release_;
};

}  // namespace tw::net::testing
