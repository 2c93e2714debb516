/*
 * Checks how outbound calls are sorted by service and counted by outcome. The first test maps
 * addresses to service names through OutboundMetrics alone. The second wraps a scripted inner
 * client in MeteredClient, runs nine calls in one coroutine, and then checks both sides: the
 * caller got each result unchanged, and the exposition text holds the matching counts. The metrics
 * are read only after io.run() returns, when every call has finished.
 */
#include "net/metered_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <deque>

namespace tw::net {
namespace {

TEST(MeteredClient, ServiceByAddressPrefix) {
  OutboundMetrics m({{"supabase_auth", "http://127.0.0.1:5000/auth/"},
                     {"postgrest", "http://127.0.0.1:5000/rest/"},
                     {"gemini", "http://127.0.0.1:5000/gemini"},
                     {"openai", ""},  // unset: never matches
                     {"openrouter", "https://openrouter.ai/api/v1"}});
  // ServiceOf yields an index into services(), and an address that matches no prefix still yields
  // a valid one, the entry named "other", so the lookup needs no check.
  auto name = [&](std::string_view url) { return m.services()[m.ServiceOf(url)]; };
  EXPECT_EQ(name("http://127.0.0.1:5000/auth/v1/user"), "supabase_auth");
  EXPECT_EQ(name("http://127.0.0.1:5000/rest/v1/cars?select=*"), "postgrest");
  EXPECT_EQ(name("http://127.0.0.1:5000/gemini/v1beta/models/x:embedContent"), "gemini");
  // The prefix has no trailing slash, so a query may follow it directly as well as a further path
  // segment.
  EXPECT_EQ(name("http://127.0.0.1:5000/gemini?key=1"), "gemini");
  EXPECT_EQ(name("http://127.0.0.1:5000/geminix/v1"), "other");  // whole segments only
  EXPECT_EQ(name("https://openrouter.ai/api/v1/chat/completions"), "openrouter");
  EXPECT_EQ(name(""), "other");
  EXPECT_EQ(name("https://example.com/"), "other");
}

// Stands in for the network. Do hands out the queued answers in order, one per call, and Open
// fails with a deadline error.
class Scripted : public HttpClient {
 public:
  std::deque<Result<OutResponse>> answers;
  Task<Result<OutResponse>> Do(OutRequest) override {
    // front() on an empty deque is undefined, so a test must queue at least as many answers as it
    // makes Do calls.
    auto a = std::move(answers.front());
    answers.pop_front();
    co_return a;
  }
  Task<Result<std::unique_ptr<Stream>>> Open(OutRequest, StreamOptions) override {
    co_return Fail(Error(ErrDeadlineExceeded, "head timed out"));
  }
};

TEST(MeteredClient, CountsEachCallByOutcomeAndPassesItThrough) {
  auto inner = std::make_shared<Scripted>();
  for (int status : {200, 204, 302, 404, 503}) {
    OutResponse r;
    r.status = status;
    // The body carries its status, so a swapped or altered answer shows up in the list of seen
    // results.
    r.body = "b" + std::to_string(status);
    inner->answers.push_back(r);
  }
  inner->answers.push_back(Fail(Error(ErrDeadlineExceeded)));
  inner->answers.push_back(Fail(Error(ErrCanceled)));
  inner->answers.push_back(Fail("connection refused"));
  auto m = std::make_shared<OutboundMetrics>(std::vector<ServicePrefix>{{"nhtsa", "http://n"}});
  MeteredClient client(inner, m);
  std::vector<std::string> seen;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (int i = 0; i < 8; ++i) {
          OutRequest req;
          req.url = i < 7 ? "http://n/decode" : "http://elsewhere/";
          auto r = co_await client.Do(std::move(req));
          seen.push_back(r ? r->body : r.error().text());
        }
        OutRequest req;
        req.url = "http://n/stream";
        auto s = co_await client.Open(std::move(req), StreamOptions{});
        seen.push_back(s ? "stream" : s.error().text());
      },
      [](std::exception_ptr e) {
        // Rethrowing lets an exception from the coroutine leave io.run() and fail the test instead
        // of vanishing.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"b200", "b204", "b302", "b404", "b503", "context deadline exceeded",
                                            "context canceled", "connection refused", "head timed out"}));
  metrics::Exposition e;
  m->Collect(e);
  const std::string& t = e.text();
  // The newline ends each value, so "1" cannot match "12". For nhtsa, the timeouts are one Do and
  // the failed Open, and the duration count is 2+1+1+1+2+1 = 8: failed calls are timed too.
  for (const char* want : {
           "tw_outbound_requests_total{service=\"nhtsa\",outcome=\"2xx\"} 2\n",
           "tw_outbound_requests_total{service=\"nhtsa\",outcome=\"3xx\"} 1\n",
           "tw_outbound_requests_total{service=\"nhtsa\",outcome=\"4xx\"} 1\n",
           "tw_outbound_requests_total{service=\"nhtsa\",outcome=\"5xx\"} 1\n",
           "tw_outbound_requests_total{service=\"nhtsa\",outcome=\"timeout\"} 2\n",
           "tw_outbound_requests_total{service=\"nhtsa\",outcome=\"canceled\"} 1\n",
           "tw_outbound_requests_total{service=\"other\",outcome=\"error\"} 1\n",
           "tw_outbound_request_duration_seconds_count{service=\"nhtsa\"} 8\n",
           "tw_outbound_request_duration_seconds_count{service=\"other\"} 1\n",
       })
    EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
}

}  // namespace
}  // namespace tw::net
