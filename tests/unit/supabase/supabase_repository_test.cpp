// Every repository operation: the request it makes and what it makes of the answer.
#include "supabase/supabase_repository.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/run_task.hpp"
#include "support/scripted_client.hpp"

namespace tw::supabase {
namespace {

using FakeHttp = support::ScriptedClient;
using support::RunTask;

// Runs repository operations through a real PostgrestClient down to a scripted client, so each
// test sees both the request that would be sent and the result built from the scripted answer. A
// test queues an answer on http, calls repo, then looks at the newest request through last() and
// url(). The requests of one Fixture pile up in its log, which is why these helpers read from the
// end. Tests that count requests therefore start from a Fixture of their own.
struct Fixture {
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  // Uses http, so http has to be declared above it: members are initialised in declaration order,
  // and swapping them would read a pointer that is not yet constructed.
  SupabaseRepository repo{std::make_shared<PostgrestClient>("http://db", "svc", http)};
  // Needs at least one recorded request, as back() on an empty vector is undefined.
  const net::OutRequest& last() const { return http->requests.back(); }
  std::string url() const { return last().url.substr(std::string("http://db/rest/v1/").size()); }
};

TEST(SupabaseRepository, Requests) {
  Fixture f;
  struct Case {
    std::string name;
    // Reduces results of different types to success or failure, which lets one table hold them
    // all. The rows also fix which filters guard a write: UpdateGlobalAISkill adds scope=eq.global
    // and tenant_id=is.null to the id, so the id of a tenant's own skill matches no row.
    // ResetOtherUsersInTenant leaves the caller out with id=neq.u1, and ResetCallerProfile covers
    // that user with the same fields.
    std::function<bool(SupabaseRepository&)> call;
    std::string answer, method, url, prefer;
    Json body;  // null: no body
  } cases[] = {
      {"GetImportFlow", [](auto& r) { return RunTask(r.GetImportFlow("f 1")).has_value(); },
       R"([{"import_flow_id":"f 1","flow_name":null,"flow_json":{}}])", "GET",
       "import_flows?select=%2A&import_flow_id=eq.f%201", "<absent>", nullptr},
      {"CreateRunlist",
       [](auto& r) { return RunTask(r.CreateRunlist(models::Runlist{"", "A", "2024-05-01", "N", "pending"})).has_value(); },
       R"([{"runlist_id":"r1","auction_id":"A","auction_date":"2024-05-01","name":"N","status":"pending","created_at":"x"}])",
       "POST", "runlists", "return=representation",
       Json{{"auction_id", "A"}, {"auction_date", "2024-05-01"}, {"name", "N"}, {"status", "pending"}}},
      {"CreateCar", [](auto& r) {
         // Only two members are set, yet the expected body lists all 13, with "" and 0 for the
         // rest. CreateRunlist above differs: its empty id is left out of the body.
         models::Car c;
         c.CarID = "c1";
         c.Year = 2019;
         return RunTask(r.CreateCar(c)).has_value();
       },
       R"([{"car_id":"c1","year":2019}])", "POST", "cars", "return=representation",
       Json{{"car_id", "c1"}, {"vin", ""}, {"make", ""}, {"model", ""}, {"year", 2019}, {"trim", ""},
            {"exterior_color", ""}, {"odometer", 0}, {"transmission", ""}, {"engine", ""}, {"details", ""},
            {"body_style", ""}, {"doors", 0}}},
      {"CreateRunlistCar", [](auto& r) { return RunTask(r.CreateRunlistCar({"r1", "c1"})).has_value(); },
       R"([{"runlist_id":"r1","car_id":"c1"}])", "POST", "runlist_cars", "return=representation",
       Json{{"runlist_id", "r1"}, {"car_id", "c1"}}},
      {"CreateRunlistCars", [](auto& r) { return RunTask(r.CreateRunlistCars({{"r1", "c1"}, {"r1", "c2"}})).has_value(); },
       "[]", "POST", "runlist_cars", "return=representation",
       Json::array({Json{{"runlist_id", "r1"}, {"car_id", "c1"}}, Json{{"runlist_id", "r1"}, {"car_id", "c2"}}})},
      {"DeleteCars", [](auto& r) { return RunTask(r.DeleteCars({"c1", "c,2", "c.3"})).has_value(); }, "", "DELETE",
       "cars?car_id=in.%28c1%2C%22c%2C2%22%2C%22c.3%22%29", "<absent>", nullptr},
      {"DeleteEq", [](auto& r) { return RunTask(r.DeleteEq("tenant", "id", "t1")).has_value(); }, "", "DELETE",
       "tenant?id=eq.t1", "<absent>", nullptr},
      {"GetDealershipIDsByTenant", [](auto& r) { return RunTask(r.GetDealershipIDsByTenant("t1")).has_value(); },
       R"([{"dealership_id":"d1"}])", "GET", "dealership?select=dealership_id&tenant_id=eq.t1", "<absent>", nullptr},
      {"GetUserIDsByTenant", [](auto& r) { return RunTask(r.GetUserIDsByTenant("t1")).has_value(); },
       R"([{"id":"u1"}])", "GET", "user_profile?select=id&tenant_id=eq.t1", "<absent>", nullptr},
      {"ResetOtherUsersInTenant", [](auto& r) { return RunTask(r.ResetOtherUsersInTenant("t1", "u1")).has_value(); },
       "[]", "PATCH", "user_profile?tenant_id=eq.t1&id=neq.u1", "return=representation", userProfileResetFields()},
      {"ResetCallerProfile", [](auto& r) { return RunTask(r.ResetCallerProfile("u1")).has_value(); }, "[]", "PATCH",
       "user_profile?id=eq.u1", "return=representation", userProfileResetFields()},
      {"DeleteTenant", [](auto& r) { return RunTask(r.DeleteTenant("t1")).has_value(); }, "", "DELETE",
       "tenant?id=eq.t1", "<absent>", nullptr},
      {"InsertGlobalAISkill", [](auto& r) { return RunTask(r.InsertGlobalAISkill(nullptr, Json{{"slug", "s"}})).has_value(); },
       R"([{"id":"k1"}])", "POST", "ai_skill", "return=representation", Json{{"slug", "s"}}},
      {"UpdateGlobalAISkill",
       [](auto& r) { return RunTask(r.UpdateGlobalAISkill(nullptr, "k1", Json{{"enabled", false}})).has_value(); },
       R"([{"id":"k1"}])", "PATCH", "ai_skill?id=eq.k1&scope=eq.global&tenant_id=is.null", "return=representation",
       Json{{"enabled", false}}},
      {"InsertAINotification",
       [](auto& r) { return RunTask(r.InsertAINotification(nullptr, Json{{"title", "t"}})).has_value(); },
       R"([{"id":"n1"}])", "POST", "ai_notification", "return=representation", Json{{"title", "t"}}},
  };
  for (const auto& c : cases) {
    // An empty answer text stands for a 204, which is what the deletes get; other rows answer 200.
    f.http->Answer(c.answer.empty() ? 204 : 200, c.answer);
    EXPECT_TRUE(c.call(f.repo)) << c.name;
    EXPECT_EQ(f.last().method, c.method) << c.name;
    EXPECT_EQ(f.url(), c.url) << c.name;
    EXPECT_EQ(f.http->Header(f.http->requests.size() - 1, "Prefer"), c.prefer) << c.name;
    EXPECT_EQ(f.http->Header(f.http->requests.size() - 1, "Authorization"), "Bearer svc") << c.name;
    // Bodies are compared as parsed Json, so member order does not matter. A null Json in the row
    // means that nothing may be sent at all.
    if (c.body.is_null()) EXPECT_EQ(f.last().body, "") << c.name;
    else EXPECT_EQ(Json::parse(f.last().body), c.body) << c.name;
  }
}

TEST(SupabaseRepository, Results) {
  Fixture f;
  f.http->Answer(200, "[]");
  // An empty id is not rejected beforehand: the request goes out with a bare eq. filter, and the
  // empty list that comes back is what turns into the not-found error.
  auto flow = RunTask(f.repo.GetImportFlow(""));
  EXPECT_EQ(f.url(), "import_flows?select=%2A&import_flow_id=eq.");
  ASSERT_FALSE(flow);
  EXPECT_EQ(flow.error().text(), "import flow not found");
  EXPECT_TRUE(is(flow.error(), ErrImportFlowNotFound));

  // Covers lenient reading of a column mapping: a missing member takes its default, a null entry
  // becomes a default mapping, and CSVHEADER is accepted for csvHeader.
  f.http->Answer(200, R"([{"import_flow_id":"f","flow_name":"n","flow_json":
    {"vin":{"csvHeader":"VIN"},"year":{"columnIndex":3},"make":null,"model":{"CSVHEADER":"Model"}}}])");
  flow = RunTask(f.repo.GetImportFlow("f"));
  // The streamed error() is evaluated only when the assertion fails, so it is not called on a good
  // result.
  ASSERT_TRUE(flow) << flow.error().text();
  EXPECT_EQ(flow->FlowName, "n");
  EXPECT_EQ(flow->FlowJSON.at("vin").CSVHeader, "VIN");
  EXPECT_EQ(flow->FlowJSON.at("vin").ColumnIndex, 0);
  EXPECT_EQ(flow->FlowJSON.at("year").ColumnIndex, 3);
  EXPECT_EQ(flow->FlowJSON.at("make").CSVHeader, "");
  EXPECT_EQ(flow->FlowJSON.at("model").CSVHeader, "Model");

