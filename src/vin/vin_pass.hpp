// One decoding pass for one model year: items gathered from each source in a
// fixed order, then the errors the VIN shows for that year.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "vin/vin_catalog.hpp"
#include "vin/vin_queries.hpp"
#include "vin/vin_types.hpp"

namespace tw::vin {

// What every item of a pass shares, and the one place items are made.
struct ItemStamp {
  Timestamp now;  // one clock reading per pass keeps the order of undated items deterministic

  DecodingItem Item(std::string source, int64_t priority, int64_t element, std::string attribute,
                    std::string value) const;
  // An item that carries the pattern and keys of the item it was derived from.
  DecodingItem DerivedFrom(const DecodingItem& origin, std::string source, int64_t priority, int64_t element,
                           std::string attribute, std::string value) const;
};

struct PassInput {
  std::string_view vin;
  std::string vinKey;   // the VIN cut into the pattern key form
  std::string wmiCode;  // its WMI
  const WmiInfo& wmi;
  int64_t modelYear;
  ItemStamp stamp;
};

struct DetectedErrors {
  std::string codeText;  // " 0 ", " 1 3 ", ...
  std::string correctedVin;
  std::vector<int64_t> codes;
  std::vector<std::string> messages;
};

// What one decoding pass produced.
struct PassOutput {
  std::vector<DecodingItem> items;
  std::string returnCode;
  std::unordered_map<int64_t, int64_t> elementWeights;
  std::optional<Error> error;
};

PassOutput RunPass(VinQueries& q, const VinCatalog& catalog, std::string_view vin, int64_t modelYear,
                   const WmiInfo& wmi, Timestamp now);

// Check digit and characters not allowed at their position for the WMI and year.
DetectedErrors DetectVinErrors(VinQueries& q, const VinCatalog& catalog, std::string_view vin, int64_t modelYear,
                               const WmiInfo& wmi);

// The sources of items, in the order a pass consults them. Each appends to items.
// The WMI's schema patterns that match the VIN (and the weight of their elements).
void AddPatternItems(const PassInput& in, const std::vector<PatternRow>& rows, std::vector<DecodingItem>& items,
                     std::unordered_map<int64_t, int64_t>& weights);
// What the engine model's own patterns imply.
void AddEngineModelItems(const PassInput& in, VinQueries& q, std::vector<DecodingItem>& items);
// Facts of the WMI row and the model year itself.
void AddWmiItems(const PassInput& in, std::vector<DecodingItem>& items);
// The make: from the model when only the model is known, else from the WMI.
void AddMakeItems(const PassInput& in, VinQueries& q, std::vector<DecodingItem>& items);
// Unit conversions of the values decoded so far.
void AddConversionItems(const PassInput& in, const std::vector<Conversion>& conversions,
                        std::vector<DecodingItem>& items);
// Vehicle specification schemas whose key elements all match.
void AddSpecItems(const PassInput& in, VinQueries& q, std::vector<DecodingItem>& items);
// The vehicle type's defaults for elements nothing else gave.
void AddDefaultItems(const PassInput& in, VinQueries& q, std::vector<DecodingItem>& items);
// The error codes and their joined texts.
void AddCorrectionItems(const PassInput& in, const DetectedErrors& errors, std::vector<DecodingItem>& items);

// One item per element (several for elements that hold lists), best first:
// higher priority, then newer, then the more specific key.
std::vector<DecodingItem> deduplicateItems(std::vector<DecodingItem> items);

}  // namespace tw::vin
