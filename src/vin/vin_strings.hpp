// Database-free VIN rules: cutting a VIN into the pieces the vPIC tables are
// keyed by, the vPIC pattern language, the model-year letter, conversion
// formulas and vPIC date texts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vin/vin_types.hpp"

namespace tw::vin {

// A whole decimal integer with an optional sign, as a 64-bit value.
std::optional<int64_t> parseDecimalInt(std::string_view s);
// A decimal floating-point number (optional sign, exponent, inf, nan).
std::optional<double> parseFloat(std::string_view s);
bool isVinChar(char c);

// The local calendar year now.
int currentYear();

bool isLightVehicle(std::optional<int64_t> vehicleTypeId, std::optional<int64_t> truckTypeId);
inline bool isLightVehicle(const WmiInfo& w) { return isLightVehicle(w.VehicleTypeID, w.TruckTypeID); }

std::string getVinWMI(std::string_view vin);
std::string getVinDescriptor(std::string_view vin);
std::string buildKeys(std::string_view vin);

bool patternMatches(std::string_view pattern, std::string_view vinKey);
std::string extractValueFromKey(std::string_view pattern, std::string_view vinKey);

struct ModelYear {
  // Negative: ambiguous between the year and 30 years earlier; 0: no year.
  int year = 0;
  bool definite = false;
};
ModelYear decodeVinModelYear(std::string_view vin, std::optional<int64_t> vehicleTypeId,
                             std::optional<int64_t> truckTypeId, int thisYear);
inline ModelYear decodeVinModelYear(std::string_view vin, std::optional<int64_t> vehicleTypeId,
                                    std::optional<int64_t> truckTypeId) {
  return decodeVinModelYear(vin, vehicleTypeId, truckTypeId, currentYear());
}

std::string evaluateFormula(std::string_view formula, std::string_view value, std::string_view dataType);

// "YYYY-MM-DD HH:MM:SS[.fraction]" read as UTC; nullopt when it does not read so.
std::optional<Timestamp> parseDateText(std::string_view text);
// The date rule: an empty or unreadable text gives `now`.
inline Timestamp parseDate(std::string_view text, Timestamp now) {
  auto t = parseDateText(text);
  return t ? *t : now;
}

}  // namespace tw::vin
