// The server's privileged access to the hosted database: every request carries the
// service-role key, so row-level rules do not limit it. Shared by all requests.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "net/cancel.hpp"
#include "supabase/models.hpp"
#include "supabase/postgrest.hpp"

namespace tw::supabase {

inline constexpr ErrorIdentity ErrImportFlowNotFound{"import flow not found"};
inline constexpr ErrorIdentity ErrRunlistNotCreated{"failed to create runlist"};
inline constexpr ErrorIdentity ErrCarNotCreated{"failed to create car"};
inline constexpr ErrorIdentity ErrEmptyResult{"empty result from Supabase"};

// Encoded bytes of one in-list filter value; longer id lists are split.
inline constexpr std::size_t kMaxInListBytes = 4096;

// On a failed DeleteCars: the ids whose delete failed (they may still be there).
struct CarsLeft : ErrorDetail {
  std::vector<std::string> ids;
};

// The body of the two profile resets.
const Json& userProfileResetFields();

// The first row of a list answer, or ErrEmptyResult.
Result<Json> firstRowOrErr(const Json& rows);

class SupabaseRepository {
 public:
  explicit SupabaseRepository(std::shared_ptr<const PostgrestClient> client) : Client(std::move(client)) {}

  // The database client; onboarding issues its own queries through it.
  std::shared_ptr<const PostgrestClient> Client;

  // Arguments are taken by value: the tasks own them. ctx, when given, ends the
  // call early once emitted.
  Task<Result<models::ImportFlow>> GetImportFlow(std::string flowID,
                                                 std::shared_ptr<net::CancelSignal> ctx = nullptr) const;
  Task<Result<models::Runlist>> CreateRunlist(models::Runlist r, std::shared_ptr<net::CancelSignal> ctx = nullptr) const;
  Task<Result<models::Car>> CreateCar(models::Car c) const;
  // One insert with the whole list; the returned rows, possibly none.
  Task<Result<std::vector<models::Car>>> CreateCars(std::vector<models::Car> cars,
                                                    std::shared_ptr<net::CancelSignal> ctx = nullptr) const;
  Task<Status> CreateRunlistCar(models::RunlistCar link) const;
  Task<Status> CreateRunlistCars(std::vector<models::RunlistCar> links,
                                 std::shared_ptr<net::CancelSignal> ctx = nullptr) const;
  // In slices of at most kMaxInListBytes of filter; every slice is tried, the
  // first failure returned, carrying the ids of the slices that failed (CarsLeft).
  // limit: each slice's time limit (zero: none).
  // ctx here only carries the request's id: the delete is bounded by limit.
  Task<Status> DeleteCars(std::vector<std::string> carIDs, std::chrono::milliseconds limit = {},
                          std::shared_ptr<net::CancelSignal> ctx = nullptr) const;
  Task<Status> DeleteEq(std::string table, std::string column, std::string value) const;
  Task<Result<std::vector<std::string>>> GetDealershipIDsByTenant(std::string tenantID) const;
  Task<Result<std::vector<std::string>>> GetUserIDsByTenant(std::string tenantID) const;
  Task<Status> ResetOtherUsersInTenant(std::string tenantID, std::string spareUserID) const;
  Task<Status> ResetCallerProfile(std::string userID) const;
  Task<Status> DeleteTenant(std::string tenantID) const;
  Task<Result<Json>> InsertGlobalAISkill(std::shared_ptr<net::CancelSignal> ctx, Json row) const;
  Task<Result<Json>> UpdateGlobalAISkill(std::shared_ptr<net::CancelSignal> ctx, std::string skillID,
                                         Json patch) const;
  Task<Result<Json>> InsertAINotification(std::shared_ptr<net::CancelSignal> ctx, Json row) const;
};

}  // namespace tw::supabase
