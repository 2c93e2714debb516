// A time limit for one family of outbound calls: every call whose address starts
// with a prefix gets at most that limit (a call asking for less keeps its own).
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "net/http_client.hpp"

namespace tw::net {

class LimitedClient final : public HttpClient {
 public:
  LimitedClient(std::shared_ptr<HttpClient> inner, std::string prefix, std::chrono::milliseconds limit)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), limit_(limit) {}
  Task<Result<OutResponse>> Do(OutRequest req) override;
  Task<Result<std::unique_ptr<Stream>>> Open(OutRequest req, StreamOptions opt) override;

 private:
  void limit(OutRequest& req) const;

  std::shared_ptr<HttpClient> inner_;
  std::string prefix_;
  std::chrono::milliseconds limit_;
};

}  // namespace tw::net
