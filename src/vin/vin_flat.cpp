/*
 * Turns the first result of a local decode into the flat record, writes that record as JSON, and
 * fills its gaps from an NHTSA web answer. The path is flattenVinResponse, then IsSparse to decide
 * whether the web is worth asking, then parseNhtsaBody on the answer and MergeNHTSA on the record.
 * Nothing here does network or file work, and the functions share no changing state. ToJson,
 * AppendJson and VinFlatResultShape each spell out the member list, so a new field has to be added
 * to all three in the same order.
 */
#include "vin/vin_flat.hpp"

#include <fmt/format.h>

#include <iterator>

#include "vin/vin_strings.hpp"
#include "core/text.hpp"

namespace tw::vin {

namespace {

std::string get(const ResultMap& m, const char* key) { return m[key]; }

// A whole decimal integer above 0.
std::optional<int64_t> positiveInt(std::string_view s) {
  auto v = parseDecimalInt(s);
  if (v && *v > 0) return v;
  return std::nullopt;
}

// The leading decimal digits of a text, when they make a number above 0.
std::optional<int64_t> leadingPositiveInt(std::string_view s) {
  // Lets a web text with a tail still count: "6 cylinders" gives 6, while "V6" has no leading
  // digit and gives nothing.
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return positiveInt(s.substr(0, n));
}

}  // namespace

OJson ToJson(const VinFlatResult& r) {
  OJson j = OJson::object();
  j["vin"] = r.VIN;
  j["year"] = r.Year ? OJson(*r.Year) : OJson(nullptr);
  j["make"] = r.Make;
  j["model"] = r.Model;
  j["trim"] = r.Trim;
  j["bodyClass"] = r.BodyClass;
  j["fuelType"] = r.FuelType;
  j["engineCylinders"] = r.EngineCylinders ? OJson(*r.EngineCylinders) : OJson(nullptr);
  j["driveType"] = r.DriveType;
  j["transmission"] = r.Transmission;
  j["manufacturer"] = r.Manufacturer;
  j["errorCode"] = r.ErrorCode;
  j["errorText"] = r.ErrorText;
  j["source"] = r.Source;
  return j;
}

// Each key literal carries its own comma, quotes and colon, so the calls must stay in ToJson's
// order and the first one must open the object.
void AppendJson(std::string& out, const VinFlatResult& r, std::string_view vin) {
  auto text = [&out](std::string_view key, std::string_view v) {
    out += key;
    AppendJsonString(out, v);
  };
  auto number = [&out](std::string_view key, const std::optional<int64_t>& v) {
    out += key;
    if (v) fmt::format_to(std::back_inserter(out), "{}", *v);
    else out += "null";
  };
  text("{\"vin\":", vin);
  number(",\"year\":", r.Year);
  text(",\"make\":", r.Make);
  text(",\"model\":", r.Model);
  text(",\"trim\":", r.Trim);
  text(",\"bodyClass\":", r.BodyClass);
  text(",\"fuelType\":", r.FuelType);
  number(",\"engineCylinders\":", r.EngineCylinders);
  text(",\"driveType\":", r.DriveType);
  text(",\"transmission\":", r.Transmission);
  text(",\"manufacturer\":", r.Manufacturer);
  text(",\"errorCode\":", r.ErrorCode);
  text(",\"errorText\":", r.ErrorText);
  text(",\"source\":", r.Source);
  out += '}';
}

VinFlatResult flattenVinResponse(std::string_view vin, const VinDecodeResponse& resp) {
  // Static because m may refer to it: a response without results then takes the same path as one
  // with them.
  static const ResultMap kEmpty;
  const ResultMap& m = resp.Results.empty() ? kEmpty : resp.Results.front();
  VinFlatResult r;
  r.VIN = std::string(vin);
  // A year of "0" or one that is not a whole number leaves the field unset, which is written as
  // null and which MergeNHTSA may still fill.
  r.Year = positiveInt(get(m, "ModelYear"));
  r.Make = get(m, "Make");
  r.Model = get(m, "Model");
  r.Trim = get(m, "Trim");
  // Trim2 stands in only for a blank Trim. When both are blank the field is cleared, so white
  // space never reaches the answer.
  if (text::IsUnicodeBlankLoose(r.Trim)) {
    r.Trim = get(m, "Trim2");
    if (text::IsUnicodeBlankLoose(r.Trim)) r.Trim.clear();
  }
  r.BodyClass = get(m, "BodyClass");
  r.FuelType = get(m, "FuelTypePrimary");
  r.EngineCylinders = positiveInt(get(m, "EngineCylinders"));
  r.DriveType = get(m, "DriveType");
  r.Transmission = get(m, "TransmissionStyle");
  r.Manufacturer = get(m, "Manufacturer");
  r.ErrorCode = get(m, "ErrorCode");
  r.ErrorText = get(m, "ErrorText");
  r.Source = "local";
  return r;
}

bool IsSparse(const VinFlatResult& r) { return text::IsUnicodeBlankLoose(r.Trim) && text::IsUnicodeBlankLoose(r.BodyClass); }

// Trailing slashes are dropped first, so the bases "x" and "x/" both give "x/VIN?format=json". The
// VIN is escaped as a single path segment.
std::string nhtsaDecodeUrl(std::string_view baseUrl, std::string_view vin) {
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.remove_suffix(1);
  return fmt::format("{}/{}?format=json", baseUrl, text::EscapePathSegment(vin));
}

// The pointer returned leads into doc, which must outlive it. A null pointer is a success without
// data, distinct from a failure, so callers have to test both.
Result<const nlohmann::json*> nhtsaResults(const nlohmann::json& doc) {
  if (doc.is_discarded()) return Fail("parsing nhtsa json: invalid JSON");
  if (doc.is_null()) return nullptr;
  if (!doc.is_object()) return Fail("parsing nhtsa json: answer is not an object");
  const nlohmann::json* results = nullptr;
  // The loop does not stop at the first match: if several keys differ only in case, the last in
  // the object's order is taken.
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (text::EqualFoldAscii(it.key(), "Results")) results = &it.value();
  if (!results || results->is_null()) return nullptr;
  if (!results->is_array()) return Fail("parsing nhtsa json: Results is not a list");
  return results;
}

Result<NhtsaData> parseNhtsaBody(std::string_view body) {
  // With exceptions turned off, bad input gives a discarded value, which nhtsaResults reports as
  // an error.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  auto results = nhtsaResults(doc);
  if (!results) return Fail(std::move(results.error()));
  NhtsaData out;
  if (!*results) return out;
  for (const auto& entry : **results) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return Fail("parsing nhtsa json: a result is not an object");
    std::string variable, value;
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      bool isVar = text::EqualFoldAscii(it.key(), "Variable"), isVal = text::EqualFoldAscii(it.key(), "Value");
      // Members other than these two are skipped before the type check, so a number or list
      // elsewhere in the entry does not fail the whole answer.
      if (!isVar && !isVal) continue;
      if (!it->is_null() && !it->is_string()) return Fail(fmt::format("parsing nhtsa json: {} is not a text", it.key()));
      // A null counts as an empty text, so an entry with a null Value is dropped below.
      std::string s = it->is_string() ? it->get<std::string>() : std::string();
      (isVar ? variable : value) = std::move(s);
    }
    // These values state nothing about the vehicle. Dropping them keeps MergeNHTSA from filling a
    // blank field with "Not Applicable" or "0".
    if (value.empty() || value == "Not Applicable" || value == "0") continue;
    // When a variable occurs twice, the later usable value replaces the earlier one.
    out[variable] = std::move(value);
  }
  return out;
}

