#include "photos/photos_handler.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/time.hpp"
#include "support/fake_connection.hpp"
#include "supabase/postgrest.hpp"

namespace tw::photos {
namespace {

using http::testing::Serve;
using boost::beast::http::verb;

const std::string kCar = "c0000000-0000-4000-8000-000000000001";
const std::string kTenant = "70000000-0000-4000-8000-000000000001";

// Scripted database: answers and what it was asked.
class FakeStore final : public PhotoSupabase {
 public:
  std::optional<Error> lookupError;
  std::string tenant = kTenant;  // "" = not visible
  std::optional<Error> maxError;
  std::vector<std::int64_t> maxes{-1};  // one per read, the last repeats
  std::vector<std::optional<Error>> insertErrors;  // one per insert, then success
  std::optional<Error> finalizeError;

  mutable std::vector<std::string> calls;
  mutable std::vector<Json> inserted;
  mutable Json changes;
  mutable std::string finalizedPhoto, finalizedParent, token;

  Task<Result<TenantLookup>> getInventoryCar(std::string tok, std::string id) const override {
    calls.push_back("getInventoryCar " + id);
    co_return lookup(std::move(tok));
  }
  Task<Result<TenantLookup>> getInspection(std::string tok, std::string id) const override {
    calls.push_back("getInspection " + id);
    co_return lookup(std::move(tok));
  }
  Task<Result<std::int64_t>> maxInventorySortOrder(std::string, std::string t, std::string c) const override {
    calls.push_back("max " + t + " " + c);
    if (maxError) co_return Fail(*maxError);
    std::size_t reads = std::count_if(calls.begin(), calls.end(), [](auto& s) { return s.starts_with("max "); });
    co_return maxes[std::min(reads, maxes.size()) - 1];
  }
  Task<Result<std::string>> insertInventoryPhoto(std::string, Json row) const override {
    co_return insert("insertInventoryPhoto", std::move(row));
  }
  Task<Result<std::string>> insertInspectionPhoto(std::string, Json row) const override {
    co_return insert("insertInspectionPhoto", std::move(row));
  }
  Task<Status> finalizeInventoryPhoto(std::string, std::string photo, std::string car, Json c) const override {
    co_return finalize("finalizeInventoryPhoto", std::move(photo), std::move(car), std::move(c));
  }
  Task<Status> finalizeInspectionPhoto(std::string, std::string photo, std::string insp, Json c) const override {
    co_return finalize("finalizeInspectionPhoto", std::move(photo), std::move(insp), std::move(c));
  }

 private:
  Result<TenantLookup> lookup(std::string tok) const {
    token = std::move(tok);
    if (lookupError) return Fail(*lookupError);
    return TenantLookup{tenant, !tenant.empty()};
  }
  Result<std::string> insert(const char* what, Json row) const {
    calls.push_back(what);
    inserted.push_back(std::move(row));
    std::size_t n = inserted.size();
    if (n <= insertErrors.size() && insertErrors[n - 1]) return Fail(*insertErrors[n - 1]);
    return "photo-" + std::to_string(n);
  }
  Status finalize(const char* what, std::string photo, std::string parent, Json c) const {
    calls.push_back(what);
    finalizedPhoto = std::move(photo);
    finalizedParent = std::move(parent);
    changes = std::move(c);
    if (finalizeError) return Fail(*finalizeError);
    return {};
  }
};

class FakePresign final : public PresignPutIssuer {
 public:
  std::optional<Error> fail;
  mutable std::string key, contentType;
  mutable std::chrono::seconds ttl{};
  Result<std::string> PresignPut(const std::shared_ptr<net::CancelSignal>&, std::string_view k, std::string_view ct,
                                 std::chrono::seconds t) const override {
    key = k;
    contentType = ct;
    ttl = t;
    if (fail) return Fail(*fail);
    return "http://store/b/" + std::string(k) + "?X-Amz-Signature=s";
  }
  std::string PublicURL(std::string_view k) const override { return "http://pub/b/" + std::string(k); }
};

Error uniqueViolation() {
  return Error(supabase::ErrUniqueViolation,
               R"(supabase 409: {"code":"23505","details":null,"hint":null,"message":"duplicate key"})");
}

struct HandlerFixture {
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakePresign> presign = std::make_shared<FakePresign>();
  std::string jwt = "user-token";
  std::string userID = "u0000000-0000-4000-8000-000000000009";

