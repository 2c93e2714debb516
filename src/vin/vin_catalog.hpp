// What the decoder reads once at start-up and never changes afterwards: the
// coded elements, the unit conversions and the texts of the error codes.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "vin/vin_db.hpp"
#include "vin/vin_types.hpp"

namespace tw::vin {

struct VinCatalog {
  std::map<int64_t, ElementInfo> elements;  // ascending id
  std::vector<Conversion> conversions;
  std::unordered_map<int64_t, std::string> errorTexts;

  // The text of an error code, "" when it has none.
  std::string ErrorText(int64_t id) const;
};

// Reads the three tables into out in turn. A row that cannot be read is logged
// and skipped; a table that cannot be read fails, leaving what was read before.
Status LoadCatalog(VinDatabase& db, VinCatalog& out);

}  // namespace tw::vin
