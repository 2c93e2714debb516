// The photo rows, read and written as the caller (row-level security decides):
// one user-scoped PostgREST client per operation, built from the caller's token.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/asio.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "net/http_client.hpp"
#include "supabase/user_supabase.hpp"

namespace tw::photos {

// The tenant of a car or inspection; not found when no row is visible or the
// row has no tenant.
struct TenantLookup {
  std::string tenantID;
  bool found = false;
};

// What the photo handlers need of the database.
class PhotoSupabase {
 public:
  virtual ~PhotoSupabase() = default;
  virtual Task<Result<TenantLookup>> getInventoryCar(std::string token, std::string carID) const = 0;
  virtual Task<Result<TenantLookup>> getInspection(std::string token, std::string inspectionID) const = 0;
  // The car's highest sort_order (null reads as 0), or -1 without photos.
  virtual Task<Result<std::int64_t>> maxInventorySortOrder(std::string token, std::string tenantID,
                                                           std::string carID) const = 0;
  // Insert one row; the id of the new row.
  virtual Task<Result<std::string>> insertInventoryPhoto(std::string token, Json row) const = 0;
  virtual Task<Result<std::string>> insertInspectionPhoto(std::string token, Json row) const = 0;
  virtual Task<Status> finalizeInventoryPhoto(std::string token, std::string photoID, std::string carID,
                                              Json changes) const = 0;
  virtual Task<Status> finalizeInspectionPhoto(std::string token, std::string photoID, std::string inspectionID,
                                               Json changes) const = 0;
  // This store for one request: its calls send the request's id. Null: this one
  // serves as it is.
  virtual std::shared_ptr<const PhotoSupabase> ForRequest(const std::string& /*requestId*/) const { return nullptr; }
};

class RestPhotoSupabase final : public PhotoSupabase {
 public:
  // Reads SupabaseURL and SupabaseAnonKey.
  RestPhotoSupabase(std::shared_ptr<const Config> cfg, std::shared_ptr<net::HttpClient> http,
                    std::string requestId = {});

  Task<Result<TenantLookup>> getInventoryCar(std::string token, std::string carID) const override;
  Task<Result<TenantLookup>> getInspection(std::string token, std::string inspectionID) const override;
  Task<Result<std::int64_t>> maxInventorySortOrder(std::string token, std::string tenantID,
                                                   std::string carID) const override;
  Task<Result<std::string>> insertInventoryPhoto(std::string token, Json row) const override;
  Task<Result<std::string>> insertInspectionPhoto(std::string token, Json row) const override;
  Task<Status> finalizeInventoryPhoto(std::string token, std::string photoID, std::string carID,
                                      Json changes) const override;
  Task<Status> finalizeInspectionPhoto(std::string token, std::string photoID, std::string inspectionID,
                                       Json changes) const override;
  std::shared_ptr<const PhotoSupabase> ForRequest(const std::string& requestId) const override;

 private:
  // The caller's client, sending this store's request id.
  supabase::UserSupabaseClient clientFor(std::string token) const;
  Task<Result<TenantLookup>> tenantOf(std::string token, std::string table, std::string id) const;
  Task<Result<std::string>> insertOne(std::string token, std::string table, Json row) const;

  std::shared_ptr<const Config> cfg_;
  std::shared_ptr<net::HttpClient> http_;
  std::string requestId_;  // sent as X-Request-Id; empty: none
};

}  // namespace tw::photos
