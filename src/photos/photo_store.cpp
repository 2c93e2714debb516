/*
 * Reads and writes photo rows over the database's REST interface, acting with the token passed to
 * each call. An operation builds its path with Query, creates a client for that token, awaits one
 * HTTP call and reduces the answer to a lookup, a number, an id or a status. tenantOf and
 * insertOne do the shared work for both kinds of photo. The object itself holds only the
 * configuration, the HTTP client and a request id, and its operations change none of them.
 */
#include "photos/photo_store.hpp"

#include "supabase/postgrest.hpp"
#include "supabase/user_supabase.hpp"

namespace tw::photos {
namespace {

using supabase::Query;

// A missing key, a null and a value that is not text all come back as "", which the callers treat
// as no value.
std::string rowText(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

RestPhotoSupabase::RestPhotoSupabase(std::shared_ptr<const Config> cfg, std::shared_ptr<net::HttpClient> http,
                                     std::string requestId)
    : cfg_(std::move(cfg)), http_(std::move(http)), requestId_(std::move(requestId)) {}

// The new object shares the configuration and HTTP client and differs only in its request id. An
// empty id gives a null pointer, so callers must test the result before using it.
std::shared_ptr<const PhotoSupabase> RestPhotoSupabase::ForRequest(const std::string& requestId) const {
  if (requestId.empty()) return nullptr;
  return std::make_shared<RestPhotoSupabase>(cfg_, http_, requestId);
}

// The client is bound to one user's token, so it is made anew for each operation and must not be
// kept for another user.
supabase::UserSupabaseClient RestPhotoSupabase::clientFor(std::string token) const {
  supabase::UserSupabaseClient client(cfg_->SupabaseURL, cfg_->SupabaseAnonKey, std::move(token), http_);
  client.SetRequestId(requestId_);
  return client;
}

// Each operation keeps its client in its own frame: the client's tasks must not
// outlive it.
Task<Result<TenantLookup>> RestPhotoSupabase::tenantOf(std::string token, std::string table, std::string id) const {
  supabase::UserSupabaseClient client = clientFor(std::move(token));
  // table is copied into the query and not moved, because the decode error below still names it.
  std::string path = Query(table).Select("id,tenant_id").Eq("id", id).Path();
  auto task = client.Get(std::move(path));
  Result<Json> rows = co_await std::move(task);
  if (!rows) co_return Fail(rows.error());
  // A select answers with an array even when nothing matches. Any other JSON is an error, so that
  // it cannot pass for a missing row.
  if (!rows->is_array()) co_return Fail(fmt::format("decode {}: expected an array of rows", table));
  TenantLookup out;
  // An empty array is a normal answer and leaves found false. A row whose tenant_id is null or
  // missing ends the same way, so found true guarantees a usable tenant id.
  if (!rows->empty()) out.tenantID = rowText(rows->front(), "tenant_id");
  out.found = !out.tenantID.empty();
  co_return out;
}

Task<Result<TenantLookup>> RestPhotoSupabase::getInventoryCar(std::string token, std::string carID) const {
  auto task = tenantOf(std::move(token), "inventory_car", std::move(carID));
  auto res = co_await std::move(task);
  co_return res;
}

Task<Result<TenantLookup>> RestPhotoSupabase::getInspection(std::string token, std::string inspectionID) const {
  auto task = tenantOf(std::move(token), "vehicle_recon_intake_inspection", std::move(inspectionID));
  auto res = co_await std::move(task);
  co_return res;
}

Task<Result<std::int64_t>> RestPhotoSupabase::maxInventorySortOrder(std::string token, std::string tenantID,
                                                                    std::string carID) const {
  supabase::UserSupabaseClient client = clientFor(std::move(token));
  // Sorting downwards and taking one row lets the database find the highest value, so the car's
  // other photos are not transferred.
  std::string path = Query("inventory_photo")
                         .Select("sort_order")
                         .Eq("tenant_id", tenantID)
                         .Eq("inventory_car_id", carID)
                         .OrderBy("sort_order", supabase::Order::Descending)
                         .Limit(1)
                         .Path();
  auto task = client.Get(std::move(path));
  Result<Json> rows = co_await std::move(task);
  if (!rows) co_return Fail(rows.error());
  if (!rows->is_array()) co_return Fail(std::string("decode inventory_photo: expected an array of rows"));
  // -1 stands for a car without photos, so that the highest value plus one comes to 0 for the
  // first photo.
  if (rows->empty()) co_return std::int64_t{-1};
  const Json& row = rows->front();
  auto it = row.find("sort_order");
  // Here a photo does exist but has no number. It counts as 0, unlike the empty case above, so
  // highest plus one gives 1.
  if (it == row.end() || it->is_null()) co_return std::int64_t{0};
  // Text such as "3" and fractions are refused, not converted.
  if (!it->is_number_integer()) co_return Fail(std::string("decode inventory_photo: sort_order is not an integer"));
  co_return it->get<std::int64_t>();
}

Task<Result<std::string>> RestPhotoSupabase::insertOne(std::string token, std::string table, Json row) const {
  supabase::UserSupabaseClient client = clientFor(std::move(token));
  // Json::array forces a list with one row; bare braces could be read as a different JSON value.
  // The answer is expected as a list too.
  Json body = Json::array({std::move(row)});
  auto task = client.PostJSON(Query(table).Path(), std::move(body));
  Result<Json> rows = co_await std::move(task);
  if (!rows) co_return Fail(rows.error());
  std::string id;
  if (rows->is_array() && !rows->empty() && rows->front().is_object()) id = rowText(rows->front(), "id");
  // Without an id the caller could not finalize the photo, so this counts as a failure even though
  // the database accepted the request. The error therefore does not prove that no row was written.
  if (id.empty()) co_return Fail(table + " insert returned no id");
  co_return id;
}

Task<Result<std::string>> RestPhotoSupabase::insertInventoryPhoto(std::string token, Json row) const {
  auto task = insertOne(std::move(token), "inventory_photo", std::move(row));
  auto res = co_await std::move(task);
  co_return res;
}

Task<Result<std::string>> RestPhotoSupabase::insertInspectionPhoto(std::string token, Json row) const {
  auto task = insertOne(std::move(token), "inspection_photo_attachment", std::move(row));
  auto res = co_await std::move(task);
  co_return res;
}

Task<Status> RestPhotoSupabase::finalizeInventoryPhoto(std::string token, std::string photoID, std::string carID,
                                                       Json changes) const {
  supabase::UserSupabaseClient client = clientFor(std::move(token));
  // Both filters must match, so a photo id paired with another car's id selects no row and changes
  // nothing. Dropping the second filter would let a photo be finalized through the wrong car.
  std::string path = Query("inventory_photo").Eq("id", photoID).Eq("inventory_car_id", carID).Path();
  // A patch alters only the columns named in changes; the rest of the row keeps its presign
  // values.
  auto task = client.PatchJSON(std::move(path), std::move(changes));
  Status st = co_await std::move(task);
  co_return st;
}

Task<Status> RestPhotoSupabase::finalizeInspectionPhoto(std::string token, std::string photoID,
                                                        std::string inspectionID, Json changes) const {
  supabase::UserSupabaseClient client = clientFor(std::move(token));
  // The same pairing as for cars: the photo has to belong to the given inspection to be selected.
  std::string path = Query("inspection_photo_attachment").Eq("id", photoID).Eq("inspection_id", inspectionID).Path();
  auto task = client.PatchJSON(std::move(path), std::move(changes));
  Status st = co_await std::move(task);
  co_return st;
}

}  // namespace tw::photos
