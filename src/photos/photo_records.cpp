/*
 * Builds the object keys and the JSON for photo rows in the two steps of an upload. At presign a
 * row starts as "pending", with null in the columns that are not known yet; at finalize a set of
 * changes marks it "ready" and fills them from the client's request. Inventory and inspection
 * photos have different columns, so each kind has its own key, row and change functions, which
 * share the small helpers for tags and dimensions. Nothing here talks to the database or the
 * store.
 */
#include "photos/photo_records.hpp"
#include "core/text.hpp"
#include "core/ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <ctime>

namespace tw::photos {
namespace {


// Only a wholly blank label becomes null; other labels are stored as given, including any
// surrounding spaces.
Json labelValue(const std::string& label) { return text::IsUnicodeBlank(label) ? Json(nullptr) : Json(label); }

// Strips every quote at both ends, since entity tags arrive quoted in HTTP: "\"abc\"" is stored as
// abc. Only the view shrinks, so the request is not altered.
Json etagValue(std::string_view etag) {
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  return text::IsUnicodeBlank(etag) ? Json(nullptr) : Json(std::string(etag));
}

// A size of 0 or less is left out and not sent as null, so the update leaves the column as it was,
// null since presign.
void addDimensions(Json& changes, const FinalizePhotoRequest& req) {
  if (req.Width > 0) changes["width_px"] = req.Width;
  if (req.Height > 0) changes["height_px"] = req.Height;
}

}  // namespace

const http::Shape& PresignPhotoResponseShape() {
  using T = http::ShapeType;
  static const http::Shape shape{
      "PresignPhotoResponse",
      "An upload slot: PUT the file to upload_url, then call the matching finalize route with photo_id.",
      {{"upload_url", T::String, "presigned PUT address, valid 600 seconds"},
       {"get_url", T::String, "the object's public address"},
       {"photo_id", T::String, "the new photo row's id (status \"pending\")"},
       {"object_key", T::String},
       {"expires_at", T::String, "UTC, RFC 3339, e.g. 2026-03-04T05:16:07Z"}}};
  return shape;
}

const http::Shape& FinalizePhotoResponseShape() {
  static const http::Shape shape{"FinalizePhotoResponse", "The photo row is marked \"ready\".",
                                 {{"ok", http::ShapeType::Bool, "always true"}}};
  return shape;
}

// "IMG.final.JPG" gives ".jpg". In "a.b/photo" the dot belongs to a folder, so the answer is
// ".bin". The dot is part of the result.
std::string extensionFromFilename(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return ".bin";
  return text::ToLowerAscii(name.substr(dot));
}

Result<std::string> NewUUIDv4() {
  // A failed random source becomes an error, so no key can be built from an empty id.
  auto id = ids::RandomUUIDv4();
  if (!id) return Fail("uuid: random source failed");
  return std::move(*id);
}

// Nothing is put between uuid and ext, so ext must bring its own dot, as extensionFromFilename's
// result does.
std::string inventoryObjectKey(std::string_view tenantID, std::string_view carID, std::string_view uuid,
                               std::string_view ext) {
  std::string k;
  // The fixed text takes 17 characters, so 18 leaves one spare. It only avoids regrowth; a wrong
  // number would not change the key.
  k.reserve(tenantID.size() + carID.size() + uuid.size() + ext.size() + 18);
  k.append(tenantID).append("/inventory/cars/").append(carID).append("/").append(uuid).append(ext);
  return k;
}

// The key is only as unique as fileName: the same name under the same inspection gives the same
// key.
std::string inspectionObjectKey(std::string_view tenantID, std::string_view inspectionID, std::string_view fileName) {
  std::string k;
  k.reserve(tenantID.size() + inspectionID.size() + fileName.size() + 15);
  k.append(tenantID).append("/inspections/").append(inspectionID).append("/").append(fileName);
  return k;
}

// The row has no id; the insert reads it from the database's answer, and finalize needs it to find
// the row again.
Json inventoryPhotoRow(const InventoryPhotoInsert& in) {
  return Json{{"tenant_id", in.tenantID},
              {"inventory_car_id", in.carID},
              {"url", in.url},
              {"label", labelValue(in.label)},
              {"sort_order", in.sortOrder},
              {"is_main", false},
              {"is_public", true},
              {"created_by", in.createdBy},
              {"status", "pending"},
              {"object_key", in.objectKey},
              {"file_size_bytes", nullptr},
              {"storage_etag", nullptr},
              {"width_px", nullptr},
              {"height_px", nullptr}};
}

Json inspectionPhotoRow(const InspectionPhotoInsert& in) {
  return Json{{"tenant_id", in.tenantID},
              {"inspection_id", in.inspectionID},
              {"filename", in.fileName},
              {"mime_type", in.mimeType},
              {"created_by", in.createdBy},
              {"status", "pending"},
              {"object_key", in.objectKey},
              {"size_kb", nullptr},
              {"storage_etag", nullptr},
              {"width_px", nullptr},
              {"height_px", nullptr}};
}

// The label is part of every finalize, so a blank one overwrites the label stored at presign with
// null. A client has to send it again to keep it.
Json inventoryFinalizeChanges(const FinalizePhotoRequest& req) {
  Json c{{"status", "ready"},
         {"file_size_bytes", req.Size},
         {"storage_etag", etagValue(req.Etag)},
         {"label", labelValue(req.Label)}};
  addDimensions(c, req);
  return c;
}

// This table counts whole kilobytes: 2047 bytes are stored as 1, and anything under 1024 as 0.
Json inspectionFinalizeChanges(const FinalizePhotoRequest& req) {
  // Integer division truncates toward zero.
  Json c{{"status", "ready"}, {"size_kb", req.Size / 1024}, {"storage_etag", etagValue(req.Etag)}};
  addDimensions(c, req);
  return c;
}

}  // namespace tw::photos
