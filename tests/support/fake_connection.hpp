// An in-memory Connection: a request body to read, and the answer captured.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "http/context.hpp"
#include "http/router.hpp"

namespace tw::http::testing {

// Lets tests drive a router or a handler without a socket: the request body is read from a string,
// and whatever is written back lands in public fields that the test checks afterwards. ReadBody
// and BodyDone share readPos, so a body counts as done once its last byte has been read, and an
// empty one at once. Plain answers fill out, streamed ones fill chunks and lastChunk. Serve runs
// one request on an I/O context of its own and returns the filled Exchange.
class FakeConnection : public Connection {
 public:
  std::string body;
  std::size_t readPos = 0;
  // captured answer
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string out;
  std::vector<std::string> chunks;
  bool lastChunk = false;
  bool aborted = false;

  Task<Result<std::size_t>> ReadBody(char* buf, std::size_t n) override {
    // Caps the copy at what is left, so a 10-byte body read with n = 8 gives 8, then 2, then 0.
    std::size_t k = std::min(n, body.size() - readPos);
    std::memcpy(buf, body.data() + readPos, k);
    readPos += k;
    co_return k;
  }
  bool BodyDone() const override { return readPos == body.size(); }
  std::optional<std::uint64_t> BodyLength() const override { return body.size(); }
  Task<Status> WriteResponse(int st, const HeaderFields& fields, std::string_view b, bool headOnly) override {
    status = st;
    for (const auto& [n, v] : fields) headers[n] = v;
    headers["Content-Length"] = std::to_string(b.size());
    out = headOnly ? std::string() : std::string(b);
    co_return Status{};
  }
  Task<Status> WriteStreamHead(int st, const HeaderFields& fields) override {
    status = st;
    for (const auto& [n, v] : fields) headers[n] = v;
    headers["Transfer-Encoding"] = "chunked";
    co_return Status{};
  }
  Task<Status> WriteChunk(std::string_view d) override {
    chunks.emplace_back(d);
    co_return Status{};
  }
  Task<Status> WriteLastChunk() override {
    lastChunk = true;
    co_return Status{};
  }
  void Abort() override { aborted = true; }
  std::shared_ptr<net::CancelSignal> Disconnected() override {
    // Created on the first call and kept, so later callers get the same signal and a test can
    // reach it through cancel.
    if (!cancel) cancel = std::make_shared<net::CancelSignal>();
    return cancel;
  }
  std::string_view RemoteAddress() const override { return "192.0.2.7"; }
  std::shared_ptr<net::CancelSignal> cancel;
};

struct Exchange {
  FakeConnection conn;
  std::vector<RouteParam> params;
  bool chainStopped = false;
};

// Runs one request through the router to completion.
inline std::unique_ptr<Exchange> Serve(const Router& r, bhttp::verb method, std::string target,
                                       std::vector<std::pair<std::string, std::string>> headers = {},
                                       std::string body = {}) {
  auto ex = std::make_unique<Exchange>();
  ex->conn.body = std::move(body);
  bhttp::request_header<> head;
  head.method(method);
  head.target(target);
  head.version(11);
  for (auto& [n, v] : headers) head.insert(n, v);
  asio::io_context ioc;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        Context ctx(head, ex->conn);
        co_await r.Serve(ctx);
        // Copied out here because ctx dies with this coroutine, before Serve returns.
        ex->params = ctx.params();
        ex->chainStopped = ctx.chainStopped();
      },
      [](std::exception_ptr e) {
        // Rethrowing makes ioc.run() throw, so an exception from a handler reaches the calling
        // test.
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  return ex;
}

}  // namespace tw::http::testing
