/*
 * Answers the presign and finalize requests for car and inspection photos. The public operations
 * only pick a kind and forward to presign or finalize, which both bind a store to the request,
 * look up the tenant of the car or inspection with the caller's token, and stop before any write
 * when that lookup finds nothing. Presign then builds the object key, inserts the row and signs
 * the upload URL; finalize writes the reported changes to the row. The token is used without
 * another check, so CheckUserJWT has to run earlier in the route's chain. The handler's two
 * members are const pointers it never reassigns, so a request's state lives in its own coroutine.
 */
#include "photos/photos_handler.hpp"

#include <random>

#include "core/text.hpp"
#include "core/time.hpp"
#include "http/body.hpp"
#include "http/guard.hpp"
#include "supabase/postgrest.hpp"

namespace tw::photos {
namespace {

// A random wait in [0, attempt * kSortOrderBackoff).
std::chrono::microseconds backoff(int attempt) {
  // One generator per thread, seeded once, so concurrent coroutines on different threads share no
  // generator state and need no lock.
  thread_local std::minstd_rand rng{std::random_device{}()};
  // Attempt 1 gives 4 ms, so a bound of 4000 and a wait of 0 to 3999 microseconds; attempt 8 gives
  // at most 31999. attempt must be at least 1: with 0 the range would be 0 to -1, which the
  // distribution does not allow.
  auto bound = std::chrono::duration_cast<std::chrono::microseconds>(kSortOrderBackoff * attempt).count();
  return std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, bound - 1)(rng));
}

// One answer for both a row the caller cannot see and a row without a tenant, so the reply does
// not tell which of the two it was.
constexpr ErrorIdentity ErrNotYours{"forbidden", 403};
constexpr ErrorIdentity ErrNegativeSize{"width and height must be non-negative", 400};

}  // namespace

// The id is only tested for being empty; its form is not checked here. Whether the car exists and
// is visible to the caller is decided later by owner.
Result<PhotoTarget> CarTarget(const http::Context& ctx) {
  std::string id(ctx.Param("id"));
  if (id.empty()) return Fail(Error("car id required").Mark(http::ErrBadRequest));
  return PhotoTarget{std::move(id)};
}

Result<PhotoTarget> InspectionTarget(const http::Context& ctx) {
  std::string id(ctx.Param("id"));
  if (id.empty()) return Fail(Error("inspection id required").Mark(http::ErrBadRequest));
  return PhotoTarget{std::move(id)};
}

// Tests only that a token is present. What the token may read or write is left to the database
// calls made with it.
Task<Status> CheckUserJWT(http::Context& ctx) {
  if (ctx.facts.user.jwt.empty()) co_return Fail(ErrNoUserJWT);
  co_return Status{};
}

Task<void> RequireUserJWT(http::Context& ctx) { return http::RunGuard(ctx, CheckUserJWT(ctx)); }

PhotosHandler::PhotosHandler(std::shared_ptr<const PresignPutIssuer> presign,
                             std::shared_ptr<const PhotoSupabase> store)
    : presign_(std::move(presign)), store_(std::move(store)) {}

// The id and body are moved into the task, but the user fact is passed by reference, so f has to
// stay alive until the returned task has finished. The same holds for the three operations below.
Task<Result<http::Reply>> PhotosHandler::PresignInventoryPhoto(PhotoTarget at, PresignPhotoRequest req, const http::Facts& f,
                                                          http::ClientGone gone) const {
  return presign(Kind::Inventory, std::move(at.id), std::move(req), f.user, std::move(gone));
}
Task<Result<http::Reply>> PhotosHandler::PresignInspectionPhoto(PhotoTarget at, PresignPhotoRequest req,
                                                           const http::Facts& f, http::ClientGone gone) const {
  return presign(Kind::Inspection, std::move(at.id), std::move(req), f.user, std::move(gone));
}
Task<Result<http::Reply>> PhotosHandler::FinalizeInventoryPhoto(PhotoTarget at, FinalizePhotoRequest req,
                                                           const http::Facts& f, http::ClientGone gone) const {
  return finalize(Kind::Inventory, std::move(at.id), std::move(req), f.user, std::move(gone));
}
Task<Result<http::Reply>> PhotosHandler::FinalizeInspectionPhoto(PhotoTarget at, FinalizePhotoRequest req,
                                                            const http::Facts& f, http::ClientGone gone) const {
  return finalize(Kind::Inspection, std::move(at.id), std::move(req), f.user, std::move(gone));
}

