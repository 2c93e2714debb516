// The NHTSA-shaped answer built from a pass's items: one value per coded
// element (ids replaced by their names), the VIN and the error codes and texts.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "vin/vin_queries.hpp"
#include "vin/vin_types.hpp"

namespace tw::vin {

// The result map's keys in ascending order and where each coded element
// writes; fixed by the elements loaded at start-up.
class ResultLayout {
 public:
  explicit ResultLayout(const std::map<int64_t, ElementInfo>& elements);

  struct Slot {
    int64_t element;
    std::string lookupTable;
    int main;     // slot of the element's key
    int sidecar;  // slot of its raw-id key (MakeID, ...), or -1
  };
  ResultMap::Keys keys;        // ascending
  std::vector<Slot> elements;  // ascending element id
  int vin = 0, possibleValues = 0, errorCode = 0, errorText = 0;
  int64_t maxElementId = 0;
};

// The name for an id of a lookup table; the id itself when there is none.
// Fails ("invalid table name") only for a table name that is not a plain word.
Result<std::string> LookupValue(VinQueries& q, std::string_view table, std::string_view id);

VinDecodeResponse BuildFlatResponse(const ResultLayout& layout, VinQueries& q, std::string_view vin,
                                    const std::vector<DecodingItem>& items, const std::vector<int64_t>& errorCodes);

}  // namespace tw::vin
