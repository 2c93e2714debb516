// Shared user checks: concurrent checks of one token wait for one call to the auth
// service when sharing is on, and each makes its own when it is off.
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/fake_connection.hpp"
#include "identity/supabase_user.hpp"

namespace tw {
namespace {

// An auth service that holds every call until the test lets them all go.
class HeldAuth : public net::HttpClient {
 public:
  explicit HeldAuth(asio::io_context& ioc) : gate(ioc, asio::steady_timer::time_point::max()) {}

  asio::steady_timer gate;
  int calls = 0;
  int status = 200;
  std::string body = R"({"id":"u-1","email":"u1@example.test"})";

  Task<Result<net::OutResponse>> Do(net::OutRequest req) override {
    ++calls;
    boost::system::error_code ec;
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (req.cancel && req.cancel->Emitted()) co_return Fail(net::ErrCanceled);
    net::OutResponse r;
    r.status = status;
    r.body = body;
    co_return r;
  }
  Task<Result<std::unique_ptr<net::Stream>>> Open(net::OutRequest, net::StreamOptions) override {
    co_return Fail("not used");
  }
};

struct Burst {
  asio::io_context ioc;
  std::shared_ptr<HeldAuth> auth = std::make_shared<HeldAuth>(ioc);
  http::Router router;
  http::bhttp::request_header<> head;
  std::vector<std::unique_ptr<http::testing::FakeConnection>> conns;

  explicit Burst(bool share) {
    SupabaseUserVerifier v{"http://auth", "anon-key", auth, std::chrono::milliseconds(1000), share};
    router.Root().NewGroup("", {RequireSupabaseUser(v, nullptr)}).GET("/me", [](http::Context& ctx) -> Task<void> {
      Json body{{"id", ctx.facts.user.id}};
      co_await ctx.SendJson(200, std::move(body));
    });
    head.method(http::bhttp::verb::get);
    head.target("/me");
    head.version(11);
    head.insert("Authorization", "Bearer the-token");
  }
  // Starts n requests and runs until each waits on the auth service.
  void Start(int n) {
    for (int i = 0; i < n; ++i) {
      conns.push_back(std::make_unique<http::testing::FakeConnection>());
      auto* conn = conns.back().get();
      asio::co_spawn(
          ioc,
          [this, conn]() -> Task<void> {
            http::Context ctx(head, *conn);
            co_await router.Serve(ctx);
          },
          asio::detached);
    }
    while (ioc.poll() > 0) {
    }
  }
  void Release() {
    auth->gate.cancel();
    ioc.run();
    ioc.restart();
    auth->gate.expires_at(asio::steady_timer::time_point::max());
  }
  std::map<int, int> Statuses() const {
    std::map<int, int> out;
    for (const auto& c : conns) ++out[c->status];
    return out;
  }
};

TEST(SharedUserChecks, ConcurrentChecksOfOneToken) {
  struct Case {
    std::string name;
    bool share;
    int authStatus;
    int wantCalls;
    std::map<int, int> wantStatuses;
  } cases[] = {
      {"sharing on: one call", true, 200, 1, {{200, 50}}},
      {"sharing off: a call each", false, 200, 50, {{200, 50}}},
      {"a refusal is shared by all", true, 401, 1, {{401, 50}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Burst b(c.share);
    b.auth->status = c.authStatus;
    if (c.authStatus != 200) b.auth->body = R"({"message":"invalid JWT"})";
    b.Start(50);
    EXPECT_EQ(b.auth->calls, c.wantCalls);
    b.Release();
    EXPECT_EQ(b.Statuses(), c.wantStatuses);
    for (const auto& conn : b.conns)
      EXPECT_EQ(conn->out, c.authStatus == 200 ? R"({"id":"u-1"})" : R"({"error":"invalid bearer token"})");
    // Nothing is kept once the call has ended: the next check asks again.
    b.Start(1);
    EXPECT_EQ(b.auth->calls, c.wantCalls + 1);
    b.Release();
  }
}

TEST(SharedUserChecks, AClientGoingAwayLeavesTheOthersCall) {
  Burst b(true);
  b.Start(3);
  ASSERT_EQ(b.auth->calls, 1);
  // The client whose request started the call goes away.
  ASSERT_NE(b.conns[0]->cancel, nullptr);
  b.conns[0]->cancel->Emit();
  while (b.ioc.poll() > 0) {
  }
  EXPECT_EQ(b.conns[0]->status, 401);
  EXPECT_EQ(b.conns[1]->status, 0);  // still waiting for the shared call
  b.Release();
  EXPECT_EQ(b.conns[1]->status, 200);
  EXPECT_EQ(b.conns[2]->status, 200);
  EXPECT_EQ(b.auth->calls, 1);
}

}  // namespace
}  // namespace tw
