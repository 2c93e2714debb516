/*
 * Checks the pure parts of photo upload: naming the stored object, building the row inserted while
 * an upload is pending, building the changes that mark it ready, and the messages for incomplete
 * requests. No store or network is involved; the functions take plain values and return strings or
 * JSON. Inventory and inspection photos follow the same two steps but use different columns, so
 * they are checked side by side.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "photos/photo_records.hpp"
#include "photos/photos_handler.hpp"
#include "core/text.hpp"

namespace tw::photos {
namespace {

// The extension runs from the last dot of the last path part and is lower-cased, dot included. The
// dot in dir.v2/photo belongs to a directory, so that name gets .bin like any name without an
// extension. A trailing dot gives just ".", and blanks after the dot are kept.
TEST(PhotoRecords, ExtensionFromFilename) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IMG_0001.JPG", ".jpg"},
      {"photo.jpeg", ".jpeg"},
      {"archive.tar.GZ", ".gz"},
      {"front.", "."},
      {".hidden", ".hidden"},
      {"noextension", ".bin"},
      {"", ".bin"},
      {"dir.v2/photo", ".bin"},
      {"dir.v2/photo.PnG", ".png"},
      {"a.B C", ".b c"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(extensionFromFilename(name), want) << name;
}

TEST(PhotoRecords, ObjectKeysAndIds) {
  // The inventory key is put together from a photo id and an extension, dot included; the
  // inspection key takes a finished file name.
  EXPECT_EQ(inventoryObjectKey("t1", "car1", "u1", ".jpg"), "t1/inventory/cars/car1/u1.jpg");
  EXPECT_EQ(inspectionObjectKey("t1", "insp1", "u1.bin"), "t1/inspections/insp1/u1.bin");

  // The 4 fixes the version and [89ab] the variant; the other digits are free lower-case hex.
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = NewUUIDv4();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, v4)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// The zero-width space U+200B is not white space by the Unicode definition, and the stray byte
// \xff is not valid UTF-8; both count as content.
TEST(PhotoRecords, BlankIsUnicodeWhiteSpace) {
  for (std::string s : {"", " ", "\t\n\r\v\f", "\u00a0", "\u3000 \u2003", "\u0085"}) EXPECT_TRUE(text::IsUnicodeBlank(s)) << s;
  for (std::string s : {"a", " a ", "\u200b", "\xff"}) EXPECT_FALSE(text::IsUnicodeBlank(s)) << s;
}

// A new row is "pending", and its size, etag and dimensions are null until the upload is
// finalized. A blank label is stored as null. Inspection rows carry a file name and MIME type
// instead of a URL, label and sort order, and keep the type's parameters as sent.
TEST(PhotoRecords, PresignRows) {
  InventoryPhotoInsert inv{"t1", "c1", "http://h/b/k", "  ", "u1", "k", 5};
  Json row = inventoryPhotoRow(inv);
  EXPECT_EQ(row, Json::parse(R"({"tenant_id":"t1","inventory_car_id":"c1","url":"http://h/b/k","label":null,
      "sort_order":5,"is_main":false,"is_public":true,"created_by":"u1","status":"pending","object_key":"k",
      "file_size_bytes":null,"storage_etag":null,"width_px":null,"height_px":null})"));
  inv.label = " Front ";
  EXPECT_EQ(inventoryPhotoRow(inv)["label"], " Front ");  // stored untrimmed

  Json ins = inspectionPhotoRow({"t1", "i1", "u.png", "image/png; q=1", "u1", "t1/inspections/i1/u.png"});
  EXPECT_EQ(ins, Json::parse(R"({"tenant_id":"t1","inspection_id":"i1","filename":"u.png",
      "mime_type":"image/png; q=1","created_by":"u1","status":"pending","object_key":"t1/inspections/i1/u.png",
      "size_kb":null,"storage_etag":null,"width_px":null,"height_px":null})"));
}

// Size in KB is a whole-number division by 1024 that cuts toward zero: 2047 gives 1, 1023 gives 0
// and -2047 gives -1. Quotes are stripped only from the two ends of the etag, so in "a"b" followed
// by a blank the last quote stays, as the blank stands behind it. Inspection changes never mention
// a label.
TEST(PhotoRecords, FinalizeChangeRules) {
  struct Case {
    // The braces fill this in the order photo id, size, etag, label, width, height.
    FinalizePhotoRequest req;
    const char* inventory;
    const char* inspection;
  };
  const std::vector<Case> cases = {
      {{"p", 2047, "\"abc\"", "Front", 640, 480},
       R"({"status":"ready","file_size_bytes":2047,"storage_etag":"abc","label":"Front","width_px":640,"height_px":480})",
       R"({"status":"ready","size_kb":1,"storage_etag":"abc","width_px":640,"height_px":480})"},
      // Quotes only, or nothing: null; no label clears one; 0 leaves the dimensions alone.
      {{"p", 1023, "\"\"\"", "", 0, 0}, R"({"status":"ready","file_size_bytes":1023,"storage_etag":null,"label":null})",
       R"({"status":"ready","size_kb":0,"storage_etag":null})"},
      {{"p", 0, "", "  ", 0, 7}, R"({"status":"ready","file_size_bytes":0,"storage_etag":null,"label":null,"height_px":7})",
       R"({"status":"ready","size_kb":0,"storage_etag":null,"height_px":7})"},
      // Inner quotes and blanks stay; a blank between quotes is null.
      {{"p", 4096, "\"a\"b\" ", "x", 1, 0},
       R"({"status":"ready","file_size_bytes":4096,"storage_etag":"a\"b\" ","label":"x","width_px":1})",
       R"({"status":"ready","size_kb":4,"storage_etag":"a\"b\" ","width_px":1})"},
      {{"p", -2047, "\" \"", "x", 0, 0}, R"({"status":"ready","file_size_bytes":-2047,"storage_etag":null,"label":"x"})",
       R"({"status":"ready","size_kb":-1,"storage_etag":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inventoryFinalizeChanges(c.req), Json::parse(c.inventory)) << c.inventory;
    EXPECT_EQ(inspectionFinalizeChanges(c.req), Json::parse(c.inspection)) << c.inspection;
  }
}

TEST(PhotoRecords, BindingTexts) {
  // An empty file name counts as missing, just like the absent content type, and both are reported
  // together, one per line.
  auto missing = http::DecodeInput<PresignPhotoRequest>(R"({"filename":"","label":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "Key: 'PresignPhotoRequest.Filename' Error:Field validation for 'Filename' failed on the 'required' tag\n"
            "Key: 'PresignPhotoRequest.ContentType' Error:Field validation for 'ContentType' failed on the 'required' "
            "tag");
  // Only the photo id is demanded here; the etag is missing too but draws no complaint.
  auto fin = http::DecodeInput<FinalizePhotoRequest>(R"({"size":3})");
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().text(),
            "Key: 'FinalizePhotoRequest.PhotoID' Error:Field validation for 'PhotoID' failed on the 'required' tag");

  // Absent members keep zero or an empty string, which the finalize rules above read as "not
  // given". A negative width passes decoding unchanged.
  auto ok = http::DecodeInput<FinalizePhotoRequest>(R"({"photo_id":"p","size":10,"width":-1})");
  ASSERT_TRUE(ok);
  const FinalizePhotoRequest& r = *ok;
  EXPECT_EQ(r.PhotoID, "p");
  EXPECT_EQ(r.Size, 10);
  EXPECT_EQ(r.Width, -1);
  EXPECT_EQ(r.Height, 0);
  EXPECT_EQ(r.Etag, "");
}

}  // namespace
}  // namespace tw::photos
