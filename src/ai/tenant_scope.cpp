/*
 * Finds the tenant and dealership a user acts for, reading the database through a client that
 * carries the user's own token, and builds the tenant's list of demand categories. The guard
 * checks the configuration and the caller, then runs the scope lookup, which goes from the profile
 * to an active membership to the tenant's first dealership and ends in a full scope or an error.
 * The category half stands apart: one query, decoded row by row, laid over a built-in table and
 * sorted. That table is the one piece of static state, and it is const.
 */
#include "ai/tenant_scope.hpp"

#include <algorithm>
#include <map>

#include "ai/rows.hpp"
#include "core/text.hpp"
#include "supabase/postgrest.hpp"

namespace tw::ai {

// The message goes into the Error first and is moved into the detail afterwards. The other way
// round, the Error would be built from a moved-from string.
Error MakePreconditionError(std::string message) {
  Error e(ErrPrecondition, message);
  return e.WithDetail(std::make_shared<PreconditionError>(std::move(message)));
}

const PreconditionError* AsPreconditionError(const Error& e) { return e.Detail<PreconditionError>(); }

// Each step runs only if the ones before left a gap: a complete profile costs one query, an empty
// one up to three reads and a patch. userID is taken by value so that it lives in the coroutine
// frame; client is a reference and must outlive the task.
Task<Result<AuthorizedTenantScope>> ResolveAuthorizedTenantScope(const supabase::UserSupabaseClient& client,
                                                                 std::string userID) {
  // Query keys are added in alphabetical order.
  std::string tenantID;
  // Both ids stay empty when the profile has no row, so a missing row and missing columns lead to
  // the same fallbacks.
  std::string primaryDealership;
  {
    supabase::Query q("user_profile");
    q.Filter("id", "eq", userID).Select("tenant_id,primary_dealership_id,secondary_dealerships");
    std::string qPath = q.Path();
    auto res = co_await client.Get(std::move(qPath));
    if (!res) co_return Fail(res.error().Wrap("user_profile"));
    auto rows = rowList(*res, "userProfileRow");
    if (!rows) co_return Fail(rows.error().Wrap("user_profile"));
    if (!rows->empty()) {
      const Json& row = *rows->front();
      // A failed decode ends the lookup, while a column without a value becomes an empty string
      // and lets the fallbacks run.
      auto t = optString(row, "tenant_id", "userProfileRow");
      auto d = optString(row, "primary_dealership_id", "userProfileRow");
      if (!t) co_return Fail(t.error().Wrap("user_profile"));
      if (!d) co_return Fail(d.error().Wrap("user_profile"));
      tenantID = t->value_or("");
      primaryDealership = d->value_or("");
    }
  }

  // Without a tenant on the profile, the first active membership by joined_at decides.
  if (tenantID.empty()) {
    supabase::Query q("tenant_users");
    q.Limit(1).OrderBy("joined_at").Select("tenant_id").Filter("status", "eq", "active").Filter("user_id", "eq", userID);
    std::string qPath = q.Path();
    auto res = co_await client.Get(std::move(qPath));
    if (res) {  // a failed read counts as no membership
      auto rows = rowList(*res, "tenantUsersRow");
      if (rows && !rows->empty()) {
        // A row that does not decode leaves tenantID empty as well, so it ends in the workspace
        // precondition and not in an error of its own.
        if (auto t = reqString(*rows->front(), "tenant_id", "tenantUsersRow")) tenantID = *t;
      }
    }
  }
  // This has to come before the dealership query, which filters on the tenant id.
  if (tenantID.empty()) co_return Fail(MakePreconditionError(kNoWorkspace));

  // A stored value of only spaces counts as unset, and the trimmed form is the one returned: " d1
  // " becomes "d1". The tenant id is used as read.
  std::string dealership(text::TrimUnicodeSpace(primaryDealership));
  if (dealership.empty()) {
    supabase::Query q("dealership");
    q.Limit(1).OrderBy("name").Select("dealership_id").Filter("tenant_id", "eq", tenantID);
    std::string qPath = q.Path();
    auto res = co_await client.Get(std::move(qPath));
    if (!res) co_return Fail(res.error());
    auto rows = rowList(*res, "dealershipRow");
    if (!rows) co_return Fail(rows.error());
    if (!rows->empty()) {
      auto d = reqString(*rows->front(), "dealership_id", "dealershipRow");
      if (!d) co_return Fail(d.error());
      // An empty id is neither used nor stored; it falls through to the dealership precondition.
      if (!d->empty()) {
        dealership = *d;
        // Remember it; the outcome does not matter for this request.
        supabase::Query p("user_profile");
        // The filter confines the update to this user's row. Without it the PATCH would address
        // every row the client may change.
        p.Filter("id", "eq", userID);
        // (braced lists stay out of co_await expressions: g++ 12 miscompiles them)
        Json body = {{"tenant_id", tenantID}, {"primary_dealership_id", dealership}};
        std::string path = p.Path();
        // Awaited although the result is dropped, so the write has ended before the scope is
        // returned. The body also holds the tenant id, so once stored, a tenant found through a
        // membership comes straight from the profile next time.
        auto st = co_await client.PatchJSON(std::move(path), std::move(body));
        (void)st;
      }
    }
  }
  if (dealership.empty()) co_return Fail(MakePreconditionError(kNoDealership));
  co_return AuthorizedTenantScope{tenantID, dealership, userID};
}

namespace {
constexpr ErrorIdentity ErrNoAnonKey{"SUPABASE_ANON_KEY is not configured", 500};
constexpr ErrorIdentity ErrMissingUserID{"missing user id", 401};
}  // namespace

// The returned lambda is a coroutine, so its captures live in the closure and not in the coroutine
// frame: the guard must stay alive until the tasks it started have finished. The captured shared
// pointers keep the configuration and the HTTP client alive with it.
http::Guard<TenantFact> TenantScopeCheck(std::shared_ptr<const Config> cfg, std::shared_ptr<net::HttpClient> http) {
  return [cfg, http](http::Context& ctx) -> Task<Result<TenantFact>> {
    // Checked before the caller, so a missing key answers 500 even when the user id is missing
    // too. A key of only spaces counts as missing.
    if (text::TrimUnicodeSpace(cfg->SupabaseAnonKey).empty()) co_return Fail(ErrNoAnonKey);
    TenantFact fact;
    // A new client for each request, because it carries this caller's token.
    fact.client = std::make_shared<supabase::UserSupabaseClient>(cfg->SupabaseURL, cfg->SupabaseAnonKey,
                                                                 ctx.facts.user.jwt, http);
    // Its calls are not bound to the request's signal, so the id goes by hand.
    fact.client->SetRequestId(ctx.requestId());
    if (ctx.facts.user.id.empty()) co_return Fail(ErrMissingUserID);
    std::string userID = ctx.facts.user.id;
    // fact lives in this coroutine's frame across the co_await and so keeps the client behind the
    // reference alive.
    auto scope = co_await ResolveAuthorizedTenantScope(*fact.client, std::move(userID));
    if (!scope) {
      // The precondition's own message, whatever wrapped it.
      if (const auto* pre = AsPreconditionError(scope.error())) co_return Fail(MakePreconditionError(pre->Message));
      co_return Fail(scope.error());
    }
    fact.scope = std::move(*scope);
    co_return fact;
  };
}

http::Handler RequireTenantScope(std::shared_ptr<const Config> cfg, std::shared_ptr<net::HttpClient> http) {
  return http::GuardStage(TenantScopeCheck(std::move(cfg), std::move(http)));
}

// Built on the first call and shared afterwards. Sort orders go up in tens from 10 to 130, which
// leaves room between neighbours: a tenant category with sort_order 15 lands between Cargo Vans
// and Pickup Trucks.
const std::vector<MergedDemandCategory>& defaultDemandCategories() {
  static const std::vector<MergedDemandCategory> table = {
      {"cargo-vans", "Cargo Vans", 5, {"cargo", "van", "transit", "promaster", "sprinter"}, "", 10},
      {"pickup-trucks", "Pickup Trucks", 10,
       {"pickup", "truck", "f150", "f-150", "silverado", "ram", "tundra", "tacoma", "ranger", "colorado"},
       "Full cab only, high trim levels", 20},
      {"midsize-suv", "Midsize SUV", 10, {"mdx", "explorer", "highlander", "pilot", "rx", "grand cherokee"},
       "MDX, Explorer, Highlander, Pilot, Lexus RX, Grand Cherokee", 30},
      {"smallsize-suv", "Smallsize SUV", 10,
       {"rav4", "cr-v", "crv", "forester", "outback", "crosstrek", "rdx", "escape", "rogue", "equinox"},
       "Rav4, CR-V, Forester, Outback, Crosstrack, RDX", 40},
      {"fullsize-suv", "Fullsize SUV", 3,
       {"tahoe", "suburban", "sequoia", "escalade", "expedition", "gx", "yukon", "navigator"},
       "Tahoe, Suburban, Sequoia, Escalade, Expedition, GX", 50},
      {"affordable-under-9k", "Affordable <9K", 8, {}, "Toyota, Honda, Mazda, Ford, Scion, Acura, Nissan", 60},
      {"hybrid", "Hybrid", 5, {"prius", "insight", "volt", "hybrid"}, "Prius, Insight, Volt - only these cars", 70},
      {"cars", "Cars", 23, {"sedan", "camry", "accord", "altima", "civic", "corolla", "malibu", "fusion", "impala"},
       "Toyota, Honda, Nissan, Buick, Chevy, Ford etc - sedans, wagons", 80},
      {"specialty", "Specialty", 4,
       {"s2000", "baja", "fj cruiser", "m3", "m5", "raptor", "t-rex", "wrangler", "convertible"},
       "s2000, Baja, FJ cruiser, M3 (any M series), Raptor, T-Rex", 90},
      {"premium", "Premium", 10,
       {"lexus", "infinity", "infiniti", "bmw", "mercedes", "audi", "acura", "lincoln", "mini", "cadillac"},
       "Lexus, Infinity, BMW, Mercedes, Audi, Acura, Lincoln, Mini", 100},
      {"minivan", "Minivan", 3, {"odyssey", "sienna", "pacifica", "caravan", "minivan"}, "Odyssey, Sienna", 110},
      {"consignment", "Consignment", 4, {}, "", 120},
      {"luxury-over-25k", "Luxury >25K", 2, {"range rover", "porsche", "maserati", "ferrari", "lamborghini", "bentley"},
       "Range Rover", 130},
  };
  return table;
}

// One element that is neither a string nor null rejects the whole list: ["a", null] gives "a" and
// an empty string, ["a", 1] gives nullopt.
std::optional<std::vector<std::string>> decodeKeywords(const Json& raw) {
  if (raw.is_null() || !raw.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(raw.size());
  for (const auto& k : raw) {
    if (k.is_null()) out.emplace_back();  // null leaves the element empty
    else if (k.is_string()) out.push_back(k.get<std::string>());
    else return std::nullopt;
  }
  return out;
}

Result<std::vector<DemandCategoryConfigRow>> decodeDemandCategoryRows(const Json& answer) {
  constexpr std::string_view rec = "demandCategoryConfigRow";
  std::vector<DemandCategoryConfigRow> out;
  auto rows = rowList(answer, rec);
  if (!rows) return Fail(rows.error());
  for (const Json* r : *rows) {
    DemandCategoryConfigRow row;
    auto key = reqString(*r, "category_key", rec);
    auto name = optString(*r, "display_name", rec);
    auto target = optInt(*r, "target", rec);
    auto sort = optInt(*r, "sort_order", rec);
    auto active = optBool(*r, "is_active", rec);
    // The five columns are decoded first, and the first failure in this order is the one reported.
    // One bad row fails the whole answer.
    for (const Error* e : {key ? nullptr : &key.error(), name ? nullptr : &name.error(),
                           target ? nullptr : &target.error(), sort ? nullptr : &sort.error(),
                           active ? nullptr : &active.error()})
      if (e) return Fail(*e);
    row.CategoryKey = *key;
    row.DisplayName = *name;
    row.Target = *target;
    row.SortOrder = *sort;
    // No value reads as inactive, which for a built-in key takes the category out of the merged
    // list.
    row.IsActive = active->value_or(false);
    // Kept undecoded, so malformed keywords do not fail the row; the merge decides what they mean.
    if (auto it = r->find("keywords"); it != r->end()) row.Keywords = *it;
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<MergedDemandCategory> mergeDemandCategories(const std::vector<DemandCategoryConfigRow>& rows) {
  // Holds pointers into rows, which must not change while the map is in use.
  std::map<std::string, const DemandCategoryConfigRow*> byKey;
  for (const auto& r : rows) byKey[r.CategoryKey] = &r;  // a repeated key: the later row counts

  std::vector<MergedDemandCategory> out;
  const auto& builtIn = defaultDemandCategories();
  for (const auto& def : builtIn) {
    auto it = byKey.find(def.Key);
    if (it == byKey.end()) {
      out.push_back(def);
      continue;
    }
    const DemandCategoryConfigRow& r = *it->second;
    if (!r.IsActive) continue;
    MergedDemandCategory c = def;
    // Without a decodable list the built-in keywords stay, whereas [] replaces them with none.
    if (auto kw = decodeKeywords(r.Keywords)) c.Keywords = std::move(*kw);
    if (r.DisplayName && !r.DisplayName->empty()) c.Name = *r.DisplayName;
    // Tests for presence and not for the value, so a stored target of 0 overrides the built-in
    // one.
    if (r.Target) c.Target = *r.Target;
    if (r.SortOrder) c.SortOrder = *r.SortOrder;
    out.push_back(std::move(c));
  }
  for (const auto& r : rows) {
    bool isBuiltIn = std::any_of(builtIn.begin(), builtIn.end(), [&](const auto& d) { return d.Key == r.CategoryKey; });
    if (isBuiltIn || !r.IsActive) continue;
    MergedDemandCategory c;
    c.Key = r.CategoryKey;
    c.Name = r.DisplayName && !r.DisplayName->empty() ? *r.DisplayName : r.CategoryKey;
    c.Target = r.Target.value_or(0);
    c.Keywords = decodeKeywords(r.Keywords).value_or(std::vector<std::string>{});
    // The default of 1000 puts a category without an order behind the built-in ones, whose own
    // orders end at 130.
    c.SortOrder = r.SortOrder.value_or(1000);
    out.push_back(std::move(c));
  }
  // Equal sort orders have no defined order; keeping table order is one of them.
  std::stable_sort(out.begin(), out.end(),
                   [](const MergedDemandCategory& a, const MergedDemandCategory& b) { return a.SortOrder < b.SortOrder; });
  return out;
}

// A tenant without rows gets the built-in table as it stands. The client is held by reference and
// must outlive the task.
Task<Result<std::vector<MergedDemandCategory>>> GetMergedDemandCategoriesForTenant(
    const supabase::UserSupabaseClient& client, std::string tenantID) {
  supabase::Query q("demand_category_config");
  q.Select("category_key,display_name,target,keywords,sort_order,is_active").Filter("tenant_id", "eq", tenantID);
  std::string qPath = q.Path();
  auto res = co_await client.Get(std::move(qPath));
  if (!res) co_return Fail(res.error());
  auto rows = decodeDemandCategoryRows(*res);
  if (!rows) co_return Fail(rows.error());
  co_return mergeDemandCategories(*rows);
}

}  // namespace tw::ai