  // Wrong shapes must fail and not fall back to defaults: a text in place of a mapping, a
  // fractional index (1.5 is not cut to 1), a list in place of the mappings, and an answer that is
  // not a list of rows.
  for (const char* bad : {R"([{"flow_json":{"vin":"VIN"}}])", R"([{"flow_json":{"vin":{"columnIndex":1.5}}}])",
                          R"([{"flow_json":[1]}])", R"({"not":"a list"})"}) {
    f.http->Answer(200, bad);
    EXPECT_FALSE(RunTask(f.repo.GetImportFlow("f"))) << bad;
  }

  // A success status is not enough for a single create: without a returned row there is nothing to
  // hand back, so the call fails with its own text.
  f.http->Answer(201, "[]");
  EXPECT_EQ(RunTask(f.repo.CreateRunlist({})).error().text(), "failed to create runlist");
  f.http->Answer(201, "[]");
  EXPECT_EQ(RunTask(f.repo.CreateCar({})).error().text(), "failed to create car");
  f.http->Answer(201, "[]");
  // For a batch, no rows is a valid result.
  EXPECT_TRUE(RunTask(f.repo.CreateCars({}))->empty());
  f.http->Answer(200, "[]");
  EXPECT_EQ(RunTask(f.repo.InsertAINotification(nullptr, Json::object())).error().text(), "empty result from Supabase");
  f.http->Answer(200, "[]");
  EXPECT_EQ(RunTask(f.repo.UpdateGlobalAISkill(nullptr, "k", Json::object())).error().text(),
            "empty result from Supabase");

