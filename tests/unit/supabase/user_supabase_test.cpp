// The user-scoped client: its requests, status errors and the exact count.
#include "supabase/user_supabase.hpp"

#include <gtest/gtest.h>

#include "support/run_task.hpp"
#include "support/scripted_client.hpp"
#include "supabase/postgrest.hpp"

namespace tw::supabase {
namespace {

using FakeHttp = support::ScriptedClient;
using support::RunTask;

// Checks the client that sends one key as apikey and the user's token as the bearer. Each call
// goes to the base plus a path, and the method chosen decides the Prefer text and whether the
// answer is decoded. A status of 400 or more becomes an error that holds the raw body and can
// still be asked for its PostgREST code. The exact count takes another route: it comes from a
// response header of a HEAD request.
TEST(UserSupabaseClient, Requests) {
  auto http = std::make_shared<FakeHttp>();
  auto c = NewUserSupabaseClient("http://127.0.0.1:54321//", "anon", "user.jwt", http);
  EXPECT_EQ(c.base(), "http://127.0.0.1:54321");

  struct Case {
    std::string name;
    std::function<bool()> call;
    std::string method, url, contentType, prefer, body;
  } cases[] = {
      {"get", [&] { return RunTask(c.Get("/rest/v1/inventory_car?select=id")).has_value(); }, "GET",
       "/rest/v1/inventory_car?select=id", "<absent>", "<absent>", ""},
      {"post", [&] { return RunTask(c.PostJSON("/rest/v1/inventory_photo", Json{{"a", "<b>"}})).has_value(); },
       "POST", "/rest/v1/inventory_photo", "application/json", "return=representation", R"({"a":"\u003cb\u003e"})"},
      {"post without body or output",
       [&] { return RunTask(c.PostJSONNoResult("/rest/v1/x", std::nullopt)).has_value(); }, "POST", "/rest/v1/x",
       "application/json", "return=representation", ""},
      {"patch", [&] { return RunTask(c.PatchJSON("/rest/v1/x?id=eq.1", Json{{"s", "ready"}})).has_value(); },
       "PATCH", "/rest/v1/x?id=eq.1", "application/json", "return=minimal", R"({"s":"ready"})"},
      {"upsert",
       [&] { return RunTask(c.PostUpsertMerge("inventory_car_embedding", "car_id", Json::array())).has_value(); },
       "POST", "/rest/v1/inventory_car_embedding?on_conflict=car_id", "application/json",
       "resolution=merge-duplicates,return=minimal", "[]"},
      {"rpc", [&] { return RunTask(c.PostRPC("hybrid_search_cars", Json{{"match_count", 5}})).has_value(); },
       "POST", "/rest/v1/rpc/hybrid_search_cars", "application/json", "return=representation",
       R"({"match_count":5})"},
  };
  for (const auto& k : cases) {
    // The cases share one client, so without this the size check and index 0 would see earlier
    // requests.
    http->requests.clear();
    http->Answer(200, "[]");
    EXPECT_TRUE(k.call()) << k.name;
    ASSERT_EQ(http->requests.size(), 1u);
    const auto& r = http->requests[0];
    EXPECT_EQ(r.method, k.method) << k.name;
    EXPECT_EQ(r.url, "http://127.0.0.1:54321" + k.url) << k.name;
    EXPECT_EQ(http->Header(0, "apikey"), "anon") << k.name;
    EXPECT_EQ(http->Header(0, "Authorization"), "Bearer user.jwt") << k.name;
    EXPECT_EQ(http->Header(0, "Content-Type"), k.contentType) << k.name;
    EXPECT_EQ(http->Header(0, "Prefer"), k.prefer) << k.name;
    EXPECT_EQ(r.body, k.body) << k.name;
    // The client leaves both the timeout and the cancel pointer of the request unset.
    EXPECT_EQ(r.timeout.count(), 0) << k.name;
    EXPECT_EQ(r.cancel, nullptr) << k.name;
  }
}

TEST(UserSupabaseClient, Answers) {
  auto http = std::make_shared<FakeHttp>();
  UserSupabaseClient c("http://h", "anon", "jwt", http);

  http->Answer(201, "");  // nothing to decode, no output asked for
  EXPECT_TRUE(RunTask(c.PostJSONNoResult("/rest/v1/x", Json::object())));
  // The body is not JSON, yet the patch succeeds, because it does not decode the answer.
  http->Answer(204, "ignored");
  EXPECT_TRUE(RunTask(c.PatchJSON("/rest/v1/x", Json::object())));
  // Get does decode, so malformed JSON is an error even with status 200.
  http->Answer(200, "{bad");
  EXPECT_FALSE(RunTask(c.Get("/rest/v1/x")));

  const std::string obj = R"({"code":"23505","details":null,"hint":null,"message":"duplicate key"})";
  http->Answer(409, obj);
  auto e = RunTask(c.PostJSON("/rest/v1/x", Json::object()));
  ASSERT_FALSE(e);
  // The text is the status and the whole body as received, not the shorter "code: message" form of
  // PostgrestError. The code is still parsed and attached, so the checks for a unique violation
  // work on errors from either client.
  EXPECT_EQ(e.error().text(), "supabase 409: " + obj);
  EXPECT_TRUE(is(e.error(), ErrSupabaseStatus));
  EXPECT_TRUE(is(e.error(), ErrUniqueViolation));
  EXPECT_EQ(PostgrestInfo(e.error())->status, 409);
  EXPECT_EQ(PostgrestCode(e.error()), "23505");

  http->Answer(403, "forbidden");
  EXPECT_EQ(RunTask(c.Get("/rest/v1/x")).error().text(), "supabase 403: forbidden");
  http->Answer(399, "fine");  // below 400 is success
  EXPECT_TRUE(RunTask(c.PostJSONNoResult("/rest/v1/x", std::nullopt)));
}

TEST(UserSupabaseClient, HeadExactCount) {
  auto http = std::make_shared<FakeHttp>();
  UserSupabaseClient c("http://h", "anon", "jwt", http);
  struct Case {
    std::optional<std::string> contentRange;
    std::string want;  // a number, or the error text
  } cases[] = {
      {"0-24/3573", "3573"},
      {"*/0", "0"},
      {"0-24/*", "parse Content-Range \"0-24/*\": invalid integer \"*\""},
      {"0-24/", "missing Content-Range count in \"0-24/\""},
      {"24", "missing Content-Range count in \"24\""},
      {std::nullopt, "missing Content-Range count in \"\""},
      {"0-1/12x", "parse Content-Range \"0-1/12x\": invalid integer \"12x\""},
      {"0-1/99999999999999999999", "parse Content-Range \"0-1/99999999999999999999\": integer out of range \"99999999999999999999\""},
  };
  for (const auto& k : cases) {
    http->requests.clear();
    std::vector<net::Header> h;
    if (k.contentRange) h.push_back({"content-range", *k.contentRange});
    http->Answer(200, "", h);
    auto n = RunTask(c.HeadExactCount("/rest/v1/inventory_car?tenant_id=eq.t"));
    // Folds both outcomes into one text, so a row can expect either a number or an error.
    EXPECT_EQ(n ? std::to_string(*n) : n.error().text(), k.want);
    EXPECT_EQ(http->requests[0].method, "HEAD");
    EXPECT_EQ(http->Header(0, "Prefer"), "count=exact");
  }
  // There is no Content-Range here either, but the status is what gets reported, not the missing
  // count.
  http->Answer(401, R"({"code":"PGRST301","message":"JWT expired"})");
  EXPECT_EQ(RunTask(c.HeadExactCount("/rest/v1/x")).error().text(),
            R"(supabase 401: {"code":"PGRST301","message":"JWT expired"})");
}

}  // namespace
}  // namespace tw::supabase
