// Binding of a JSON request body into a record: member types checked, required
// members present and non-empty, with the texts clients of this API know:
//   Key: 'PresignPhotoRequest.Filename' Error:Field validation for 'Filename' failed on the 'required' tag
// (one line per failing member, joined by line breaks).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "http/context.hpp"

namespace tw::http {

enum class FieldType { String, Int64, Float64, Bool, Object, Array, StringArray, Any };

struct FieldSpec {
  std::string_view field;  // the record member's name, e.g. "Filename"
  std::string_view json;   // its JSON key, e.g. "filename"
  FieldType type = FieldType::String;
  bool required = false;   // present and not the zero value ("" / 0 / false / null)
};

struct RecordSpec {
  std::string_view name;  // e.g. "PresignPhotoRequest"
  std::vector<FieldSpec> fields;
};

// Parses and checks body against spec. The result is the body's object with every
// declared member present (absent or null ones set to their zero value); members
// not declared are dropped.
Result<Json> BindJSON(std::string_view body, const RecordSpec& spec);

}  // namespace tw::http
