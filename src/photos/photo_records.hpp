// The photo request records, object keys and the rows written at presign and
// finalize.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "http/bind.hpp"
#include "http/shape.hpp"

namespace tw::photos {

struct PresignPhotoRequest {
  std::string Filename;     // filename, required
  std::string ContentType;  // content_type, required
  std::string Label;        // label, inventory photos only
};

struct FinalizePhotoRequest {
  std::string PhotoID;  // photo_id, required
  std::int64_t Size = 0;
  std::string Etag;
  std::string Label;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
};

// The answers, as the API document describes them.
const http::Shape& PresignPhotoResponseShape();
const http::Shape& FinalizePhotoResponseShape();

// From the last "." of the name to its end, lower-cased, when no "/" follows it;
// else ".bin".
std::string extensionFromFilename(std::string_view filename);

// A random version-4 UUID, 36 lower-case characters.
Result<std::string> NewUUIDv4();

// <tenant>/inventory/cars/<car>/<uuid><ext>
std::string inventoryObjectKey(std::string_view tenantID, std::string_view carID, std::string_view uuid,
                               std::string_view ext);
// <tenant>/inspections/<inspection>/<fileName>
std::string inspectionObjectKey(std::string_view tenantID, std::string_view inspectionID, std::string_view fileName);

// 2006-01-02T15:04:05Z


struct InventoryPhotoInsert {
  std::string tenantID, carID, url, label, createdBy, objectKey;
  std::int64_t sortOrder = 0;
};
struct InspectionPhotoInsert {
  std::string tenantID, inspectionID, fileName, mimeType, createdBy, objectKey;
};

// The "pending" rows of a presign.
Json inventoryPhotoRow(const InventoryPhotoInsert& in);
Json inspectionPhotoRow(const InspectionPhotoInsert& in);

// The changes of a finalize: status "ready", the size, the entity tag without its
// quotes (null when blank), the label (inventory only; null when blank), and
// width and height only when above 0.
Json inventoryFinalizeChanges(const FinalizePhotoRequest& req);
Json inspectionFinalizeChanges(const FinalizePhotoRequest& req);

}  // namespace tw::photos
