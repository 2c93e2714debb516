/*
 * Feeds JSON bodies to BindJSON with hand-written record specs, and to DecodeInput with a struct
 * whose spec comes from its member types. The first way yields a JSON document, the second a
 * filled FormInput. Failures are mostly compared as whole texts in the wording of Go's decoder and
 * validator, so a changed word breaks a test. In the tables with a wantError column, an empty one
 * means that the body must bind.
 */
#include "http/bind.hpp"

#include <gtest/gtest.h>

namespace tw::http {
namespace {

// Each entry gives the field's name, its JSON key, its type and whether it is required. Both names
// appear in errors: a missing member is told as 'PresignPhotoRequest.Filename', a wrong type as
// PresignPhotoRequest.filename.
const RecordSpec kPresign{"PresignPhotoRequest",
                          {{"Filename", "filename", FieldType::String, true},
                           {"ContentType", "content_type", FieldType::String, true},
                           {"Label", "label", FieldType::String, false}}};

// An unknown member is dropped, and an absent optional string comes back as "". For a required
// string, null and "" count as missing, and a body of null is treated like {}. A body that is
// empty or only blanks is "EOF", not a list of missing members.
TEST(BindJSON, RequiredMembersAndTypes) {
  // All missing members are told at once, one per line in the order of the spec.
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
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(got) << c.body << ": " << got.error().text();
      EXPECT_EQ(WriteJson(*got), c.wantJson);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().text(), c.wantError) << c.body;
    }
  }
  // The parser's own wording is pinned only loosely: it must say "parse error" and must not carry
  // the JSON library's bracketed exception prefix.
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
  // Builds n levels: the object plus n - 1 arrays, so inObject(10000) holds 9,999 arrays and is
  // still accepted. The member "deep" is not in kPresign, which shows that ignored members count
  // towards the depth too.
  auto inObject = [](std::size_t n) {
    // The record's own object is the first level.
    return R"({"filename":"a.jpg","content_type":"image/jpeg","label":"x","deep":)" + std::string(n - 1, '[') +
           std::string(n - 1, ']') + "}";
  };
  // 10,000 levels pass the depth check and then fail for not being an object; one more gives the
  // depth error instead, so depth is judged first. The unclosed row gets the same error rather
  // than a parse error. In the last row the escaped quote does not end the string, so the brace
  // after it is still text.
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
  // An Int64 member takes whole JSON numbers only: 1.5 is not rounded and "12" is not converted.
  EXPECT_FALSE(BindJSON(R"({"photo_id":"p","size":1.5})", spec));
  EXPECT_FALSE(BindJSON(R"({"photo_id":"p","size":"12"})", spec));
  EXPECT_FALSE(BindJSON(R"({"photo_id":"p","tags":[1]})", spec));
  // This is 2^64 - 1, above the largest signed 64-bit value 9223372036854775807, and must be
  // refused rather than wrapped to -1.
  EXPECT_FALSE(BindJSON(R"({"photo_id":"p","size":18446744073709551615})", spec));
}

struct FormInput {
  std::string Name;
  // Optional, so that an absent or null member stays apart from an explicit false.
  std::optional<bool> Single;
  std::int64_t Count = 0;
  std::vector<std::string> Tags;
};
// The unnamed argument only selects this overload by its type. The declaration is a function-local
// static, so the returned reference stays valid after the call.
const JsonInput<FormInput>& Declared(Input<FormInput>) {
  using R = FormInput;
  static const JsonInput<R> in{"FormInput", &Config::MaxJSONBodyBytes,
                               {Field<&R::Name>("Name", "name", Need::Required), Field<&R::Single>("Single", "single"),
                                Field<&R::Count>("Count", "count"), Field<&R::Tags>("Tags", "tags")}};
  return in;
}

TEST(JsonInput, MembersReadByTheirTypes) {
  const RecordSpec& rec = InputOf<FormInput>().Record();
  // The size is asserted first because the lines below index into the fields, which keep the order
  // of the declaration.
  ASSERT_EQ(rec.fields.size(), 4u);
  EXPECT_EQ(rec.fields[1].type, FieldType::OptionalBool);
  EXPECT_EQ(rec.fields[3].type, FieldType::StringArray);
  EXPECT_TRUE(rec.fields[0].required);

  // A null member leaves the field at its default, the same as an absent one: no value, 0 or an
  // empty list. A null inside an array is kept as an element, so ["x",null] becomes "x" and "".
  struct Case {
    std::string body;
    std::optional<bool> single;
    std::int64_t count;
    std::vector<std::string> tags;
  } cases[] = {
      {R"({"name":"a"})", std::nullopt, 0, {}},
      {R"({"name":"a","single":null,"count":null,"tags":null})", std::nullopt, 0, {}},
      {R"({"name":"a","single":false,"count":3,"tags":["x",null]})", false, 3, {"x", ""}},
      {R"({"name":"a","single":true})", true, 0, {}},
  };
  for (const auto& c : cases) {
    auto got = DecodeInput<FormInput>(c.body);
    ASSERT_TRUE(got) << c.body << ": " << got.error().text();
    EXPECT_EQ(got->Name, "a");
    EXPECT_EQ(got->Single, c.single) << c.body;
    EXPECT_EQ(got->Count, c.count) << c.body;
    EXPECT_EQ(got->Tags, c.tags) << c.body;
  }
}

// Single is declared before Count, yet with both of the wrong type the error names count. The
// boolean's mismatch is told only when nothing else is wrong with the body.
TEST(JsonInput, ABooleanOrNullMismatchIsToldLast) {
  const std::string single =
      "json: cannot unmarshal string into Go struct field FormInput.single of type bool";
  const std::string required = "Key: 'FormInput.Name' Error:Field validation for 'Name' failed on the 'required' tag";
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"name":"a","single":"yes"})", single},
      {R"({"name":"a","single":1})", "json: cannot unmarshal number into Go struct field FormInput.single of type bool"},
      // a later member's mismatch and a missing member come first
      {R"({"name":"a","single":"yes","count":"3"})",
       "json: cannot unmarshal string into Go struct field FormInput.count of type int64"},
      {R"({"single":"yes"})", required},
  };
  for (const auto& c : cases) {
    auto got = DecodeInput<FormInput>(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().text(), c.want) << c.body;
  }
}

}  // namespace
}  // namespace tw::http