  HandlerFixture() { cfg->MaxJSONBodyBytes = 1 << 20; }

  std::unique_ptr<http::testing::Exchange> post(const std::string& path, std::string body) {
    auto h = std::make_shared<PhotosHandler>(presign, store);
    http::Router r;
    http::Handler who = [this](http::Context& ctx) -> Task<void> {
      ctx.facts.user.jwt = jwt;
      ctx.facts.user.id = userID;
      co_return;
    };
    http::Group g = r.Root().NewGroup("/v1", {who, RequireUserJWT});
    g.POST("/inventory/cars/:id/photos/presign", http::Operate<&PhotosHandler::PresignInventoryPhoto, &CarTarget>(h, *cfg));
    g.POST("/inventory/cars/:id/photos/finalize", http::Operate<&PhotosHandler::FinalizeInventoryPhoto, &CarTarget>(h, *cfg));
    g.POST("/inspection/:id/photos/presign", http::Operate<&PhotosHandler::PresignInspectionPhoto, &InspectionTarget>(h, *cfg));
    g.POST("/inspection/:id/photos/finalize", http::Operate<&PhotosHandler::FinalizeInspectionPhoto, &InspectionTarget>(h, *cfg));
    // The same operations where the route has no id.
    g.POST("/noid/presign", http::Operate<&PhotosHandler::PresignInventoryPhoto, &CarTarget>(h, *cfg));
    g.POST("/noid/inspection/finalize", http::Operate<&PhotosHandler::FinalizeInspectionPhoto, &InspectionTarget>(h, *cfg));
    return Serve(r, verb::post, path, {{"Content-Type", "application/json"}}, std::move(body));
  }
};

Json answer(const http::testing::Exchange& ex) { return Json::parse(ex.conn.out); }

TEST(PhotosHandler, PresignInventoryPhoto) {
  HandlerFixture f;
  f.store->maxes = {4};
  auto before = std::chrono::system_clock::now();
  auto ex = f.post("/v1/inventory/cars/" + kCar + "/photos/presign",
                   R"({"filename":"Front.JPG","content_type":"image/jpeg","label":"  "})");
  ASSERT_EQ(ex->conn.status, 200) << ex->conn.out;
  EXPECT_EQ(ex->conn.headers["Content-Type"], "application/json; charset=utf-8");

  // Members in the record's order.
  OJson got = OJson::parse(ex->conn.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : got.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"upload_url", "get_url", "photo_id", "object_key", "expires_at"}));

  const std::string key = got["object_key"];
  EXPECT_TRUE(std::regex_match(key, std::regex(kTenant + "/inventory/cars/" + kCar +
                                               "/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.jpg")))
      << key;
  EXPECT_EQ(got["upload_url"], "http://store/b/" + key + "?X-Amz-Signature=s");
  EXPECT_EQ(got["get_url"], "http://pub/b/" + key);
  EXPECT_EQ(got["photo_id"], "photo-1");
  EXPECT_EQ(f.presign->key, key);
  EXPECT_EQ(f.presign->contentType, "image/jpeg");
  EXPECT_EQ(f.presign->ttl, std::chrono::seconds{600});

