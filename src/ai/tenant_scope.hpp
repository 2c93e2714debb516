// Which tenant and dealership a signed-in user acts for, and the tenant's
// demand categories: the built-in table merged with the tenant's own rows.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "http/guard.hpp"
#include "net/http_client.hpp"
#include "supabase/user_supabase.hpp"

namespace tw::ai {

struct AuthorizedTenantScope {
  std::string TenantID;
  std::string ActiveDealershipID;
  std::string UserID;
};

// A state the user must fix in the application (attach to a workspace, pick a
// dealership). Errors carry it as a detail and are marked ErrPrecondition, which
// answers 412.
struct PreconditionError : ErrorDetail {
  explicit PreconditionError(std::string m) : Message(std::move(m)) {}
  std::string Message;
};
inline constexpr ErrorIdentity ErrPrecondition{"precondition", 412};
Error MakePreconditionError(std::string message);
// The PreconditionError anywhere in e's chain, or null.
const PreconditionError* AsPreconditionError(const Error& e);

inline constexpr const char* kNoWorkspace = "account is not yet attached to a workspace.";
inline constexpr const char* kNoDealership = "no active dealership selected. Select a dealership to continue.";

// May remember the tenant's first dealership on the user's profile.
Task<Result<AuthorizedTenantScope>> ResolveAuthorizedTenantScope(const supabase::UserSupabaseClient& client,
                                                                 std::string userID);

// What the tenant-scope guard gives: the caller's own database client and the
// tenant and dealership they act in.
struct TenantFact {
  std::shared_ptr<supabase::UserSupabaseClient> client;
  AuthorizedTenantScope scope;
};

// The tenant-scope guard, after the user guard. Refuses with 500 without the
// anonymous key, 401 without a caller, 412 outside a workspace or dealership (the
// precondition's message), the lookup's own error when it fails.
http::Guard<TenantFact> TenantScopeCheck(std::shared_ptr<const Config> cfg, std::shared_ptr<net::HttpClient> http);
// Its chain stage.
http::Handler RequireTenantScope(std::shared_ptr<const Config> cfg, std::shared_ptr<net::HttpClient> http);

struct MergedDemandCategory {
  std::string Key;
  std::string Name;
  std::int64_t Target = 0;
  std::vector<std::string> Keywords;
  std::string Comments;
  std::int64_t SortOrder = 0;
};

const std::vector<MergedDemandCategory>& defaultDemandCategories();

struct DemandCategoryConfigRow {
  std::string CategoryKey;
  std::optional<std::string> DisplayName;
  std::optional<std::int64_t> Target;
  Json Keywords;  // as stored: expected an array of strings, or null
  std::optional<std::int64_t> SortOrder;
  bool IsActive = false;
};

// No list (nullopt) for absent, null or undecodable keywords; [] is a list.
std::optional<std::vector<std::string>> decodeKeywords(const Json& raw);
Result<std::vector<DemandCategoryConfigRow>> decodeDemandCategoryRows(const Json& answer);
// The built-in table with the tenant's rows applied, sorted by SortOrder.
std::vector<MergedDemandCategory> mergeDemandCategories(const std::vector<DemandCategoryConfigRow>& rows);

Task<Result<std::vector<MergedDemandCategory>>> GetMergedDemandCategoriesForTenant(
    const supabase::UserSupabaseClient& client, std::string tenantID);

}  // namespace tw::ai
