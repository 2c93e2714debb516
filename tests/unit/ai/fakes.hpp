// Test stand-ins: an outbound client that answers by
// method and URL and records every request.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "core/json_writer.hpp"
#include "net/http_client.hpp"
#include "support/run_task.hpp"
#include "support/scripted_client.hpp"

namespace tw::ai::testing {

// Answers the outbound requests of the AI tests without a network. Tests add routes with On; Do
// then takes the first route, in the order added, whose method is equal and whose text occurs in
// the URL, so a narrow part must be added before a broad one that also matches. A request without
// a route gets an error result, which sends the code under test down its failure path.
inline net::OutResponse Answer(int status, std::string body, std::vector<net::Header> headers = {}) {
  return support::Response(status, std::move(body), std::move(headers));
}
inline net::OutResponse JsonAnswer(int status, const Json& v) { return Answer(status, WriteJson(v)); }

class RoutedClient final : public net::HttpClient {
 public:
  using Responder = std::function<Result<net::OutResponse>(const net::OutRequest&)>;
  struct Route {
    std::string method;
    std::string urlPart;  // the first route whose method matches and whose part the URL holds
    Responder respond;
  };
  std::vector<Route> routes;
  std::vector<net::OutRequest> requests;

  void On(std::string method, std::string urlPart, Responder r) {
    routes.push_back({std::move(method), std::move(urlPart), std::move(r)});
  }
  void On(std::string method, std::string urlPart, net::OutResponse fixed) {
    // The reply is captured by value and copied out at each match, so one fixed route can serve
    // any number of requests.
    On(std::move(method), std::move(urlPart), [fixed](const net::OutRequest&) -> Result<net::OutResponse> { return fixed; });
  }

  Task<Result<net::OutResponse>> Do(net::OutRequest req) override {
    // Recorded before the lookup, so a request that finds no route can still be seen by the test.
    requests.push_back(req);
    for (const auto& r : routes)
      if (r.method == req.method && req.url.find(r.urlPart) != std::string::npos) co_return r.respond(req);
    co_return Fail("no route for " + req.method + " " + req.url);
  }
  Task<Result<std::unique_ptr<net::Stream>>> Open(net::OutRequest, net::StreamOptions) override {
    co_return Fail("not used");
  }

  // Requests whose URL holds part, in order.
  std::vector<net::OutRequest> Seen(std::string_view method, std::string_view part) const {
    std::vector<net::OutRequest> out;
    for (const auto& r : requests)
      if (r.method == method && r.url.find(part) != std::string::npos) out.push_back(r);
    return out;
  }
};

}  // namespace tw::ai::testing
