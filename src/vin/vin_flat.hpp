// The flat record the decode endpoint answers with, and the pure parts of the
// NHTSA web fallback that tops it up when the local decode leaves it thin.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "http/shape.hpp"
#include "vin/vin_types.hpp"

namespace tw::vin {

struct VinFlatResult {
  std::string VIN;
  std::optional<int64_t> Year;
  std::string Make;
  std::string Model;
  std::string Trim;
  std::string BodyClass;
  std::string FuelType;
  std::optional<int64_t> EngineCylinders;
  std::string DriveType;
  std::string Transmission;
  std::string Manufacturer;
  std::string ErrorCode;
  std::string ErrorText;
  std::string Source;
};

// The wire form, members in declared order.
OJson ToJson(const VinFlatResult& r);
// The same bytes as WriteJson(ToJson(r)), appended; vin replaces r.VIN.
void AppendJson(std::string& out, const VinFlatResult& r, std::string_view vin);
// The same record as the API document describes it.
const http::Shape& VinFlatResultShape();

VinFlatResult flattenVinResponse(std::string_view vin, const VinDecodeResponse& resp);

// The public vPIC host; the decode operation lives below it.
inline constexpr std::string_view kDefaultNhtsaBaseUrl = "https://vpic.nhtsa.dot.gov/api/vehicles/decodevin";
inline constexpr std::chrono::seconds kNhtsaTimeout{5};

// Variable name -> value of a web decode.
using NhtsaData = std::map<std::string, std::string>;

// No trim and no body class.
bool IsSparse(const VinFlatResult& r);

// The address of the web decode of one VIN.
std::string nhtsaDecodeUrl(std::string_view baseUrl, std::string_view vin);
// Reads the answer body into the variable map.
Result<NhtsaData> parseNhtsaBody(std::string_view body);
// The "Results" list of a parsed NHTSA answer (its key matched ignoring case);
// null when the answer or the list is null.
Result<const nlohmann::json*> nhtsaResults(const nlohmann::json& doc);

// Fills the blank fields from the web data; returns the new Source.
std::string MergeNHTSA(VinFlatResult& r, const NhtsaData& data);

}  // namespace tw::vin
