/*
 * Checks the photo store's REST calls by running it against a scripted HTTP client. A test queues
 * answers, runs one store method to its end, then looks at both the returned value and the request
 * that was recorded. This covers the owner lookups, the search for the highest sort order, the
 * inserts and the finalizing updates. Answers are used up in order, so they must be queued before
 * the call that needs them.
 */
#include "photos/photo_store.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "supabase/postgrest.hpp"
#include "support/run_task.hpp"

namespace tw::photos {
namespace {

using support::RunTask;

// Answers from a script and keeps the requests.
class FakeHttp final : public net::HttpClient {
 public:
  // Taken from the front, one for each request. Once it is empty, further requests get a 200 with
  // an empty row list.
  std::deque<net::OutResponse> answers;
  std::vector<net::OutRequest> seen;
  Task<Result<net::OutResponse>> Do(net::OutRequest req) override {
    // The request is kept before an answer is chosen, so seen[i] is the i-th request sent whatever
    // its outcome.
    seen.push_back(std::move(req));
    net::OutResponse r = answers.empty() ? net::OutResponse{200, {}, "[]"} : answers.front();
    if (!answers.empty()) answers.pop_front();
    co_return r;
  }
  // The store is expected to use only whole responses, so a streaming call fails with a clear
  // text.
  Task<Result<std::unique_ptr<net::Stream>>> Open(net::OutRequest, net::StreamOptions) override {
    co_return Fail(std::string("not used"));
  }
  std::string header(std::size_t i, std::string_view name) const {
    const std::string* v = net::FindHeader(seen.at(i).headers, name);
    return v ? *v : "<none>";
  }
};

// The test and the store share one fake client, so answers queued here reach the store and its
// requests can be read back. http is declared before store because members are built in that order
// and the store's constructor needs it.
struct StoreFixture {
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  RestPhotoSupabase store;
  StoreFixture() : store(config(), http) {}
  static std::shared_ptr<const Config> config() {
    auto c = std::make_shared<Config>();
    // The two trailing slashes are there on purpose: the URLs expected below have a single slash
    // before rest, so the store must strip them.
    c->SupabaseURL = "http://db.local//";
    c->SupabaseAnonKey = "anon";
    return c;
  }
  void answer(int status, std::string body) { http->answers.push_back({status, {}, std::move(body)}); }
};

// A row counts as found only if it names a tenant: a null or empty tenant_id gives the same result
// as no row, with no error. A body that is not an array, or an error status, is a failure, and the
// status error carries the response body word for word.
TEST(RestPhotoSupabase, OwnerLookups) {
  struct Case {
    int status;
    std::string body;
    bool found;
    std::string tenant, error;
  };
  const std::vector<Case> cases = {
      {200, R"([{"id":"c","tenant_id":"t1"}])", true, "t1", ""},
      {200, "[]", false, "", ""},
      {200, R"([{"id":"c","tenant_id":null}])", false, "", ""},
      {200, R"([{"id":"c","tenant_id":""}])", false, "", ""},
      {200, R"({"id":"c"})", false, "", "decode inventory_car: expected an array of rows"},
      {401, R"({"code":"PGRST301","message":"JWT expired"})", false, "",
       R"(supabase 401: {"code":"PGRST301","message":"JWT expired"})"},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    f.answer(c.status, c.body);
    auto r = RunTask(f.store.getInventoryCar("tok", "c"));
    // A non-empty error column means the call must fail, and then the found and tenant columns are
    // not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->found, c.found) << c.body;
    EXPECT_EQ(r->tenantID, c.tenant) << c.body;
  }

  // Requests: as the caller, every id encoded as a query value.
  StoreFixture f;
  f.answer(200, "[]");
  f.answer(200, "[]");
  (void)RunTask(f.store.getInventoryCar("tok", "a&b=c#d e"));
  (void)RunTask(f.store.getInspection("tok", "i1"));
  EXPECT_EQ(f.http->seen[0].method, "GET");
  // Only the id is encoded, not the eq. operator before it. Without that, the & and = in this id
  // would start another filter and the # would cut the URL short. The blank is sent as %20, not as
  // a plus.
  EXPECT_EQ(f.http->seen[0].url, "http://db.local/rest/v1/inventory_car?select=id%2Ctenant_id&id=eq.a%26b%3Dc%23d%20e");
  EXPECT_EQ(f.http->seen[1].url, "http://db.local/rest/v1/vehicle_recon_intake_inspection?select=id%2Ctenant_id&id=eq.i1");
  EXPECT_EQ(f.http->header(0, "apikey"), "anon");
  // The caller's own token goes in Authorization, next to the project's anon key, so the database
  // applies that user's row rights.
  EXPECT_EQ(f.http->header(0, "Authorization"), "Bearer tok");
}

// No rows gives -1, which stays distinct from a photo at position 0, while a row whose sort_order
// is null or missing counts as 0. The query sorts downward and takes one row, so the highest value
// comes back without reading the others.
TEST(RestPhotoSupabase, HighestSortOrder) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"[]", -1}, {R"([{"sort_order":4}])", 4}, {R"([{"sort_order":null}])", 0}, {R"([{}])", 0}};
  for (const auto& [body, want] : cases) {
    StoreFixture f;
    f.answer(200, body);
    auto r = RunTask(f.store.maxInventorySortOrder("tok", "t1", "c1"));
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(*r, want) << body;
    EXPECT_EQ(f.http->seen[0].url,
              "http://db.local/rest/v1/inventory_photo?select=sort_order&tenant_id=eq.t1&inventory_car_id=eq.c1"
              "&order=sort_order.desc&limit=1");
  }
}

