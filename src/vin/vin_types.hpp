// Records shared by the VIN decoder: the WMI row, one decoded item, the
// NHTSA-shaped response, and the cached element and conversion rows.
#pragma once
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  std::string Source;
  Timestamp CreatedOn{};
  int64_t Priority = 0;
  std::optional<int64_t> PatternID;
  std::string Keys;
  int64_t ElementID = 0;
  std::string AttributeID;
  // "XXX" means the item has no value of its own; AttributeID stands for it.
  std::string Value;
};

// One row of "dbo.Element".
struct ElementInfo {
  int64_t ID = 0;
  std::string LookupTable;  // "" when the value is not an id
  std::string Code;         // the result key; "" for elements not in the result
};

// One row of "dbo.Conversion" with the data type of its target element.
struct Conversion {
  int64_t ID = 0;
  int64_t FromElementID = 0;
  int64_t ToElementID = 0;
  std::string Formula;
  std::string DataType;
};

// The NHTSA-style result: element codes (and a few extra keys) to texts. The
// keys are shared by every result of a service, so a result costs one vector
// of values.
class ResultMap {
 public:
  using Keys = std::shared_ptr<const std::vector<std::string>>;  // ascending, unique
  ResultMap() = default;
  ResultMap(Keys keys, std::vector<std::string> values) : keys_(std::move(keys)), values_(std::move(values)) {}

  // nullptr when the key is absent.
  const std::string* Find(std::string_view key) const {
    if (!keys_) return nullptr;
    auto it = std::lower_bound(keys_->begin(), keys_->end(), key);
    if (it == keys_->end() || *it != key) return nullptr;
    return &values_[static_cast<size_t>(it - keys_->begin())];
  }
  // The value, or the empty text when absent.
  const std::string& operator[](std::string_view key) const {
    static const std::string empty;
    const std::string* v = Find(key);
    return v ? *v : empty;
  }
  std::size_t count(std::string_view key) const { return Find(key) ? 1 : 0; }
  std::size_t size() const { return values_.size(); }
  const std::string& KeyAt(std::size_t i) const { return (*keys_)[i]; }
  const std::string& ValueAt(std::size_t i) const { return values_[i]; }

  std::map<std::string, std::string> ToMap() const {
    std::map<std::string, std::string> m;
    for (std::size_t i = 0; i < values_.size(); ++i) m.emplace_hint(m.end(), (*keys_)[i], values_[i]);
    return m;
  }
  friend bool operator==(const ResultMap& a, const ResultMap& b) {
    if (a.values_ != b.values_) return false;
    if (a.keys_ == b.keys_ || a.values_.empty()) return true;
    return *a.keys_ == *b.keys_;
  }

 private:
  Keys keys_;
  std::vector<std::string> values_;
};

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
