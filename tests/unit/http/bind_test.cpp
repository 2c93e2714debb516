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