std::string MergeNHTSA(VinFlatResult& r, const NhtsaData& data) {
  auto value = [&](const char* name) -> const std::string* {
    auto it = data.find(name);
    if (it == data.end() || text::IsUnicodeBlankLoose(it->second)) return nullptr;
    return &it->second;
  };
  // Must be taken before the fills below, which may set Make and Model and so hide that the local
  // decode found neither.
  const bool bare = text::IsUnicodeBlankLoose(r.Make) && text::IsUnicodeBlankLoose(r.Model);
  bool merged = false;
  // A field that already has text is kept even when the web disagrees, and merged records only
  // fills that really happened.
  auto fillText = [&](std::string& field, const char* name) {
    if (!text::IsUnicodeBlankLoose(field)) return;
    if (const std::string* v = value(name)) {
      field = *v;
      merged = true;
    }
  };
  auto fillNumber = [&](std::optional<int64_t>& field, const char* name) {
    if (field) return;
    if (const std::string* v = value(name)) {
      if (auto n = leadingPositiveInt(*v)) {
        field = n;
        merged = true;
      }
    }
  };
  fillText(r.Make, "Make");
  fillText(r.Model, "Model");
  fillNumber(r.Year, "Model Year");
  fillText(r.Trim, "Trim");
  // Runs after the "Trim" fill, so Series is used only if the trim is still blank.
  fillText(r.Trim, "Series");
  fillText(r.BodyClass, "Body Class");
  fillText(r.FuelType, "Fuel Type - Primary");
  fillNumber(r.EngineCylinders, "Engine Number of Cylinders");
  fillText(r.DriveType, "Drive Type");
  fillText(r.Transmission, "Transmission Style");
  fillText(r.Manufacturer, "Manufacturer Name");
  // With no fill the old Source stays. If the local decode had make "FORD" and only the trim was
  // filled, the answer is "merged"; with make and model both blank, any fill gives "nhtsa".
  if (!merged) return r.Source;
  return bare ? "nhtsa" : "merged";
}

}  // namespace tw::vin

namespace tw::vin {

const http::Shape& VinFlatResultShape() {
  using T = http::ShapeType;
  static const http::Shape shape{
      "VinFlatResult",
      "The decoded vehicle. Every member is present; texts the decode did not find are empty.",
      {{"vin", T::String, "the VIN as given in the path"},
       {"year", T::Integer, "model year", true, true},
       {"make", T::String},
       {"model", T::String},
       {"trim", T::String},
       {"bodyClass", T::String},
       {"fuelType", T::String},
       {"engineCylinders", T::Integer, "", true, true},
       {"driveType", T::String},
       {"transmission", T::String},
       {"manufacturer", T::String},
       {"errorCode", T::String, "the decoder's error codes, e.g. \"0\" for a clean decode"},
       {"errorText", T::String},
       {"source", T::String, "\"local\", or \"nhtsa\" / \"merged\" when the NHTSA web fallback filled gaps"}}};
  return shape;
}

}  // namespace tw::vin