  // expires_at: seconds and Z, 600 s after the answer.
  const std::string exp = got["expires_at"];
  ASSERT_TRUE(std::regex_match(exp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << exp;
  auto lo = FormatRFC3339(before + std::chrono::seconds{600}, Fraction::None);
  auto hi = FormatRFC3339(std::chrono::system_clock::now() + std::chrono::seconds{600}, Fraction::None);
  EXPECT_TRUE(lo <= exp && exp <= hi) << exp;

  EXPECT_EQ(f.store->token, "user-token");
  EXPECT_EQ(f.store->calls, (std::vector<std::string>{"getInventoryCar " + kCar, "max " + kTenant + " " + kCar,
                                                      "insertInventoryPhoto"}));
  ASSERT_EQ(f.store->inserted.size(), 1u);
  const Json& row = f.store->inserted[0];
  EXPECT_EQ(row["sort_order"], 5);
  EXPECT_EQ(row["label"], nullptr);
  EXPECT_EQ(row["url"], "http://pub/b/" + key);
  EXPECT_EQ(row["created_by"], f.userID);
  EXPECT_EQ(row["tenant_id"], kTenant);
  EXPECT_EQ(row["inventory_car_id"], kCar);
  EXPECT_EQ(row["object_key"], key);
  EXPECT_EQ(row["status"], "pending");
}

TEST(PhotosHandler, PresignInspectionPhoto) {
  HandlerFixture f;
  auto ex = f.post("/v1/inspection/i1/photos/presign",
                   R"({"filename":"scan","content_type":"application/pdf","label":"ignored"})");
  ASSERT_EQ(ex->conn.status, 200) << ex->conn.out;
  Json got = answer(*ex);
  const std::string key = got["object_key"];
  ASSERT_TRUE(std::regex_match(key, std::regex(kTenant + "/inspections/i1/([0-9a-f-]{36}\\.bin)"))) << key;
  EXPECT_EQ(got["get_url"], "http://pub/b/" + key);
  EXPECT_EQ(f.store->calls, (std::vector<std::string>{"getInspection i1", "insertInspectionPhoto"}));
  const Json& row = f.store->inserted.at(0);
  EXPECT_EQ(row["filename"], key.substr(key.rfind('/') + 1));
  EXPECT_EQ(row["mime_type"], "application/pdf");
  EXPECT_EQ(row["inspection_id"], "i1");
  EXPECT_FALSE(row.contains("label"));
  EXPECT_FALSE(row.contains("url"));
}

TEST(PhotosHandler, SortOrderRaceIsRetriedWithTheNewHighest) {
  HandlerFixture f;
  f.store->maxes = {-1, 0, 2};
  f.store->insertErrors = {uniqueViolation(), uniqueViolation()};
  auto ex = f.post("/v1/inventory/cars/" + kCar + "/photos/presign", R"({"filename":"a.png","content_type":"x"})");
  ASSERT_EQ(ex->conn.status, 200) << ex->conn.out;
  ASSERT_EQ(f.store->inserted.size(), 3u);
  EXPECT_EQ(f.store->inserted[0]["sort_order"], 0);
  EXPECT_EQ(f.store->inserted[1]["sort_order"], 1);
  EXPECT_EQ(f.store->inserted[2]["sort_order"], 3);
  EXPECT_EQ(answer(*ex)["photo_id"], "photo-3");

  // Bounded: the last 23505 is answered.
  HandlerFixture g;
  g.store->insertErrors.assign(kSortOrderRetries + 1, uniqueViolation());
  ex = g.post("/v1/inventory/cars/" + kCar + "/photos/presign", R"({"filename":"a.png","content_type":"x"})");
  EXPECT_EQ(ex->conn.status, 500);
  EXPECT_EQ(answer(*ex)["error"], uniqueViolation().text());
  EXPECT_EQ(g.store->inserted.size(), static_cast<std::size_t>(kSortOrderRetries + 1));

  // Other failures are not retried.
  HandlerFixture h;
  h.store->insertErrors = {Error("supabase 403: denied")};
  ex = h.post("/v1/inventory/cars/" + kCar + "/photos/presign", R"({"filename":"a.png","content_type":"x"})");
  EXPECT_EQ(ex->conn.status, 500);
  EXPECT_EQ(h.store->inserted.size(), 1u);
}

TEST(PhotosHandler, FinalizeAppliesTheChanges) {
  HandlerFixture f;
  auto ex = f.post("/v1/inventory/cars/" + kCar + "/photos/finalize",
                   R"({"photo_id":"p1","size":2048,"etag":"\"e1\"","label":"Rear","width":0,"height":10})");
  ASSERT_EQ(ex->conn.status, 200) << ex->conn.out;
  EXPECT_EQ(ex->conn.out, R"({"ok":true})");
  EXPECT_EQ(f.store->finalizedPhoto, "p1");
  EXPECT_EQ(f.store->finalizedParent, kCar);
  EXPECT_EQ(f.store->changes, Json::parse(R"({"status":"ready","file_size_bytes":2048,"storage_etag":"e1",
                                               "label":"Rear","height_px":10})"));

  HandlerFixture g;
  ex = g.post("/v1/inspection/i1/photos/finalize", R"({"photo_id":"p2","size":2047,"label":"x"})");
  ASSERT_EQ(ex->conn.status, 200) << ex->conn.out;
  EXPECT_EQ(g.store->calls, (std::vector<std::string>{"getInspection i1", "finalizeInspectionPhoto"}));
  EXPECT_EQ(g.store->changes, Json::parse(R"({"status":"ready","size_kb":1,"storage_etag":null})"));
}

TEST(PhotosHandler, Refusals) {
  struct Case {
    std::string name, path, body;
    std::function<void(HandlerFixture&)> setup;
    int status;
    std::string error;
    bool storeUntouched = false;
  };
  const std::string presign = "/v1/inventory/cars/" + kCar + "/photos/presign";
  const std::string finalize = "/v1/inventory/cars/" + kCar + "/photos/finalize";
  const std::string good = R"({"filename":"a.jpg","content_type":"image/jpeg"})";
  const std::vector<Case> cases = {
      {"no token", presign, good, [](HandlerFixture& f) { f.jwt = ""; }, 401, "missing user JWT", true},
      {"no token, finalize", "/v1/inspection/i1/photos/finalize", "{", [](HandlerFixture& f) { f.jwt = ""; }, 401,
       "missing user JWT", true},
      {"no car id", "/v1/noid/presign", good, {}, 400, "car id required", true},
      {"no inspection id", "/v1/noid/inspection/finalize", "{", {}, 400, "inspection id required", true},
      {"not JSON", presign, "{\"filename\":", {}, 400,
       "parse error at line 1, column 13: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal",
       true},
      {"required members", presign, R"({"filename":"","content_type":""})", {}, 400,
       "Key: 'PresignPhotoRequest.Filename' Error:Field validation for 'Filename' failed on the 'required' tag\n"
       "Key: 'PresignPhotoRequest.ContentType' Error:Field validation for 'ContentType' failed on the 'required' tag",
       true},
      {"finalize required", finalize, R"({"size":1})", {}, 400,
       "Key: 'FinalizePhotoRequest.PhotoID' Error:Field validation for 'PhotoID' failed on the 'required' tag", true},
      {"body too large", presign, good, [](HandlerFixture& f) { f.cfg->MaxJSONBodyBytes = 10; }, 413,
       "http: request body too large", true},
      {"negative width", finalize, R"({"photo_id":"p","width":-1})", {}, 400, "width and height must be non-negative",
       true},
      {"negative height", finalize, R"({"photo_id":"p","height":-1})", {}, 400,
       "width and height must be non-negative", true},
      {"car hidden", presign, good, [](HandlerFixture& f) { f.store->tenant = ""; }, 403, "forbidden"},
      {"inspection hidden", "/v1/inspection/i9/photos/finalize", R"({"photo_id":"p"})",
       [](HandlerFixture& f) { f.store->tenant = ""; }, 403, "forbidden"},
      {"lookup fails", finalize, R"({"photo_id":"p"})",
       [](HandlerFixture& f) { f.store->lookupError = Error("supabase 500: boom"); }, 500, "supabase 500: boom"},
      {"max fails", presign, good, [](HandlerFixture& f) { f.store->maxError = Error("supabase 401: jwt"); }, 500,
       "supabase 401: jwt"},
      {"insert fails", "/v1/inspection/i1/photos/presign", good,
       [](HandlerFixture& f) { f.store->insertErrors = {Error("inspection_photo_attachment insert returned no id")}; }, 500,
       "inspection_photo_attachment insert returned no id"},
      {"presign fails", presign, good, [](HandlerFixture& f) { f.presign->fail = Error("minio: nil presigned url"); }, 500,
       "minio: nil presigned url"},
      {"finalize fails", finalize, R"({"photo_id":"p"})",
       [](HandlerFixture& f) { f.store->finalizeError = Error("supabase 400: bad uuid"); }, 500, "supabase 400: bad uuid"},
  };
  for (const auto& c : cases) {
    HandlerFixture f;
    if (c.setup) c.setup(f);
    auto ex = f.post(c.path, c.body);
    EXPECT_EQ(ex->conn.status, c.status) << c.name << ": " << ex->conn.out;
    EXPECT_EQ(ex->conn.out, WriteJson(Json{{"error", c.error}})) << c.name;
    if (c.storeUntouched) {
      EXPECT_TRUE(f.store->calls.empty()) << c.name;
    }
  }
}

TEST(PhotosHandler, PresignFailureLeavesThePendingRow) {
  HandlerFixture f;
  f.presign->fail = Error("boom");
  auto ex = f.post("/v1/inventory/cars/" + kCar + "/photos/presign", R"({"filename":"a","content_type":"b"})");
  EXPECT_EQ(ex->conn.status, 500);
  EXPECT_EQ(f.store->inserted.size(), 1u);
}

}  // namespace
}  // namespace tw::photos
