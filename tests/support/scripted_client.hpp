// An outbound client that gives scripted answers in order and records the
// requests it is given. Streams are not scripted.
#pragma once
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"

namespace tw::support {

inline net::OutResponse Response(int status, std::string body, std::vector<net::Header> headers = {}) {
  net::OutResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

class ScriptedClient : public net::HttpClient {
 public:
  std::deque<Result<net::OutResponse>> answers;
  std::vector<net::OutRequest> requests;

  void Answer(int status, std::string body, std::vector<net::Header> headers = {}) {
    answers.push_back(Response(status, std::move(body), std::move(headers)));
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
  // The value of a header of the i-th request, "<absent>" when it has none.
  std::string Header(std::size_t i, std::string_view name) const {
    auto* h = net::FindHeader(requests.at(i).headers, name);
    return h ? *h : "<absent>";
  }
};

}  // namespace tw::support
