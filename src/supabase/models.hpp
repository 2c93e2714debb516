// Records shared by the API and the database rows of the run-list import.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"

namespace tw::models {

struct ImportFieldMapping {
  std::string CSVHeader;       // csvHeader
  std::int64_t ColumnIndex = 0;  // columnIndex; absent reads as 0
};

// Car attribute name -> mapping.
using ImportFlowConfig = std::map<std::string, ImportFieldMapping>;

struct ImportFlow {
  std::string ImportFlowID;  // import_flow_id
  std::string FlowName;      // flow_name
  ImportFlowConfig FlowJSON;  // flow_json
};

struct Runlist {
  std::string RunlistID;  // runlist_id, left out when empty
  std::string AuctionID;
  std::string AuctionDate;
  std::string Name;
  std::string Status;
};

struct Car {
  std::string CarID;
  std::string VIN;
  std::string Make;
  std::string Model;
  std::int64_t Year = 0;
  std::string Trim;
  std::string ExteriorColor;
  std::int64_t Odometer = 0;
  std::string Transmission;
  std::string Engine;
  std::string Details;
  std::string BodyStyle;
  std::int64_t Doors = 0;
};

struct RunlistCar {
  std::string RunlistID;
  std::string CarID;
};

// Rows as JSON, members in declared order.
OJson ToJson(const Runlist& r);
OJson ToJson(const Car& c);
// A JSON array of the rows, written straight into text (batches of hundreds).
std::string CarsJson(const std::vector<Car>& cars);
std::string RunlistCarsJson(const std::vector<RunlistCar>& links);

// Decoding as the database returns them: unknown members ignored, null reads as
// the zero value, a member of the wrong type is an error.
Result<ImportFlow> ImportFlowFromJson(const Json& v);
Result<ImportFlowConfig> ImportFlowConfigFromJson(const Json& v);
Result<Runlist> RunlistFromJson(const Json& v);
Result<Car> CarFromJson(const Json& v);

}  // namespace tw::models
