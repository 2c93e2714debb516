/*
 * Turns a request body into a JSON object that holds exactly the members a RecordSpec declares, or
 * into an error text. BindJSON refuses blank, too deeply nested and malformed bodies first, then
 * checks types member by member, and checks required members last on the filled-in result. The
 * order of these steps decides which error a client sees when several apply.
 */
#include "http/bind.hpp"

#include "core/json_read.hpp"
#include "core/text.hpp"

#include <optional>

namespace tw::http {

namespace {

std::string_view typeName(FieldType t) {
  switch (t) {
    case FieldType::String: return "string";
    case FieldType::Int64: return "int64";
    case FieldType::Float64: return "float64";
    case FieldType::Bool:
    case FieldType::OptionalBool: return "bool";
    case FieldType::Object: return "map[string]interface {}";
    case FieldType::Array: return "[]interface {}";
    case FieldType::StringArray: return "[]string";
    case FieldType::Any: return "interface {}";
  }
  return "";
}

Json zeroValue(FieldType t) {
  switch (t) {
    case FieldType::String: return "";
    case FieldType::Int64: return 0;
    case FieldType::Float64: return 0.0;
    case FieldType::Bool: return false;
    // Objects, arrays, optional booleans and untyped members have null as their zero value, so
    // readers of the result must expect it.
    default: return nullptr;
  }
}

bool fits(const Json& v, FieldType t) {
  if (v.is_null()) return true;
  switch (t) {
    case FieldType::String: return v.is_string();
    case FieldType::Int64:
      // is_number_integer() also holds for unsigned values, so test those first.
      if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
      return v.is_number_integer();
    // Integers pass as Float64, but 1.0 does not pass as Int64, since the parser stores it as
    // floating point.
    case FieldType::Float64: return v.is_number();
    case FieldType::Bool:
    case FieldType::OptionalBool: return v.is_boolean();
    case FieldType::Object: return v.is_object();
    case FieldType::Array: return v.is_array();
    case FieldType::StringArray:
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string() && !e.is_null()) return false;
      return true;
    case FieldType::Any: return true;
  }
  return false;
}

// Decides whether a required member counts as missing: false, 0 and "" do, while an empty array or
// object does not.
bool isZero(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  return false;
}

}  // namespace

Error TooManyItems(std::string_view json, std::size_t items, std::size_t max) {
  return Error(fmt::format("{} holds {} items; at most {} are allowed", json, items, max));
}

Result<Json> BindJSON(std::string_view body, const RecordSpec& spec) {
  if (text::IsAsciiBlank(body)) return Fail("EOF");
  // The reader builds every level it is given: far deeper than any record goes is refused first.
  if (JsonNestsDeeperThan(body, kMaxJsonDepth))
    return Fail(fmt::format("json: nesting deeper than {} levels", kMaxJsonDepth));
  // Parsing without exceptions marks a malformed document as discarded, which the next line tests.
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail(JsonParseMessage(body));
  if (!doc.is_object()) {
    if (doc.is_null()) doc = Json::object();  // null decodes into an untouched record
    else return Fail(ValueTypeMismatch(doc, spec.name));
  }
  Json out = Json::object();
  // A boolean-or-null member's mismatch is told after every other refusal, the
  // order clients of these records have always seen.
  std::optional<Error> lateMismatch;
  for (const auto& f : spec.fields) {
    auto it = doc.find(std::string(f.json));
    if (it == doc.end() || it->is_null()) {
      // Absent and null members become the same zero value here, so the required check below
      // cannot tell them apart.
      out[std::string(f.json)] = zeroValue(f.type);
      continue;
    }
    if (!fits(*it, f.type)) {
      Error e = FieldTypeMismatch(*it, spec.name, f.json, typeName(f.type));
      if (f.type != FieldType::OptionalBool) return Fail(std::move(e));
      // Only the first such mismatch is kept. The wrong value is still stored below, but it never
      // reaches the caller, because lateMismatch makes the function fail before returning out.
      if (!lateMismatch) lateMismatch = std::move(e);
    }
    out[std::string(f.json)] = *it;
  }
  std::string failures;
  for (const auto& f : spec.fields) {
    // The loop carries on after a failure so that one answer names every required member that is
    // missing.
    if (!f.required || !isZero(out[std::string(f.json)])) continue;
    if (!failures.empty()) failures += '\n';
    failures += fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the 'required' tag", spec.name,
                            f.field, f.field);
  }
  if (!failures.empty()) return Fail(std::move(failures));
  if (lateMismatch) return Fail(std::move(*lateMismatch));
  return out;
}

}  // namespace tw::http
