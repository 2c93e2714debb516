// Records shared by the VIN decoder: the WMI row, one decoded item, the
// NHTSA-shaped response, and the cached element and conversion rows.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tw::vin {

using Timestamp = std::chrono::system_clock::time_point;

// One row of "dbo.Wmi".
struct WmiInfo {
  int64_t ID = 0;
  std::optional<int64_t> ManufacturerID;
  std::optional<int64_t> MakeID;
  std::optional<int64_t> VehicleTypeID;
  std::optional<int64_t> TruckTypeID;
};

// One decoded value for one element.
struct DecodingItem {
  int DecodingID = 0;
  std::string Source;
  Timestamp CreatedOn{};
  int64_t Priority = 0;
  std::optional<int64_t> PatternID;
  std::string Keys;
  std::optional<int64_t> VinSchemaID;
  std::optional<int64_t> WmiID;
  int64_t ElementID = 0;
  std::string AttributeID;
  // "XXX" means the item has no value of its own; AttributeID stands for it.
  std::string Value;
  bool ToBeQCed = false;
};

// One row of "dbo.Element".
struct ElementInfo {
  int64_t ID = 0;
  std::string Name;
  std::string LookupTable;
  std::string DataType;
  std::string GroupName;
  std::string Code;
  std::optional<int64_t> Weight;
};

// One row of "dbo.Conversion" with the data type of its target element.
struct Conversion {
  int64_t ID = 0;
  int64_t FromElementID = 0;
  int64_t ToElementID = 0;
  std::string Formula;
  std::string DataType;
};

using ResultMap = std::map<std::string, std::string>;

// The answer shaped like that of the NHTSA VIN-decoding service.
struct VinDecodeResponse {
  int Count = 1;
  std::string Message;
  std::string SearchCriteria;
  std::vector<ResultMap> Results;
};

inline constexpr const char* kDecodeMessage =
    "Results returned successfully. NOTE: Any missing decoded values should be interpreted as NHTSA does "
    "not have data on the specific variable. Missing value should NOT be interpreted as an indication that "
    "a feature or technology is unavailable for a vehicle.";

}  // namespace tw::vin