// Falls back to the shared store in two cases: there is no request handle to take an id from, or
// ForRequest returned null because the store has no per-request form. The result is therefore null
// only if store_ is.
std::shared_ptr<const PhotoSupabase> PhotosHandler::storeFor(const http::ClientGone& gone) const {
  std::shared_ptr<const PhotoSupabase> scoped = gone ? store_->ForRequest(gone->RequestId()) : nullptr;
  return scoped ? scoped : store_;
}

// Takes the store by reference, so the caller keeps its shared pointer alive across the await. An
// error means the lookup itself failed; a row that is not visible comes back as a success with
// found false.
Task<Result<TenantLookup>> PhotosHandler::owner(const PhotoSupabase& store, std::string token, std::string id,
                                                Kind kind) {
  if (kind == Kind::Inventory) {
    auto task = store.getInventoryCar(std::move(token), std::move(id));
    auto res = co_await std::move(task);
    co_return res;
  }
  auto task = store.getInspection(std::move(token), std::move(id));
  auto res = co_await std::move(task);
  co_return res;
}

// Reads the highest position, inserts at the next one and repeats when another insert took it. A
// car without photos reads as -1, so its first photo gets 0; a highest of 4 gives 5. The unique
// key in the database decides the winner, since nothing is locked between the read and the insert.
Task<Result<std::string>> PhotosHandler::insertInventory(const PhotoSupabase& store, std::string token,
                                                        InventoryPhotoInsert row) {
  // Attempt 0 runs without a wait and kSortOrderRetries more may follow, so at most nine inserts
  // are tried. The last unique violation is then returned to the caller as it is.
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      auto exec = co_await asio::this_coro::executor;
      asio::steady_timer timer(exec, backoff(attempt));
      boost::system::error_code ec;
      // The wait's error code is redirected into ec and not looked at, so a timer that ends early
      // just leads to the next try instead of an exception.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // The maximum has to be read again on every round; reusing the earlier value would collide
    // with the same row again. The token is copied for each call because later rounds still need
    // it.
    auto maxTask = store.maxInventorySortOrder(token, row.tenantID, row.carID);
    Result<std::int64_t> highest = co_await std::move(maxTask);
    if (!highest) co_return Fail(highest.error());
    row.sortOrder = *highest + 1;
    auto insertTask = store.insertInventoryPhoto(token, inventoryPhotoRow(row));
    Result<std::string> id = co_await std::move(insertTask);
    // 23505: another presign of this car took the position first.
    if (id || attempt == kSortOrderRetries || !is(id.error(), supabase::ErrUniqueViolation)) co_return id;
  }
}

Task<Result<http::Reply>> PhotosHandler::presign(Kind kind, std::string id, PresignPhotoRequest req,
                                                 const http::UserFact& caller, http::ClientGone gone) const {
  const bool inventory = kind == Kind::Inventory;
  const std::string& token = caller.jwt;  // present: checked by RequireUserJWT
  // Held in a local for the whole coroutine: a store made for this request may have no other
  // owner, and the calls below use it by reference.
  const std::shared_ptr<const PhotoSupabase> store = storeFor(gone);
  auto ownerTask = owner(*store, token, id, kind);
  Result<TenantLookup> own = co_await std::move(ownerTask);
  if (!own) co_return Fail(own.error());
  if (!own->found) co_return Fail(ErrNotYours);

  // The object name comes from a fresh UUID and takes only the extension from the client's file
  // name, so two uploads of the same file get different keys.
  Result<std::string> uuid = NewUUIDv4();
  if (!uuid) co_return Fail(uuid.error());
  const std::string ext = extensionFromFilename(req.Filename);
  const std::string fileName = *uuid + ext;
  // The tenant in the key is the one read from the database, not one sent by the client. The same
  // key goes into the row, the public URL, the signed URL and the answer, so they all point to one
  // object.
  const std::string key = inventory ? inventoryObjectKey(own->tenantID, id, *uuid, ext)
                                    : inspectionObjectKey(own->tenantID, id, fileName);
  const std::string publicURL = presign_->PublicURL(key);

  Result<std::string> photoID;
  if (inventory) {
    // The final 0 is a placeholder for sortOrder; insertInventory overwrites it before each
    // insert.
    InventoryPhotoInsert row{own->tenantID, id, publicURL, req.Label, caller.id, key, 0};
    auto task = insertInventory(*store, token, std::move(row));
    photoID = co_await std::move(task);
  } else {
    // Inspection photos carry no sort position, so a single insert is enough and there is no retry
    // loop.
    InspectionPhotoInsert row{own->tenantID, id, fileName, req.ContentType, caller.id, key};
    auto task = store->insertInspectionPhoto(token, inspectionPhotoRow(row));
    photoID = co_await std::move(task);
  }
  if (!photoID) co_return Fail(photoID.error());

  // The row stays "pending" when this fails.
  Result<std::string> uploadURL = presign_->PresignPut(std::move(gone), key, req.ContentType, kPhotoUploadTTL);
  if (!uploadURL) co_return Fail(uploadURL.error());
  // The id and upload URL are moved since nothing needs them afterwards. expires_at is computed
  // from the clock at this point plus the 600 seconds of the TTL, in UTC without fractions.
  OJson answer{{"upload_url", std::move(*uploadURL)},
               {"get_url", publicURL},
               {"photo_id", std::move(*photoID)},
               {"object_key", key},
               {"expires_at", FormatRFC3339(AddSeconds(UtcNow(), kPhotoUploadTTL.count()), Fraction::None)}};
  co_return http::JsonReply(200, answer);
}

