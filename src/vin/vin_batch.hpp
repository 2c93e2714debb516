// The pure parts of the batch decode: reading the request's items, the dedup key
// of a VIN, and the NHTSA batch operation's address, form and answer.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "http/bind.hpp"
#include "http/shape.hpp"
#include "vin/vin_flat.hpp"

namespace tw::vin {

// One item of POST /v1/vin/decode: the VIN as received and the optional year.
struct VinBatchItem {
  std::string vin;
  std::optional<int64_t> year;
};

// The items of the request's "vins" (an array, its count already bounded): each
// a VIN text or {"vin": "...", "year": 2003}, at least one. Failures carry the
// text the client sees.
Result<std::vector<VinBatchItem>> readVinBatchItems(const Json& vins);
// What the document adds to the array's type: its least items and its items' kinds.
inline constexpr std::string_view kVinBatchItemsSchema =
    R"({"minItems":1,"items":{"oneOf":[{"type":"string"},{"type":"object","properties":)"
    R"({"vin":{"type":["string","null"]},"year":{"type":["integer","null"],"format":"int64"}}}]}})";

// The VIN as the decoder reads it (trimmed, upper case): items with the same
// key and year are decoded once.
std::string vinBatchKey(std::string_view vin);

// Only letters and digits go into the batch form, whose data value is split on
// "," and ";".
bool nhtsaBatchSafe(std::string_view key);

// At most this many VINs per call of the web batch operation, and calls in flight
// per request.
inline constexpr std::size_t kNhtsaBatchSize = 50;
inline constexpr std::size_t kNhtsaBatchCalls = 4;

// The batch operation beside the configured one-VIN address: its path's
// "/vehicles/decodevin" becomes "/vehicles/DecodeVINValuesBatch/" (a path prefix
// of a stand-in is kept); an address without it gets the public path on its host.
std::string nhtsaBatchUrl(std::string_view decodeUrl);

struct NhtsaBatchEntry {
  std::string vin;  // a batch-safe key
  std::optional<int64_t> year;
};
// format=json&data=VIN,year;VIN;... (a year only where one was asked for).
std::string nhtsaBatchForm(const std::vector<NhtsaBatchEntry>& entries);

// The flat "values" answer, per VIN (upper case), its keys mapped onto the
// variable names the merge reads, with the one-VIN fetch's skip rule.
Result<std::map<std::string, NhtsaData>> parseNhtsaBatchBody(std::string_view body);

// The answer's items, for the API document.
const http::Shape& VinBatchResultShape();

}  // namespace tw::vin
