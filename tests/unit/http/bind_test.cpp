#include "http/bind.hpp"

#include <gtest/gtest.h>

namespace tw::http {
namespace {

const RecordSpec kPresign{"PresignPhotoRequest",
                          {{"Filename", "filename", FieldType::String, true},
                           {"ContentType", "content_type", FieldType::String, true},
                           {"Label", "label", FieldType::String, false}}};

TEST(BindJSON, RequiredMembersAndTypes) {
  const std::string both =
      "Key: 'PresignPhotoRequest.Filename' Error:Field validation for 'Filename' failed on the 'required' tag\n"
      "Key: 'PresignPhotoRequest.ContentType' Error:Field validation for 'ContentType' failed on the 'required' tag";
  struct Case {
    std::string body;
    std::string wantError;  // "" = success
    std::string wantJson;
  } cases[] = {
      {R"({"filename":"a.jpg","content_type":"image/jpeg"})", "",
       R"({"content_type":"image/jpeg","filename":"a.jpg","label":""})"},
      {R"({"filename":"a.jpg","content_type":"image/jpeg","label":"front","extra":1})", "",
       R"({"content_type":"image/jpeg","filename":"a.jpg","label":"front"})"},
      {R"({})", both, ""},
      {R"(null)", both, ""},
      {R"({"filename":"","content_type":null})", both, ""},
      {R"({"filename":"a.jpg"})",
       "Key: 'PresignPhotoRequest.ContentType' Error:Field validation for 'ContentType' failed on the 'required' tag",
       ""},
      {R"({"filename":5,"content_type":"x"})",
       "json: cannot unmarshal number into Go struct field PresignPhotoRequest.filename of type string", ""},
      {R"([1])", "json: cannot unmarshal array into Go value of type PresignPhotoRequest", ""},
      {"", "EOF", ""},
      {"   ", "EOF", ""},
  };
  for (const auto& c : cases) {
    auto got = BindJSON(c.body, kPresign);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().text();
      EXPECT_EQ(WriteJson(*got), c.wantJson);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().text(), c.wantError) << c.body;
    }
  }
  auto bad = BindJSON("{\"filename\":", kPresign);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("parse error"), std::string::npos) << bad.error().text();
  EXPECT_EQ(bad.error().text().find("[json.exception"), std::string::npos);
}

// Nesting is bounded before any document is built; brackets inside strings do not count.
TEST(BindJSON, NestingDepth) {
  const std::string tooDeep = "json: nesting deeper than 10000 levels";
  const std::string notObject = "json: cannot unmarshal array into Go value of type PresignPhotoRequest";
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto inObject = [](std::size_t n) {
    // The record's own object is the first level.
    return R"({"filename":"a.jpg","content_type":"image/jpeg","label":"x","deep":)" + std::string(n - 1, '[') +
           std::string(n - 1, ']') + "}";
  };
  struct Case {
    std::string name;
    std::string body;
    std::string wantError;  // "" = success
  } cases[] = {
      {"9,999 arrays", arrays(9999), notObject},
      {"10,000 arrays", arrays(10000), notObject},
      {"10,001 arrays", arrays(10001), tooDeep},
      {"10,001 arrays, never closed", std::string(10001, '['), tooDeep},
      {"a record 10,000 deep", inObject(10000), ""},
      {"a record 10,001 deep", inObject(10001), tooDeep},
      {"brackets in a string", R"({"filename":")" + std::string(20000, '[') + R"(\"{","content_type":"x"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BindJSON(c.body, kPresign);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.wantError);
    }
  }
}

TEST(BindJSON, NumbersAndArrays) {
  RecordSpec spec{"FinalizePhotoRequest",
                  {{"PhotoID", "photo_id", FieldType::String, true},
                   {"Size", "size", FieldType::Int64, false},
                   {"Tags", "tags", FieldType::StringArray, false}}};
  auto ok = BindJSON(R"({"photo_id":"p","size":12,"tags":["a"]})", spec);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["size"], 12);
  EXPECT_FALSE(BindJSON(R"({"photo_id":"p","size":1.5})", spec));
  EXPECT_FALSE(BindJSON(R"({"photo_id":"p","size":"12"})", spec));
  EXPECT_FALSE(BindJSON(R"({"photo_id":"p","tags":[1]})", spec));
  EXPECT_FALSE(BindJSON(R"({"photo_id":"p","size":18446744073709551615})", spec));
}

}  // namespace
}  // namespace tw::http