  // The order of the answer is kept, d2 before d1, and a null id becomes an empty text, so the
  // result has as many entries as the answer has rows.
  f.http->Answer(200, R"([{"dealership_id":"d2"},{"dealership_id":"d1"},{"dealership_id":null}])");
  EXPECT_EQ(*RunTask(f.repo.GetDealershipIDsByTenant("t")), (std::vector<std::string>{"d2", "d1", ""}));

  f.http->Answer(409, R"({"code":"23505","details":"Key exists","hint":null,"message":"duplicate key value"})");
  auto dup = RunTask(f.repo.CreateRunlistCars({{"r", "c"}}));
  ASSERT_FALSE(dup);
  // The database error comes through without added text, and a null hint in the body does no harm.
  EXPECT_EQ(dup.error().text(), "23505: duplicate key value");
  EXPECT_TRUE(is(dup.error(), ErrUniqueViolation));
}

TEST(SupabaseRepository, DeleteCarsKeepsRequestLinesShort) {
  Fixture f;
  std::vector<std::string> ids;
  // Each id is 36 characters and needs no quoting. With the three-character %2C between them, 500
  // ids take 500 * 36 + 499 * 3 = 19497 bytes.
  for (int i = 0; i < 500; ++i) ids.push_back(fmt::format("7a1c0000-0000-4000-8000-{:012d}", i));
  // Enough for up to ten slices; with fewer, the rest stay unused.
  for (int i = 0; i < 10; ++i) f.http->Answer(204, "");
  ASSERT_TRUE(RunTask(f.repo.DeleteCars(ids)));
  // Proves that the list was split; a single request would make the checks below say nothing about
  // slicing.
  ASSERT_GT(f.http->requests.size(), 1u);
  std::vector<std::string> seen;
  for (const auto& r : f.http->requests) {
    EXPECT_EQ(r.method, "DELETE");
    // The limit is on the list, and the 100 covers the fixed part: 36 bytes up to and including
    // %28, plus 3 for %29.
    EXPECT_LE(r.url.size(), kMaxInListBytes + 100);
    // 13 is the length of car_id=in.%28, so q starts at the first id.
    std::string q = r.url.substr(r.url.find("car_id=in.%28") + 13);
    q = q.substr(0, q.size() - 3);  // %29
    // Splits at each encoded comma. The first is found at 36, so the next id starts at 39; when no
    // comma is left, the remainder is the last id.
    for (std::size_t p = 0;;) {
      auto c = q.find("%2C", p);
      seen.push_back(q.substr(p, c == std::string::npos ? std::string::npos : c - p));
      if (c == std::string::npos) break;
      p = c + 3;
    }
  }
  // Equality across all slices shows that no id was lost, repeated or moved at a boundary.
  EXPECT_EQ(seen, ids);

  // Every slice is tried; the first failure is returned.
  Fixture g;
  // Only the first slice fails. The later successes must not hide its error.
  g.http->Answer(400, R"({"code":"22P02","message":"bad id"})");
  for (int i = 0; i < 10; ++i) g.http->Answer(204, "");
  auto st = RunTask(g.repo.DeleteCars(ids));
  EXPECT_EQ(st.error().text(), "22P02: bad id");
  // The same ids give the same slices as in the first run, so equal counts mean the failure did
  // not stop the remaining ones.
  EXPECT_EQ(g.http->requests.size(), f.http->requests.size());
}

TEST(SupabaseRepository, CarsBatchIsOneRequest) {
  Fixture f;
  std::vector<models::Car> cars(500);
  for (int i = 0; i < 500; ++i) {
    cars[i].CarID = "c" + std::to_string(i);
    cars[i].Details = "<script> & \"quotes\"";
  }
  // The answer echoes the cars through CarsJson, so the row checks below also test that markup and
  // quotes survive writing and reading.
  f.http->Answer(201, models::CarsJson(cars));
  auto rows = RunTask(f.repo.CreateCars(cars));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 500u);
  EXPECT_EQ((*rows)[499].Details, "<script> & \"quotes\"");
  // Unlike the ids of DeleteCars, the rows travel in the body and not in the URL, so 500 of them
  // are not split.
  ASSERT_EQ(f.http->requests.size(), 1u);
  Json sent = Json::parse(f.last().body);
  ASSERT_EQ(sent.size(), 500u);
  EXPECT_EQ(sent[7]["car_id"], "c7");
  EXPECT_EQ(sent[7].size(), 13u);  // every member, empty ones included
}

}  // namespace
}  // namespace tw::supabase