// The row is sent inside a one-element array. Prefer: return=representation makes PostgREST send
// back the inserted row, and the new id is read from it.
TEST(RestPhotoSupabase, Inserts) {
  StoreFixture f;
  f.answer(201, R"([{"id":"p1","status":"pending"}])");
  auto id = RunTask(f.store.insertInventoryPhoto("tok", Json{{"url", "u"}}));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "p1");
  EXPECT_EQ(f.http->seen[0].method, "POST");
  EXPECT_EQ(f.http->seen[0].url, "http://db.local/rest/v1/inventory_photo");
  EXPECT_EQ(Json::parse(f.http->seen[0].body), Json::parse(R"([{"url":"u"}])"));
  EXPECT_EQ(f.http->header(0, "Prefer"), "return=representation");
  EXPECT_EQ(f.http->header(0, "Content-Type"), "application/json");

  // The status is a success in all three cases, but without a usable id the caller could not
  // finalize the photo later, so the insert is reported as failed. The message names the table.
  for (std::string body : {"[]", R"([{"id":""}])", "null"}) {
    StoreFixture g;
    g.answer(201, body);
    auto r = RunTask(g.store.insertInspectionPhoto("tok", Json::object()));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().text(), "inspection_photo_attachment insert returned no id");
    EXPECT_EQ(g.http->seen[0].url, "http://db.local/rest/v1/inspection_photo_attachment");
  }

  // A lost race for a sort_order stays recognisable.
  StoreFixture h;
  const std::string conflict =
      R"({"code":"23505","details":"Key (inventory_car_id, sort_order)=(c, 0) already exists.","hint":null,)"
      R"("message":"duplicate key value violates unique constraint"})";
  // The 409 must keep its full text and also match ErrUniqueViolation, so that callers can spot
  // the conflict by identity without searching the message.
  h.answer(409, conflict);
  auto r = RunTask(h.store.insertInventoryPhoto("tok", Json::object()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "supabase 409: " + conflict);
  EXPECT_TRUE(is(r.error(), supabase::ErrUniqueViolation));
}

// The update filters on the photo id and on its car or inspection, so an id that belongs to
// another parent matches no row. return=minimal asks for no rows back, and the empty 204 body
// counts as success.
TEST(RestPhotoSupabase, Finalize) {
  StoreFixture f;
  f.answer(204, "");
  f.answer(204, "");
  ASSERT_TRUE(RunTask(f.store.finalizeInventoryPhoto("tok", "p 1", "c/1", Json{{"status", "ready"}})));
  ASSERT_TRUE(RunTask(f.store.finalizeInspectionPhoto("tok", "p2", "i1", Json{{"status", "ready"}})));
  EXPECT_EQ(f.http->seen[0].method, "PATCH");
  EXPECT_EQ(f.http->seen[0].url, "http://db.local/rest/v1/inventory_photo?id=eq.p%201&inventory_car_id=eq.c%2F1");
  EXPECT_EQ(f.http->seen[1].url, "http://db.local/rest/v1/inspection_photo_attachment?id=eq.p2&inspection_id=eq.i1");
  EXPECT_EQ(f.http->header(0, "Prefer"), "return=minimal");
  // The changes go out as a plain object, not wrapped in an array as the inserts are.
  EXPECT_EQ(f.http->seen[0].body, R"({"status":"ready"})");

  // A refused update comes back as an error with the status and body, in the same form as for the
  // lookups.
  StoreFixture g;
  g.answer(403, R"({"code":"42501"})");
  auto st = RunTask(g.store.finalizeInspectionPhoto("tok", "p", "i", Json::object()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), R"(supabase 403: {"code":"42501"})");
}

}  // namespace
}  // namespace tw::photos
