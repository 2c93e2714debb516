// Stand-ins for the outbound client: a scripted upstream stream and a client
// that records what it was asked to open.
#pragma once
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "net/event.hpp"
#include "net/http_client.hpp"
#include "support/run_task.hpp"

namespace tw::llm_gateway::testing {

using support::RunTask;

class FakeStream final : public net::Stream {
 public:
  // Script.
  net::OutResponse head{200, {{"Content-Type", "application/json"}}, ""};
  std::optional<Error> headError;
  bool headWaitsForCancel = false;
  std::deque<Result<std::string>> chunks;  // then a clean end
  std::optional<Error> writeError;         // WriteBody fails with it
  // Seen.
  std::vector<std::string> pieces;
  bool finished = false;
  bool ended = false;      // the body was read to its clean end
  bool cancelled = false;  // ended early by the caller
  bool headAskedBeforeFinish = false;

  Task<Status> WriteBody(std::string_view piece) override {
    if (writeError) co_return Fail(*writeError);
    pieces.emplace_back(piece);
    co_return Status{};
  }
  Task<Status> FinishBody() override {
    finished = true;
    co_return Status{};
  }
  Task<Result<net::OutResponse>> Head() override {
    if (!finished) headAskedBeforeFinish = true;
    while (headWaitsForCancel && !cancelled) co_await ev_.Wait();
    if (cancelled) co_return Fail(Error(net::ErrCanceled));
    if (headError) co_return Fail(*headError);
    co_return head;
  }
  Task<Result<std::string>> Next() override {
    if (cancelled) co_return Fail(Error(net::ErrCanceled));
    if (chunks.empty()) {
      ended = true;
      co_return std::string();
    }
    auto c = std::move(chunks.front());
    chunks.pop_front();
    co_return c;
  }
  void Cancel() override {
    if (!ended) cancelled = true;
    ev_.Set();
  }

 private:
  net::Event ev_;
};

class FakeHttpClient final : public net::HttpClient {
 public:
  std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();
  std::optional<Error> openError;
  // Seen.
  std::vector<net::OutRequest> opened;
  std::vector<net::StreamOptions> options;

  Task<Result<net::OutResponse>> Do(net::OutRequest) override { co_return Fail("not used"); }
  Task<Result<std::unique_ptr<net::Stream>>> Open(net::OutRequest req, net::StreamOptions opt) override {
    opened.push_back(req);
    options.push_back(opt);
    if (openError) co_return Fail(*openError);
    std::unique_ptr<net::Stream> s = std::make_unique<Shared>(stream);
    co_return s;
  }

 private:
  // Hands out the one scripted stream while the test keeps looking at it.
  struct Shared final : net::Stream {
    explicit Shared(std::shared_ptr<FakeStream> s) : s_(std::move(s)) {}
    ~Shared() override { s_->Cancel(); }
    Task<Status> WriteBody(std::string_view p) override { return s_->WriteBody(p); }
    Task<Status> FinishBody() override { return s_->FinishBody(); }
    Task<Result<net::OutResponse>> Head() override { return s_->Head(); }
    Task<Result<std::string>> Next() override { return s_->Next(); }
    void Cancel() override { s_->Cancel(); }
    std::shared_ptr<FakeStream> s_;
  };
};

}  // namespace tw::llm_gateway::testing