// Repeats the ownership lookup instead of relying on the earlier presign, because the two requests
// are independent and the ids come from the client each time.
Task<Result<http::Reply>> PhotosHandler::finalize(Kind kind, std::string id, FinalizePhotoRequest req,
                                                  const http::UserFact& caller, http::ClientGone gone) const {
  const bool inventory = kind == Kind::Inventory;
  const std::string& token = caller.jwt;  // present: checked by RequireUserJWT
  // Refused before any database call. Zero passes, so a size of 0 by 0 is accepted here.
  if (req.Width < 0 || req.Height < 0) co_return Fail(ErrNegativeSize);

  const std::shared_ptr<const PhotoSupabase> store = storeFor(gone);
  auto ownerTask = owner(*store, token, id, kind);
  Result<TenantLookup> own = co_await std::move(ownerTask);
  if (!own) co_return Fail(own.error());
  if (!own->found) co_return Fail(ErrNotYours);

  Status st;
  if (inventory) {
    // The photo id is passed together with the car id, so the store can tie the change to this car
    // and not just to the photo id from the body.
    auto task = store->finalizeInventoryPhoto(token, req.PhotoID, id, inventoryFinalizeChanges(req));
    st = co_await std::move(task);
  } else {
    auto task = store->finalizeInspectionPhoto(token, req.PhotoID, id, inspectionFinalizeChanges(req));
    st = co_await std::move(task);
  }
  if (!st) co_return Fail(st.error());
  // A photo id that matches no row changes nothing and is still a success.
  co_return http::JsonReply(200, OJson{{"ok", true}});
}

// Region and SSL setting are not required. A value made only of blanks counts as missing.
bool PhotosConfigured(const Config& cfg) {
  return !text::IsAsciiBlank(cfg.MinioEndpoint) && !text::IsAsciiBlank(cfg.MinioAccessKey) &&
         !text::IsAsciiBlank(cfg.MinioSecretKey) && !text::IsAsciiBlank(cfg.MinioBucket);
}

// The presign service is built first, so a bad object-store setting returns its error before any
// store or handler exists. The settings are copied into pc, while the store shares cfg itself.
Result<std::shared_ptr<PhotosHandler>> NewPhotosHandler(std::shared_ptr<const Config> cfg,
                                                        std::shared_ptr<net::HttpClient> http) {
  PresignConfig pc{cfg->MinioEndpoint, cfg->MinioAccessKey, cfg->MinioSecretKey, cfg->MinioBucket,
                   cfg->MinioRegion,   cfg->MinioUseSSL,     ""};
  auto presign = NewMinioPresignService(std::move(pc));
  if (!presign) return Fail(presign.error());
  auto store = std::make_shared<RestPhotoSupabase>(cfg, std::move(http));
  return std::make_shared<PhotosHandler>(std::move(*presign), std::move(store));
}

}  // namespace tw::photos
