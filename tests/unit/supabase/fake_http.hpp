// A scripted outbound client that records the requests it is given, and a way to
// run one task to its end.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <deque>

#include "net/http_client.hpp"

namespace tw::supabase::testing {

// Hands out scripted answers in the order they were queued, one for each Do call, and keeps a copy
// of each request for the test to read back. Do records the request before it looks for an answer,
// so a call with an empty queue still shows in requests.
class FakeHttp : public net::HttpClient {
 public:
  std::deque<Result<net::OutResponse>> answers;
  std::vector<net::OutRequest> requests;

  void Answer(int status, std::string body, std::vector<net::Header> headers = {}) {
    net::OutResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    answers.push_back(std::move(r));
  }
  Task<Result<net::OutResponse>> Do(net::OutRequest req) override {
    requests.push_back(req);
    if (answers.empty()) co_return Fail("no answer scripted");
    auto a = std::move(answers.front());
    answers.pop_front();
    co_return a;
  }
  Task<Result<std::unique_ptr<net::Stream>>> Open(net::OutRequest, net::StreamOptions) override {
    co_return Fail("not used");
  }
  std::string Header(std::size_t i, std::string_view name) const {
    auto* h = net::FindHeader(requests.at(i).headers, name);
    return h ? *h : "<absent>";
  }
};

// Runs the task on an io_context of its own. An exception from the task is rethrown in the
// completion handler, so it leaves through run() and reaches the caller.
template <class T>
T RunTask(Task<T> t) {
  std::optional<T> out;
  asio::io_context ioc;
  asio::co_spawn(ioc, std::move(t), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  ioc.run();
  return std::move(*out);
}

}  // namespace tw::supabase::testing
