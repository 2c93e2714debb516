// The database's per-call limit: only calls below its prefix get it, and a call
// that asks for less keeps its own.
#include "net/limited_client.hpp"

#include <gtest/gtest.h>

#include "support/run_task.hpp"
#include "support/scripted_client.hpp"

namespace tw::net {
namespace {

using std::chrono::milliseconds;

TEST(LimitedClient, CapsCallsBelowItsPrefixOnly) {
  struct Case {
    std::string url;
    milliseconds own;
    milliseconds want;
  } cases[] = {
      {"http://db.test/rest/v1/cars?car_id=in.(a)", milliseconds(0), milliseconds(30000)},
      {"http://db.test/rest/v1/rpc/hybrid_search_cars", milliseconds(90000), milliseconds(30000)},
      {"http://db.test/rest/v1/cars", milliseconds(2000), milliseconds(2000)},  // the rollback's own, shorter
      {"http://db.test/auth/v1/user", milliseconds(5000), milliseconds(5000)},
      {"http://db.test/rest/v10/cars", milliseconds(0), milliseconds(0)},
      {"http://other.test/rest/v1/cars", milliseconds(0), milliseconds(0)},
  };
  auto inner = std::make_shared<support::ScriptedClient>();
  LimitedClient client(inner, "http://db.test/rest/v1/", milliseconds(30000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    inner->Answer(200, "[]");
    OutRequest req;
    req.url = c.url;
    req.timeout = c.own;
    auto r = support::RunTask(client.Do(std::move(req)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(inner->requests.back().timeout, c.want);
  }
}

}  // namespace
}  // namespace tw::net
