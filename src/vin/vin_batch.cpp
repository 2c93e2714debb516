/*
 * Turns a request's mixed list of VINs into uniform items, and builds the address and form of the
 * NHTSA batch call and reads its answer. The functions keep no state between calls and do no I/O,
 * so the caller joins them: items are read first, their VINs become keys, keys that pass
 * nhtsaBatchSafe go into the form, and the parsed answer is looked up by the same keys.
 */
#include "vin/vin_batch.hpp"

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tw::vin {

namespace {

// The index is put in front of the message so that the client can tell which item is wrong,
// counting from 0.
Error itemMismatch(std::size_t i, const Json& v, std::string_view member, std::string_view type) {
  return FieldTypeMismatch(v, "VinBatchItem", member, type).Wrap(fmt::format("vins[{}]", i));
}

// The JSON library keeps non-negative integers as unsigned, so a value above INT64_MAX has to be
// refused before get<int64_t> would wrap it. A year written as 2003.0 is stored as a float and
// refused too.
bool isInt64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  return v.is_number_integer();
}

}  // namespace

// The first bad item fails the whole list. In an object, a null member counts as absent and
// unknown members are ignored, so {} yields an item with an empty vin and no year.
Result<std::vector<VinBatchItem>> readVinBatchItems(const Json& vins) {
  // empty() is also true for a JSON null, which therefore gets this same message.
  if (vins.empty()) return Fail("vins must hold at least one item");
  std::vector<VinBatchItem> out;
  out.reserve(vins.size());
  for (std::size_t i = 0; i < vins.size(); ++i) {
    const Json& v = vins[i];
    VinBatchItem item;
    if (v.is_string()) {
      item.vin = v.get<std::string>();
    } else if (v.is_object()) {
      if (auto it = v.find("vin"); it != v.end() && !it->is_null()) {
        if (!it->is_string()) return Fail(itemMismatch(i, *it, "vin", "string"));
        item.vin = it->get<std::string>();
      }
      if (auto it = v.find("year"); it != v.end() && !it->is_null()) {
        if (!isInt64(*it)) return Fail(itemMismatch(i, *it, "year", "int64"));
        item.year = it->get<std::int64_t>();
      }
    } else {
      return Fail(fmt::format("vins[{}]: json: cannot unmarshal {} into a VIN text or a VinBatchItem", i,
                              JsonKindName(v)));
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::string vinBatchKey(std::string_view vin) { return text::ToUpperAscii(text::TrimUnicodeSpaceLoose(vin)); }

// An empty key is refused as well: it would leave a blank slot in the form's list.
bool nhtsaBatchSafe(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string nhtsaBatchUrl(std::string_view decodeUrl) {
  while (!decodeUrl.empty() && decodeUrl.back() == '/') decodeUrl.remove_suffix(1);
  constexpr std::string_view kOne = "/vehicles/decodevin";
  if (decodeUrl.size() >= kOne.size() &&
      text::EqualFoldAscii(decodeUrl.substr(decodeUrl.size() - kOne.size()), kOne)) {
    decodeUrl.remove_suffix(kOne.size());
    return fmt::format("{}/vehicles/DecodeVINValuesBatch/", decodeUrl);
  }
  // scheme://host[:port] of any other address
  std::size_t start = decodeUrl.find("://");
  // Starts the search after "://", since its own slashes would otherwise end the host at once.
  // Without a scheme the search starts at 0.
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = decodeUrl.find_first_of("/?#", start);
  return fmt::format("{}/api/vehicles/DecodeVINValuesBatch/", decodeUrl.substr(0, end));
}

// Joins first and escapes the whole value once: A1 with year 2003 and B2 without one give
// "A1,2003;B2" before escaping.
std::string nhtsaBatchForm(const std::vector<NhtsaBatchEntry>& entries) {
  std::string data;
  for (const auto& e : entries) {
    if (!data.empty()) data += ';';
    data += e.vin;
    if (e.year) data += fmt::format(",{}", *e.year);
  }
  return "format=json&data=" + text::EscapeQueryValue(data);
}

Result<std::map<std::string, NhtsaData>> parseNhtsaBatchBody(std::string_view body) {
  // Keys of the flat answer -> the variable names of the one-VIN answer.
  static const std::pair<std::string_view, const char*> kKeys[] = {
      {"Make", "Make"},
      {"Model", "Model"},
      {"ModelYear", "Model Year"},
      {"Trim", "Trim"},
      {"Series", "Series"},
      {"BodyClass", "Body Class"},
      {"FuelTypePrimary", "Fuel Type - Primary"},
      {"EngineCylinders", "Engine Number of Cylinders"},
      {"DriveType", "Drive Type"},
      {"TransmissionStyle", "Transmission Style"},
      {"Manufacturer", "Manufacturer Name"},
  };
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  auto results = nhtsaResults(doc);
  if (!results) return Fail(std::move(results.error()));
  std::map<std::string, NhtsaData> out;
  // An answer without results is an empty map, not a failure.
  if (!*results) return out;
  for (const auto& entry : **results) {
    if (!entry.is_object()) continue;
    auto vin = entry.find("VIN");
    if (vin == entry.end() || !vin->is_string()) continue;
    NhtsaData data;
    for (const auto& [key, variable] : kKeys) {
      auto it = entry.find(std::string(key));
      if (it == entry.end() || !it->is_string()) continue;
      const auto& value = it->get_ref<const std::string&>();
      // These values mean that nothing is known; leaving the variable out keeps them from passing
      // as real data.
      if (value.empty() || value == "Not Applicable" || value == "0") continue;
      data[variable] = value;
    }
    // Stored even when no variable was kept, so an answered VIN with no data differs from one that
    // is missing. The key has no year in it, so if a VIN is repeated the last entry wins.
    out[vinBatchKey(vin->get_ref<const std::string&>())] = std::move(data);
  }
  return out;
}

const http::Shape& VinBatchResultShape() {
  using T = http::ShapeType;
  static const http::Shape item{
      "VinBatchItemResult",
      "One item per input, in input order: the GET route's flat record for that VIN and year (see VinFlatResult), "
      "or {\"vin\": <as received>, \"error\": <the GET route's 400 text>}.",
      {},
      true};
  // The shape holds the address of item, so item must be static too and be built before it.
  static const http::Shape shape{"VinBatchResult", "", {{"results", T::Array, "", true, false, &item}}};
  return shape;
}

}  // namespace tw::vin
