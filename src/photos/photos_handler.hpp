// The four photo routes below /v1 (behind user verification), each an operation:
//   POST /inventory/cars/:id/photos/presign    PresignInventoryPhoto
//   POST /inventory/cars/:id/photos/finalize   FinalizeInventoryPhoto
//   POST /inspection/:id/photos/presign        PresignInspectionPhoto
//   POST /inspection/:id/photos/finalize       FinalizeInspectionPhoto
// Presign records a "pending" row and hands out an upload URL; finalize marks the
// row "ready" with what the client reports about the upload.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "core/asio.hpp"
#include "core/config.hpp"
#include "http/body.hpp"
#include "http/context.hpp"
#include "photos/minio_presign.hpp"
#include "photos/photo_records.hpp"
#include "photos/photo_store.hpp"

namespace tw::photos {

// Presigned upload URLs are valid this long.
inline constexpr std::chrono::seconds kPhotoUploadTTL{600};
// Concurrent presigns of one car may pick the same next sort_order; the loser
// of the unique key waits a random moment (so that the losers do not collide
// again in step), re-reads the highest one and tries again, this many times.
inline constexpr int kSortOrderRetries = 8;
// Upper bound of that wait before retry n: n times this.
inline constexpr std::chrono::milliseconds kSortOrderBackoff{4};

// Guard: the photo routes act with the caller's own token; without one they are
// refused with 401 "missing user JWT". RequireUserJWT is its chain stage.
inline constexpr ErrorIdentity ErrNoUserJWT{"missing user JWT", 401};
Task<Status> CheckUserJWT(http::Context& ctx);
Task<void> RequireUserJWT(http::Context& ctx);

// The car or inspection a photo route names.
struct PhotoTarget {
  std::string id;
};
// The route's ":id", refused (400) when empty.
Result<PhotoTarget> CarTarget(const http::Context& ctx);
Result<PhotoTarget> InspectionTarget(const http::Context& ctx);

// The request records as the routes decode them (record, members, body limit).
inline const http::JsonInput<PresignPhotoRequest>& Declared(http::Input<PresignPhotoRequest>) {
  using R = PresignPhotoRequest;
  static const http::JsonInput<R> in{"PresignPhotoRequest", &Config::MaxJSONBodyBytes,
                                     {http::Field<&R::Filename>("Filename", "filename", http::Need::Required),
                                      http::Field<&R::ContentType>("ContentType", "content_type", http::Need::Required),
                                      http::Field<&R::Label>("Label", "label")}};
  return in;
}

inline const http::JsonInput<FinalizePhotoRequest>& Declared(http::Input<FinalizePhotoRequest>) {
  using R = FinalizePhotoRequest;
  static const http::JsonInput<R> in{"FinalizePhotoRequest", &Config::MaxJSONBodyBytes,
                                     {http::Field<&R::PhotoID>("PhotoID", "photo_id", http::Need::Required),
                                      http::Field<&R::Size>("Size", "size"), http::Field<&R::Etag>("Etag", "etag"),
                                      http::Field<&R::Label>("Label", "label"), http::Field<&R::Width>("Width", "width"),
                                      http::Field<&R::Height>("Height", "height")}};
  return in;
}

class PhotosHandler {
 public:
  PhotosHandler(std::shared_ptr<const PresignPutIssuer> presign, std::shared_ptr<const PhotoSupabase> store);

  // The operations: the route's target and the decoded body in.
  using Outcome = Task<Result<http::Reply>>;
  Outcome PresignInventoryPhoto(PhotoTarget at, PresignPhotoRequest req, const http::Facts& f,
                                http::ClientGone gone) const;
  Outcome PresignInspectionPhoto(PhotoTarget at, PresignPhotoRequest req, const http::Facts& f,
                                 http::ClientGone gone) const;
  Outcome FinalizeInventoryPhoto(PhotoTarget at, FinalizePhotoRequest req, const http::Facts& f,
                                 http::ClientGone gone) const;
  Outcome FinalizeInspectionPhoto(PhotoTarget at, FinalizePhotoRequest req, const http::Facts& f,
                                  http::ClientGone gone) const;

 private:
  enum class Kind { Inventory, Inspection };
  Outcome presign(Kind kind, std::string id, PresignPhotoRequest req, const http::UserFact& caller,
                  http::ClientGone gone) const;
  Outcome finalize(Kind kind, std::string id, FinalizePhotoRequest req, const http::UserFact& caller,
                   http::ClientGone gone) const;
  // The store for the request of gone: its calls send the request's id.
  std::shared_ptr<const PhotoSupabase> storeFor(const http::ClientGone& gone) const;
  static Task<Result<TenantLookup>> owner(const PhotoSupabase& store, std::string token, std::string id, Kind kind);
  static Task<Result<std::string>> insertInventory(const PhotoSupabase& store, std::string token,
                                                   InventoryPhotoInsert row);

  std::shared_ptr<const PresignPutIssuer> presign_;
  std::shared_ptr<const PhotoSupabase> store_;
};

// MinioEndpoint, MinioAccessKey, MinioSecretKey and MinioBucket all non-blank.
bool PhotosConfigured(const Config& cfg);
// The presign service from the object-store settings, the REST store and the
// handler; the presign service's construction error otherwise.
Result<std::shared_ptr<PhotosHandler>> NewPhotosHandler(std::shared_ptr<const Config> cfg,
                                                        std::shared_ptr<net::HttpClient> http);

}  // namespace tw::photos
