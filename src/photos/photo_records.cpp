#include "photos/photo_records.hpp"

#include <openssl/rand.h>

#include <array>
#include <ctime>

namespace tw::photos {
namespace {

using http::FieldType;

// Decodes one UTF-8 sequence at s[i]; invalid bytes read as one non-space unit.
char32_t decodeAt(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (c < 0x80) {
    ++i;
    return c;
  }
  if ((c & 0xE0) == 0xC0 && cont(1)) {
    char32_t r = (static_cast<char32_t>(c & 0x1F) << 6) | at(1);
    i += 2;
    return r;
  }
  if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t r = (static_cast<char32_t>(c & 0x0F) << 12) | (at(1) << 6) | at(2);
    i += 3;
    return r;
  }
  ++i;
  return 0xFFFD;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

Json labelValue(const std::string& label) { return isBlank(label) ? Json(nullptr) : Json(label); }

Json etagValue(std::string_view etag) {
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  return isBlank(etag) ? Json(nullptr) : Json(std::string(etag));
}

void addDimensions(Json& changes, const FinalizePhotoRequest& req) {
  if (req.Width > 0) changes["width_px"] = req.Width;
  if (req.Height > 0) changes["height_px"] = req.Height;
}

}  // namespace

const http::RecordSpec& PresignPhotoRequestSpec() {
  static const http::RecordSpec spec{"PresignPhotoRequest",
                                     {{"Filename", "filename", FieldType::String, true},
                                      {"ContentType", "content_type", FieldType::String, true},
                                      {"Label", "label", FieldType::String, false}}};
  return spec;
}

const http::RecordSpec& FinalizePhotoRequestSpec() {
  static const http::RecordSpec spec{"FinalizePhotoRequest",
                                     {{"PhotoID", "photo_id", FieldType::String, true},
                                      {"Size", "size", FieldType::Int64, false},
                                      {"Etag", "etag", FieldType::String, false},
                                      {"Label", "label", FieldType::String, false},
                                      {"Width", "width", FieldType::Int64, false},
                                      {"Height", "height", FieldType::Int64, false}}};
  return spec;
}

PresignPhotoRequest presignRequestFrom(const Json& b) {
  return PresignPhotoRequest{b.at("filename").get<std::string>(), b.at("content_type").get<std::string>(),
                             b.at("label").get<std::string>()};
}

FinalizePhotoRequest finalizeRequestFrom(const Json& b) {
  return FinalizePhotoRequest{b.at("photo_id").get<std::string>(), b.at("size").get<std::int64_t>(),
                              b.at("etag").get<std::string>(),     b.at("label").get<std::string>(),
                              b.at("width").get<std::int64_t>(),   b.at("height").get<std::int64_t>()};
}

std::string extensionFromFilename(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return ".bin";
  std::string ext(name.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

Result<std::string> NewUUIDv4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return Fail("uuid: random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

std::string inventoryObjectKey(std::string_view tenantID, std::string_view carID, std::string_view uuid,
                               std::string_view ext) {
  std::string k;
  k.reserve(tenantID.size() + carID.size() + uuid.size() + ext.size() + 18);
  k.append(tenantID).append("/inventory/cars/").append(carID).append("/").append(uuid).append(ext);
  return k;
}

std::string inspectionObjectKey(std::string_view tenantID, std::string_view inspectionID, std::string_view fileName) {
  std::string k;
  k.reserve(tenantID.size() + inspectionID.size() + fileName.size() + 15);
  k.append(tenantID).append("/inspections/").append(inspectionID).append("/").append(fileName);
  return k;
}

bool isBlank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!isUnicodeSpace(decodeAt(s, i))) return false;
  return true;
}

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

Json inventoryFinalizeChanges(const FinalizePhotoRequest& req) {
  Json c{{"status", "ready"},
         {"file_size_bytes", req.Size},
         {"storage_etag", etagValue(req.Etag)},
         {"label", labelValue(req.Label)}};
  addDimensions(c, req);
  return c;
}

Json inspectionFinalizeChanges(const FinalizePhotoRequest& req) {
  // Integer division truncates toward zero.
  Json c{{"status", "ready"}, {"size_kb", req.Size / 1024}, {"storage_etag", etagValue(req.Etag)}};
  addDimensions(c, req);
  return c;
}

}  // namespace tw::photos
