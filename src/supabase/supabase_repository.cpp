/*
 * Reads and writes the import, tenant, profile and AI tables through the shared PostgREST client.
 * A method builds a request from Client, awaits it, hands on any error, and then either decodes
 * the returned rows or drops them through discard. DeleteCars may send several requests; the other
 * methods send one. No transaction spans two calls, so a caller combining them has to deal with a
 * failure halfway. The repository must outlive its running tasks, which reach the client through
 * it.
 */
#include "supabase/supabase_repository.hpp"
#include "core/text.hpp"

namespace tw::supabase {
namespace {

// Yields a pointer into the answer, not a copy, so the answer must stay alive while the rows are
// read; callers keep it in a local. A null answer (204 or empty body) counts as no rows.
Result<const Json*> rowsOf(const Json& answer) {
  if (answer.is_null()) {
    // Static, because its address is still used after the return.
    static const Json kEmpty = Json::array();
    return &kEmpty;
  }
  // Without this check an object would pass, and its members would be walked as if they were rows.
  if (!answer.is_array()) return Fail(std::string("decode PostgREST answer: expected an array, got ") + answer.type_name());
  return &answer;
}

// One text column of every row, in answer order.
Result<std::vector<std::string>> column(const Json& answer, const char* name) {
  auto rows = rowsOf(answer);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  out.reserve((*rows)->size());
  for (const auto& row : **rows) {
    // find on a non-object reports the member as missing, so without this check a malformed row
    // would pass as an empty string.
    if (!row.is_object()) return Fail("decode PostgREST answer: expected an object row");
    auto it = row.find(name);
    // A missing or null value becomes "" so that the result keeps one entry per row.
    if (it == row.end() || it->is_null()) out.emplace_back();
    else if (it->is_string()) out.push_back(it->get<std::string>());
    else return Fail(std::string("decode PostgREST answer: ") + name + ": expected a string");
  }
  return out;
}

// Keeps only success or failure: rows sent back by an insert or update are neither checked nor
// counted.
Task<Status> discard(Task<Result<Json>> t) {
  auto r = co_await std::move(t);
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

}  // namespace

// Sent as a PATCH body: the null members set their columns to NULL, and columns not named here
// keep their values.
const Json& userProfileResetFields() {
  static const Json kFields = {
      {"tenant_id", nullptr},       {"primary_dealership_id", nullptr}, {"onboarding_completed_at", nullptr},
      {"secondary_dealerships", Json::array()}, {"total_xp", 0},        {"current_level", 1},
  };
  return kFields;
}

// The row is copied out, so it outlives the answer. Null and [] both give ErrEmptyResult; an
// update whose filters match nothing ends this way.
Result<Json> firstRowOrErr(const Json& rows) {
  if (rows.is_array() && !rows.empty()) return rows.front();
  return Fail(ErrEmptyResult);
}

Task<Result<models::ImportFlow>> SupabaseRepository::GetImportFlow(std::string flowID,
                                                                   std::shared_ptr<net::CancelSignal> ctx) const {
  auto b = Client->From("import_flows");
  b.Select("*").Eq("import_flow_id", flowID).WithCancel(std::move(ctx));
  auto ans = co_await b.Execute();
  if (!ans) co_return Fail(ans.error());
  auto rows = rowsOf(*ans);
  if (!rows) co_return Fail(rows.error());
  // An unknown id is a successful answer with no rows, so it is told apart here and not by status.
  if ((*rows)->empty()) co_return Fail(ErrImportFlowNotFound);
  co_return models::ImportFlowFromJson((*rows)->front());
}

// Returns the row as the database stored it, which is how the caller learns a runlist_id that was
// left empty and so not sent.
Task<Result<models::Runlist>> SupabaseRepository::CreateRunlist(models::Runlist r,
                                                                std::shared_ptr<net::CancelSignal> ctx) const {
  auto b = Client->From("runlists");
  b.InsertRaw(WriteJson(models::ToJson(r))).WithCancel(std::move(ctx));
  auto ans = co_await b.Execute();
  if (!ans) co_return Fail(ans.error());
  auto rows = rowsOf(*ans);
  if (!rows) co_return Fail(rows.error());
  if ((*rows)->empty()) co_return Fail(ErrRunlistNotCreated);
  co_return models::RunlistFromJson((*rows)->front());
}

// Takes no cancel signal and sets no time limit, unlike the batch form, which accepts a signal.
Task<Result<models::Car>> SupabaseRepository::CreateCar(models::Car c) const {
  auto b = Client->From("cars");
  b.InsertRaw(WriteJson(models::ToJson(c)));
  auto ans = co_await b.Execute();
  if (!ans) co_return Fail(ans.error());
  auto rows = rowsOf(*ans);
  if (!rows) co_return Fail(rows.error());
  if ((*rows)->empty()) co_return Fail(ErrCarNotCreated);
  co_return models::CarFromJson((*rows)->front());
}

// The batch is a single statement, so one violating row rejects all of them. An empty answer gives
// an empty vector here, where CreateCar reports ErrCarNotCreated.
Task<Result<std::vector<models::Car>>> SupabaseRepository::CreateCars(std::vector<models::Car> cars,
                                                                      std::shared_ptr<net::CancelSignal> ctx) const {
  auto b = Client->From("cars");
  b.InsertRaw(models::CarsJson(cars)).WithCancel(std::move(ctx));
  auto ans = co_await b.Execute();
  if (!ans) co_return Fail(ans.error());
  auto rows = rowsOf(*ans);
  if (!rows) co_return Fail(rows.error());
  std::vector<models::Car> out;
  out.reserve((*rows)->size());
  for (const auto& row : **rows) {
    auto c = models::CarFromJson(row);
    // A decoding error arises after the insert has succeeded, so the cars may be in the table
    // although the call fails.
    if (!c) co_return Fail(c.error());
    out.push_back(std::move(*c));
  }
  co_return out;
}

Task<Status> SupabaseRepository::CreateRunlistCar(models::RunlistCar link) const {
  auto b = Client->From("runlist_cars");
  b.InsertRaw(WriteJson(OJson{{"runlist_id", link.RunlistID}, {"car_id", link.CarID}}));
  co_return co_await discard(b.Execute());
}

Task<Status> SupabaseRepository::CreateRunlistCars(std::vector<models::RunlistCar> links,
                                                   std::shared_ptr<net::CancelSignal> ctx) const {
  auto b = Client->From("runlist_cars");
  b.InsertRaw(models::RunlistCarsJson(links)).WithCancel(std::move(ctx));
  co_return co_await discard(b.Execute());
}

Task<Status> SupabaseRepository::DeleteCars(std::vector<std::string> carIDs, std::chrono::milliseconds limit,
                                            std::shared_ptr<net::CancelSignal> ctx) const {
  // A filter of hundreds of ids does not fit in one request line (the hosted API
  // answers "URI too long"), so the list goes in slices of bounded encoded length.
  std::optional<Error> first;
  auto left = std::make_shared<CarsLeft>();
  std::size_t i = 0;
  // The body runs at least once: an empty id list still sends one request, whose in.() matches no
  // row.
  do {
    std::vector<std::string> slice;
    std::size_t len = 0;
    while (i < carIDs.size()) {
      // Measured as sent, after quoting and encoding. A 36-character id of letters, digits and
      // hyphens counts 39, so 105 ids (4095 bytes) fit under 4096, and 300 ids go as 105, 105 and
      // 90.
      std::size_t add = text::EscapeUnreserved(QuoteInListItem(carIDs[i])).size() + 3;  // and the encoded ","
      // An id that exceeds the limit alone still goes out, in its own slice; without the empty
      // check i would never advance and the loop would not end.
      if (!slice.empty() && len + add > kMaxInListBytes) break;
      len += add;
      // The id is moved, so from here on slice holds the only copy, which the failure branch
      // needs.
      slice.push_back(std::move(carIDs[i++]));
    }
    auto b = Client->From("cars");
    // ctx is copied because later slices use it too. The limit applies to each request: three
    // slices at 10 seconds may take 30 in all.
    b.Delete().In("car_id", slice).WithTimeout(limit).WithCancel(ctx);
    auto st = co_await discard(b.Execute());
    if (!st) {
      // Keeps the earliest error while the loop goes on; left gathers the ids of every failed
      // slice, not just the first.
      if (!first) first = st.error();
      left->ids.insert(left->ids.end(), slice.begin(), slice.end());
    }
  } while (i < carIDs.size());
  if (first) co_return Fail(first->WithDetail(std::move(left)));
  co_return Status{};
}

// Matching no row is also a success, so the status does not tell whether anything was deleted.
Task<Status> SupabaseRepository::DeleteEq(std::string table, std::string column, std::string value) const {
  auto b = Client->From(table);
  b.Delete().Eq(column, value);
  co_return co_await discard(b.Execute());
}

Task<Result<std::vector<std::string>>> SupabaseRepository::GetDealershipIDsByTenant(std::string tenantID) const {
  auto b = Client->From("dealership");
  b.Select("dealership_id").Eq("tenant_id", tenantID);
  auto ans = co_await b.Execute();
  if (!ans) co_return Fail(ans.error());
  co_return column(*ans, "dealership_id");
}

Task<Result<std::vector<std::string>>> SupabaseRepository::GetUserIDsByTenant(std::string tenantID) const {
  auto b = Client->From("user_profile");
  b.Select("id").Eq("tenant_id", tenantID);
  auto ans = co_await b.Execute();
  if (!ans) co_return Fail(ans.error());
  co_return column(*ans, "id");
}

// Both filters must hold: the tenant's users except the spared one. The reset clears tenant_id, so
// GetUserIDsByTenant no longer finds these users afterwards; read the ids first if they are
// needed.
Task<Status> SupabaseRepository::ResetOtherUsersInTenant(std::string tenantID, std::string spareUserID) const {
  auto b = Client->From("user_profile");
  b.Update(userProfileResetFields()).Eq("tenant_id", tenantID).Neq("id", spareUserID);
  co_return co_await discard(b.Execute());
}

// Selects by user id alone, whatever tenant the profile belongs to.
Task<Status> SupabaseRepository::ResetCallerProfile(std::string userID) const {
  auto b = Client->From("user_profile");
  b.Update(userProfileResetFields()).Eq("id", userID);
  co_return co_await discard(b.Execute());
}

// If rows still refer to the tenant through a restricting foreign key, PostgreSQL refuses with
// 23503, and the error carries ErrForeignKeyViolation.
Task<Status> SupabaseRepository::DeleteTenant(std::string tenantID) const {
  auto b = Client->From("tenant");
  b.Delete().Eq("id", tenantID);
  co_return co_await discard(b.Execute());
}

// The row is sent as given. Unless it, or the column defaults, set scope to global and leave
// tenant_id null, UpdateGlobalAISkill will not find it later.
Task<Result<Json>> SupabaseRepository::InsertGlobalAISkill(std::shared_ptr<net::CancelSignal> ctx, Json row) const {
  auto b = Client->From("ai_skill");
  b.Insert(row).WithCancel(std::move(ctx));
  auto ans = co_await b.Execute();
  if (!ans) co_return Fail(ans.error());
  co_return firstRowOrErr(*ans);
}

Task<Result<Json>> SupabaseRepository::UpdateGlobalAISkill(std::shared_ptr<net::CancelSignal> ctx, std::string skillID,
                                                           Json patch) const {
  auto b = Client->From("ai_skill");
  // The scope and tenant filters keep a tenant's own skill out of reach: its id matches no row and
  // gives ErrEmptyResult. NULL needs the is operator, since an equality test never matches it.
  b.Update(patch).Eq("id", skillID).Eq("scope", "global").Is("tenant_id", "null").WithCancel(std::move(ctx));
  auto ans = co_await b.Execute();
  if (!ans) co_return Fail(ans.error());
  co_return firstRowOrErr(*ans);
}

// Returns the stored row, including any values the database filled in.
Task<Result<Json>> SupabaseRepository::InsertAINotification(std::shared_ptr<net::CancelSignal> ctx, Json row) const {
  auto b = Client->From("ai_notification");
  b.Insert(row).WithCancel(std::move(ctx));
  auto ans = co_await b.Execute();
  if (!ans) co_return Fail(ans.error());
  co_return firstRowOrErr(*ans);
}

}  // namespace tw::supabase
