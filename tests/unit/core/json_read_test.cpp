// The type-mismatch texts every body decoder answers with: Go's kind names
// (nlohmann's own names differ for booleans and the three number types).
#include "core/json_read.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(TypeMismatch, NamesEachKindAsGoDoes) {
  struct Case {
    Json value;
    std::string_view kind;
  } cases[] = {
      {Json("x"), "string"},      {Json(true), "bool"},          {Json(-1), "number"},
      {Json(1u), "number"},       {Json(1.5), "number"},         {Json::array(), "array"},
      {Json::object(), "object"}, {Json(nullptr), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(JsonKindName(c.value), c.kind);
    EXPECT_EQ(FieldTypeMismatch(c.value, "VinBatchItem", "year", "int64").text(),
              "json: cannot unmarshal " + std::string(c.kind) + " into Go struct field VinBatchItem.year of type int64");
    EXPECT_EQ(ValueTypeMismatch(c.value, "[]CarRow").text(),
              "json: cannot unmarshal " + std::string(c.kind) + " into Go value of type []CarRow");
  }
}

}  // namespace
}  // namespace tw
