/*
 * Runs requests through a Router in process: Serve takes a router, method and target, and the
 * exchange it returns exposes the status, headers and output recorded by a fake connection. Tests
 * build their own routers, so no routes or middleware carry over between them. Handlers and
 * middleware write what they saw into the response or into local vectors, which the test then
 * compares. The cases go from matching and redirects through middleware order, recovery, CORS and
 * access logging to query and body reading, and end with metrics by route pattern.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "support/fake_connection.hpp"
#include "http/middleware.hpp"

namespace tw::http {
namespace {

using testing::Serve;

// Makes a handler whose answer tells which route matched and what it captured, as in "vin|vin=a
// b;" or "health|" with no parameters. The name is captured by value because the handler outlives
// this call. It lives in the lambda object, not in the coroutine frame, so the stored Handler has
// to outlive a Task it started.
Handler Named(std::string name) {
  return [name](Context& ctx) -> Task<void> {
    std::string params;
    for (const auto& p : ctx.params()) params += p.name + "=" + p.value + ";";
    co_await ctx.Send(200, "text/plain", name + "|" + params);
  };
}

// Route table shared by the matching and redirect tests. It overlaps deliberately:
// "/ai/embeddings/status" also fits "/ai/:what/status", and the tests rely on the static one
// winning.
Router MakeRouter() {
  Router r;
  auto v1 = r.Root().NewGroup("/v1");
  v1.GET("/health", Named("health"));
  v1.GET("/vin/decode/:vin", Named("vin"));
  v1.POST("/inventory/cars/:id/photos/presign", Named("presign"));
  v1.GET("/ai/embeddings/status", Named("status"));
  v1.GET("/ai/:what/status", Named("param-status"));
  v1.Any("/ai/openrouter/*proxyPath", Named("proxy"));
  r.Root().GET("/swagger/*any", Named("swagger"));
  return r;
}

// A ":name" takes exactly one non-empty segment, so "decode//" and "decode/a/b" both miss. A
// "*name" takes the rest including its leading slash, which is why "/v1/ai/openrouter/" matches
// with "/" as the value. The query plays no part in matching, and captured values are
// percent-decoded: "a%20b" becomes "a b".
TEST(Router, Matching) {
  Router r = MakeRouter();
  struct Case {
    bhttp::verb method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {bhttp::verb::get, "/v1/health", 200, "health|"},
      {bhttp::verb::get, "/v1/health?x=1", 200, "health|"},
      {bhttp::verb::get, "/v1/vin/decode/1HGCM82633A004352", 200, "vin|vin=1HGCM82633A004352;"},
      {bhttp::verb::get, "/v1/vin/decode/a%20b", 200, "vin|vin=a b;"},
      {bhttp::verb::post, "/v1/inventory/cars/42/photos/presign", 200, "presign|id=42;"},
      // static segments win over parameters
      {bhttp::verb::get, "/v1/ai/embeddings/status", 200, "status|"},
      {bhttp::verb::get, "/v1/ai/other/status", 200, "param-status|what=other;"},
      {bhttp::verb::put, "/v1/ai/openrouter/chat/completions", 200, "proxy|proxyPath=/chat/completions;"},
      {bhttp::verb::trace, "/v1/ai/openrouter/", 200, "proxy|proxyPath=/;"},
      {bhttp::verb::get, "/swagger/index.html", 200, "swagger|any=/index.html;"},
      // unknown path, wrong method, empty or extra segments
      {bhttp::verb::get, "/v2/health", 404, "404 page not found"},
      {bhttp::verb::post, "/v1/health", 404, "404 page not found"},
      {bhttp::verb::get, "/v1/vin/decode//", 404, "404 page not found"},
      {bhttp::verb::get, "/v1/vin/decode/a/b", 404, "404 page not found"},
      {bhttp::verb::get, "/", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto ex = Serve(r, c.method, c.target);
    EXPECT_EQ(ex->conn.status, c.status) << c.target;
    EXPECT_EQ(ex->conn.out, c.body) << c.target;
  }
}

// The slash is added or removed, whichever leads to a route for the same method, and the query is
// carried over. GET gets 301; POST and DELETE get 307, which obliges the client to repeat the same
// method and body, where after a 301 many clients switch a POST to GET.
TEST(Router, TrailingSlashRedirects) {
  Router r = MakeRouter();
  struct Case {
    bhttp::verb method;
    std::string target;
    int status;
    std::string location;
  } cases[] = {
      {bhttp::verb::get, "/v1/health/", 301, "/v1/health"},
      {bhttp::verb::get, "/v1/health/?a=b", 301, "/v1/health?a=b"},
      {bhttp::verb::post, "/v1/inventory/cars/7/photos/presign/", 307, "/v1/inventory/cars/7/photos/presign"},
      {bhttp::verb::get, "/v1/ai/openrouter", 301, "/v1/ai/openrouter/"},
      {bhttp::verb::delete_, "/v1/ai/openrouter", 307, "/v1/ai/openrouter/"},
      {bhttp::verb::get, "/swagger", 301, "/swagger/"},
  };
  for (const auto& c : cases) {
    auto ex = Serve(r, c.method, c.target);
    EXPECT_EQ(ex->conn.status, c.status) << c.target;
    EXPECT_EQ(ex->conn.headers["Location"], c.location) << c.target;
  }
  // a slash away from a route of another method only: not a redirect
  auto ex = Serve(r, bhttp::verb::post, "/v1/health/");
  EXPECT_EQ(ex->conn.status, 404);
}

TEST(Router, GroupMiddlewareRunsInOrderAndGuardsAbort) {
  Router r;
  // Captured by reference in the stages and the handler below, so it must stay alive for as long
  // as requests are served through r.
  std::vector<std::string> trace;
  r.Use([&](Context& ctx) -> Task<void> {
    trace.push_back("global");
    co_await ctx.Next();
    trace.push_back("global-after");
  });
  // The guard never calls Next. When it returns without stopping the chain, the following stage
  // runs anyway, as the second request shows with "guard" followed by "handler".
  auto guard = [&](Context& ctx) -> Task<void> {
    trace.push_back("guard");
    if (ctx.Header("Authorization").empty()) {
      // Stops the later stages, not this coroutine: the 401 below is still sent. Stages already
      // entered also finish, hence "global-after" in the first trace. Without this call the
      // handler would run once the guard returned.
      ctx.StopChain();
      co_await ctx.SendError(401, "missing bearer token");
    }
  };
  auto g = r.Root().NewGroup("/v1", {guard});
  g.GET("/x", [&](Context& ctx) -> Task<void> {
    trace.push_back("handler");
    co_await ctx.Send(200, "text/plain", "ok");
  });

  auto ex = Serve(r, bhttp::verb::get, "/v1/x");
  EXPECT_EQ(ex->conn.status, 401);
  EXPECT_EQ(ex->conn.out, R"({"error":"missing bearer token"})");
  EXPECT_EQ(trace, (std::vector<std::string>{"global", "guard", "global-after"}));

  trace.clear();
  ex = Serve(r, bhttp::verb::get, "/v1/x", {{"Authorization", "Bearer t"}});
  EXPECT_EQ(ex->conn.status, 200);
  EXPECT_EQ(trace, (std::vector<std::string>{"global", "guard", "handler", "global-after"}));

  // the 404 passes the global chain too
  trace.clear();
  ex = Serve(r, bhttp::verb::get, "/elsewhere");
  EXPECT_EQ(ex->conn.status, 404);
  EXPECT_EQ(trace, (std::vector<std::string>{"global", "global-after"}));
}

// Global stages reach routes registered before and after them, the 404 and the
// redirects, and a redirect leaves the request's route parameters alone.
TEST(Router, GlobalStagesReachEveryRouteWhateverTheOrder) {
  Router r;
  r.Root().GET("/before/:id", Named("before"));
  std::vector<std::string> seen;
  // Recording after Next returns means the status and parameters are those the request ended with.
  // On the way in, the status would not yet be decided.
  r.Use([&](Context& ctx) -> Task<void> {
    co_await ctx.Next();
    seen.push_back(std::to_string(ctx.status()) + " params=" + std::to_string(ctx.params().size()));
  });
  r.Root().GET("/after", Named("after"));

  struct Case {
    std::string target;
    int status;
    std::string location;
    std::string seen;
  } cases[] = {
      {"/before/7", 200, "", "200 params=1"},
      {"/after", 200, "", "200 params=0"},
      {"/before/7/", 301, "/before/7", "301 params=0"},
      {"/nowhere", 404, "", "404 params=0"},
  };
  for (const auto& c : cases) {
    seen.clear();
    auto ex = Serve(r, bhttp::verb::get, c.target);
    EXPECT_EQ(ex->conn.status, c.status) << c.target;
    EXPECT_EQ(ex->conn.headers["Location"], c.location) << c.target;
    // Comparing with a one-element vector also checks that the stage ran exactly once per request,
    // redirects and 404s included.
    EXPECT_EQ(seen, std::vector<std::string>{c.seen}) << c.target;
  }
}

TEST(Middleware, RecoveryAnswers500AndKeepsServing) {
  Router r;
  r.Use(Recovery);
  r.Root().GET("/boom", [](Context&) -> Task<void> {
    // The co_return below is never reached, but it makes the lambda a coroutine, so the exception
    // travels through the Task and surfaces where that is awaited, inside Recovery, instead of
    // leaving the plain call.
    throw std::runtime_error("kaboom");
    co_return;
  });
  r.Root().GET("/ok", [](Context& ctx) -> Task<void> { co_await ctx.Send(200, "text/plain", "fine"); });
  auto ex = Serve(r, bhttp::verb::get, "/boom");
  EXPECT_EQ(ex->conn.status, 500);
  EXPECT_EQ(ex->conn.out, "");
  // Uses the router that has just seen the exception, to show that the failure did not outlast its
  // request.
  EXPECT_EQ(Serve(r, bhttp::verb::get, "/ok")->conn.out, "fine");
}

TEST(Middleware, CorsCases) {
  Router r;
  r.Use(Cors);
  r.Root().GET("/x", [](Context& ctx) -> Task<void> { co_await ctx.Send(200, "text/plain", "x"); });
  struct Case {
    bhttp::verb method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string allowOrigin;  // "" = absent
    bool preflight;
  } cases[] = {
      {bhttp::verb::get, {}, 200, "", false},
      {bhttp::verb::get, {{"Origin", "http://a.example"}, {"Host", "b.example"}}, 200, "*", false},
      {bhttp::verb::get, {{"Origin", "http://b.example"}, {"Host", "b.example"}}, 200, "", false},
      {bhttp::verb::get, {{"Origin", "https://b.example:8000"}, {"Host", "b.example:8000"}}, 200, "", false},
      {bhttp::verb::get, {{"Origin", "ftp://b.example"}, {"Host", "b.example"}}, 200, "*", false},
      {bhttp::verb::options, {{"Origin", "http://a.example"}}, 204, "*", true},
      // a pre-flight to an unknown path is still answered
      {bhttp::verb::options, {{"Origin", "null"}}, 204, "*", true},
      {bhttp::verb::options, {}, 404, "", false},
  };
  for (const auto& c : cases) {
    // "/x" has a GET route and no OPTIONS route. The 204 rows are thus answered by Cors itself,
    // while OPTIONS without an Origin is no pre-flight and falls through to the 404.
    auto ex = Serve(r, c.method, "/x", c.headers);
    EXPECT_EQ(ex->conn.status, c.status);
    auto& h = ex->conn.headers;
    // count comes first because operator[] would insert a missing header, and a later presence
    // check would then see it.
    EXPECT_EQ(h.count("Access-Control-Allow-Origin") ? h["Access-Control-Allow-Origin"] : "", c.allowOrigin);
    EXPECT_EQ(h.count("Access-Control-Allow-Methods") == 1, c.preflight);
    if (c.preflight) {
      EXPECT_EQ(h["Access-Control-Allow-Methods"], "GET,POST,PUT,PATCH,DELETE,OPTIONS");
      EXPECT_EQ(h["Access-Control-Allow-Headers"], "Origin,Content-Type,Accept,Authorization");
      EXPECT_EQ(ex->conn.out, "");
    }
  }
}

TEST(Middleware, AccessLogSkipsHealthAndDropsQuery) {
  Router r;
  std::vector<std::string> lines;
  // The sink receives a view, and emplace_back copies it into a string, so the lines stay valid
  // after the call. The skipped path is compared whole and without its query: "/v1/health?probe=1"
  // is left out, "/v1/health/x" is logged.
  r.Use(AccessLog("/v1/health", [&](std::string_view l) { lines.emplace_back(l); }));
  r.Root().GET("/v1/health", [](Context& ctx) -> Task<void> { co_await ctx.Send(200, "text/plain", "ok"); });
  Serve(r, bhttp::verb::get, "/v1/health");
  Serve(r, bhttp::verb::get, "/v1/health?probe=1");
  EXPECT_TRUE(lines.empty());
  Serve(r, bhttp::verb::get, "/v1/health/x?email=a%40b.c&key=s3cret");
  // ASSERT, not EXPECT, since the checks below index lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" 404 "), std::string::npos);
  EXPECT_NE(lines[0].find("192.0.2.7"), std::string::npos);
  EXPECT_NE(lines[0].find("GET"), std::string::npos);
  // The closing quote right after "x" shows that the logged path ends where the query began.
  EXPECT_NE(lines[0].find("\"/v1/health/x\""), std::string::npos);
  EXPECT_EQ(lines[0].find("a%40b.c"), std::string::npos);
  EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);
}

TEST(Context, QueryAndBody) {
  Router r;
  r.Root().POST("/q", [](Context& ctx) -> Task<void> {
    // The limit is 5 bytes: "abc" is returned as is, while the 7 bytes of "toolong" give the
    // error, whose text goes into the answer.
    auto body = co_await ctx.ReadBody(5);
    std::string out = ctx.Query("year").value_or("none") + "|" + ctx.Query("q").value_or("none") + "|" +
                      (body ? *body : body.error().text());
    co_await ctx.Send(200, "text/plain", out);
  });
  EXPECT_EQ(Serve(r, bhttp::verb::post, "/q?year=2020&q=a+b%21", {}, "abc")->conn.out, "2020|a b!|abc");
  // A key that is present but empty is a value, not an absence, and the first of two equal keys
  // wins: year yields "" here, not "none" or "1".
  EXPECT_EQ(Serve(r, bhttp::verb::post, "/q?year=&year=1", {}, "")->conn.out, "|none|");
  EXPECT_EQ(Serve(r, bhttp::verb::post, "/q", {}, "toolong")->conn.out,
            "none|none|" + std::string(ErrBodyTooLarge.text));
}

}  // namespace
}  // namespace tw::http

namespace tw::http {
namespace {

// Counts by route pattern (never by the concrete path), method and status class;
// requests no route takes land on "unmatched" or "redirect".
TEST(Router, InstrumentedCountsByRoutePattern) {
  // Declared before the routers that are given its address, so it is destroyed after them.
  metrics::HttpMetrics m;
  Router r;
  r.Instrument(&m);  // before and after registration both work
  auto v1 = r.Root().NewGroup("/v1");
  v1.GET("/vin/decode/:vin", Named("vin"));
  v1.POST("/fail", [](Context& ctx) -> Task<void> { co_await ctx.SendError(503, "x"); });
  // A second router feeding the same metrics, instrumented after its route was added; its count
  // shows up beside those of r.
  Router late;
  late.Root().GET("/health", Named("h"));
  late.Instrument(&m);

  testing::Serve(r, bhttp::verb::get, "/v1/vin/decode/AAA");
  testing::Serve(r, bhttp::verb::get, "/v1/vin/decode/BBB?year=2001");
  testing::Serve(r, bhttp::verb::post, "/v1/fail");
  testing::Serve(r, bhttp::verb::get, "/v1/nothing");
  testing::Serve(r, bhttp::verb::get, "/v1/vin/decode/CCC/");  // trailing slash: redirect
  // A method without a label of its own is counted as "other", which keeps clients from creating
  // new series by inventing methods.
  testing::Serve(r, bhttp::verb::propfind, "/x");
  testing::Serve(late, bhttp::verb::get, "/health");

  metrics::Exposition e;
  m.Collect(e);
  const std::string& t = e.text();
  // The closing newline in each expected line pins the number: "} 2" alone would also match 20.
  // AAA and BBB share one series and make 2; CCC/ is counted under "redirect" and must not raise
  // it to 3.
  for (const char* want : {
           "tw_http_requests_total{route=\"/v1/vin/decode/:vin\",method=\"GET\",status=\"2xx\"} 2\n",
           "tw_http_requests_total{route=\"/v1/fail\",method=\"POST\",status=\"5xx\"} 1\n",
           "tw_http_requests_total{route=\"unmatched\",method=\"GET\",status=\"4xx\"} 1\n",
           "tw_http_requests_total{route=\"redirect\",method=\"GET\",status=\"3xx\"} 1\n",
           "tw_http_requests_total{route=\"unmatched\",method=\"other\",status=\"4xx\"} 1\n",
           "tw_http_requests_total{route=\"/health\",method=\"GET\",status=\"2xx\"} 1\n",
           "tw_http_request_duration_seconds_count{route=\"/v1/vin/decode/:vin\",method=\"GET\"} 2\n",
       })
    EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
  // A captured value in a label would start a new series for each distinct value.
  EXPECT_EQ(t.find("AAA"), std::string::npos);
}

}  // namespace
}  // namespace tw::http
