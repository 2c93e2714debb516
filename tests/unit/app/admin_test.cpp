/*
 * Checks the admin listener from its address setting to its answers: which addresses it accepts,
 * when it counts as ready, and what its routes return. Lifecycle is the state they share:
 * Readiness consults it on each call, and both /readyz and the tw_ready metric follow Readiness,
 * so one BeginDrain changes both. The tests never undo a drain, so checks of the ready state have
 * to come before it.
 */
#include "app/admin.hpp"

#include <gtest/gtest.h>

#include "support/fake_connection.hpp"

namespace tw::app {
namespace {

TEST(Admin, AddressParsingAndTheLoopbackRule) {
  struct Case {
    const char* raw;
    bool allowRemote;
    const char* address;  // "" = refused
    unsigned short port;
    const char* error;    // part of the refusal
  } cases[] = {
      {"127.0.0.1:9464", false, "127.0.0.1", 9464, ""},
      {"127.3.4.5:1", false, "127.3.4.5", 1, ""},
      {"localhost:9464", false, "127.0.0.1", 9464, ""},
      {"[::1]:9464", false, "::1", 9464, ""},
      {"[::ffff:127.0.0.1]:80", false, "::ffff:127.0.0.1", 80, ""},
      {"127.0.0.1:0", false, "127.0.0.1", 0, ""},
      // not loopback: refused unless allowed
      {"0.0.0.0:9464", false, "", 0, "not a loopback address"},
      {":9464", false, "", 0, "not a loopback address"},
      {"10.1.2.3:9464", false, "", 0, "not a loopback address"},
      {"[::]:9464", false, "", 0, "not a loopback address"},
      {"0.0.0.0:9464", true, "0.0.0.0", 9464, ""},
      {"10.1.2.3:9464", true, "10.1.2.3", 9464, ""},
      // malformed
      {"127.0.0.1", false, "", 0, "is not host:port"},
      {"127.0.0.1:", false, "", 0, "is not host:port"},
      {"127.0.0.1:65536", false, "", 0, "is not host:port"},
      {"127.0.0.1:94a", false, "", 0, "is not host:port"},
      {"::1:9464", false, "", 0, "is not host:port"},
      {"metrics.internal:9464", true, "", 0, "is not host:port"},
      {"[::1]9464", false, "", 0, "is not host:port"},
  };
  for (const auto& c : cases) {
    auto got = ParseAdminAddress(c.raw, c.allowRemote);
    // The empty address marks a refusal, so one table can hold both outcomes. The error must name
    // the setting at its start and give the reason somewhere after it.
    if (std::string_view(c.address).empty()) {
      ASSERT_FALSE(got) << c.raw;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
      EXPECT_TRUE(got.error().text().starts_with("admin listener: TW_ADMIN_ADDR")) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << c.raw << ": " << got.error().text();
    EXPECT_EQ(got->address.to_string(), c.address) << c.raw;
    EXPECT_EQ(got->port, c.port) << c.raw;
  }
}

// Both objects are built before the drain and report it afterwards, so the state is read when
// asked and not copied at construction. A failed feature is a reason from the start, and draining
// is listed ahead of it.
TEST(Admin, ReadinessFollowsDrainAndFailedFeatures) {
  Lifecycle lc;
  Readiness ok(lc, {});
  Readiness failed(lc, {"photos"});
  EXPECT_TRUE(ok.Reasons().empty());
  EXPECT_EQ(failed.Reasons(), std::vector<std::string>{"photos failed to start"});
  lc.BeginDrain();
  EXPECT_EQ(ok.Reasons(), std::vector<std::string>{"draining"});
  EXPECT_EQ(failed.Reasons(), (std::vector<std::string>{"draining", "photos failed to start"}));
}

TEST(Admin, Routes) {
  using http::testing::Serve;
  Lifecycle lc;
  Readiness ready(lc, {});
  metrics::Registry reg;
  metrics::Counter hits;
  // The collector holds hits by reference and reads it when metrics are rendered: the counter is
  // raised to 3 after this registration, and the output must show 3.
  reg.Add([&](metrics::Exposition& e) {
    e.Family("t_total", "T.", "counter");
    e.Sample("t_total", {}, hits.Value());
  });
  AddCollectors(reg, {}, ready);
  http::Router r;
  RegisterAdminRoutes(r, reg, ready);

  hits.Inc(3);
  auto m = Serve(r, http::bhttp::verb::get, "/metrics");
  EXPECT_EQ(m->conn.status, 200);
  EXPECT_EQ(m->conn.headers["Content-Type"], kMetricsContentType);
  EXPECT_NE(m->conn.out.find("t_total 3\n"), std::string::npos) << m->conn.out;
  EXPECT_NE(m->conn.out.find("tw_ready 1\n"), std::string::npos);
  // The match ends at the blank before the value: the series must be present, whatever its count.
  // The same goes for process_max_fds below, which depends on the machine.
  EXPECT_NE(m->conn.out.find("tw_user_check_failures_total{cause=\"auth_timeout\"} "), std::string::npos);
  EXPECT_NE(m->conn.out.find("process_max_fds "), std::string::npos);

  auto live = Serve(r, http::bhttp::verb::get, "/livez");
  EXPECT_EQ(live->conn.status, 200);
  auto rz = Serve(r, http::bhttp::verb::get, "/readyz");
  EXPECT_EQ(rz->conn.status, 200);
  EXPECT_EQ(rz->conn.out, "ready\n");

  lc.BeginDrain();
  // The same router is asked again without being rebuilt, so readiness has to be worked out per
  // request.
  rz = Serve(r, http::bhttp::verb::get, "/readyz");
  EXPECT_EQ(rz->conn.status, 503);
  EXPECT_EQ(rz->conn.out, "not ready: draining\n");
  EXPECT_EQ(Serve(r, http::bhttp::verb::get, "/livez")->conn.status, 200);  // alive while draining
  EXPECT_NE(Serve(r, http::bhttp::verb::get, "/metrics")->conn.out.find("tw_ready 0\n"), std::string::npos);

  // Nothing else: no public routes, no other methods.
  for (auto [verb, target] : std::initializer_list<std::pair<http::bhttp::verb, const char*>>{
           {http::bhttp::verb::get, "/v1/health"},
           {http::bhttp::verb::post, "/metrics"},
           {http::bhttp::verb::get, "/"},
       })
    EXPECT_EQ(Serve(r, verb, target)->conn.status, 404) << target;
}

}  // namespace
}  // namespace tw::app
