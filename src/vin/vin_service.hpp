// The VIN decoder on the local vPIC database: the element, conversion and
// error-text caches loaded at start, the decoding passes and their ranking,
// error detection and the NHTSA-shaped result.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "vin/vin_check.hpp"
#include "vin/vin_db.hpp"
#include "vin/vin_handler.hpp"
#include "vin/vin_types.hpp"

namespace tw::vin {

// Checks that the file holds the tables the decoder cannot work without.
Status ValidateDatabase(VinDatabase& db);

struct VinServiceOptions {
  // Memoise the per-request query results (the file never changes while the
  // process runs). Off only to compare against the plain algorithm.
  bool cacheQueries = true;
  // Upper bound, in approximate bytes, of all memoised query results.
  std::size_t cacheBytes = std::size_t{256} << 20;
};

// What one decoding pass produced.
struct PassOutput {
  std::vector<DecodingItem> items;
  std::string returnCode;
  std::unordered_map<int64_t, int64_t> elementWeights;
  std::string correctedVin;
  std::optional<Error> error;
};

struct DetectedErrors {
  std::string codeText;  // " 0 ", " 1 3 ", ...
  std::string correctedVin;
  std::vector<int64_t> codes;
  std::vector<std::string> messages;
};

struct CacheStats {
  std::size_t entries = 0;
  std::size_t bytes = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

class VinService : public VinDecoder {
 public:
  // Loads the three start-up caches; a failed load is logged and the service
  // works with what was loaded.
  static std::shared_ptr<VinService> New(std::shared_ptr<VinDatabase> db, VinServiceOptions opt = {});
  ~VinService() override;

  Result<VinDecodeResponse> DecodeVin(std::string_view vin, std::optional<int64_t> modelYear) override;

  const std::vector<Conversion>& GetConversions() const;
  std::string GetErrorMessage(int64_t id) const;

  // The steps below are the decoder's internals, public for tests.
  Status loadCaches();
  Result<WmiInfo> getWmi(std::string_view code);
  int64_t calculateErrorWeight(const std::vector<int64_t>& codes);
  PassOutput decodeVinCore(int pass, std::string_view vin, int64_t modelYear, const WmiInfo* wmi);
  DetectedErrors detectVinErrors(std::string_view vin, int64_t modelYear, const WmiInfo& wmi);
  ValidCharMap getValidCharsPerWmiYear(std::string_view wmi, int64_t year);
  VinDecodeResponse buildFlatResponse(std::string_view vin, const std::vector<DecodingItem>& items,
                                      const std::vector<int64_t>& errorCodes);
  // The name for an id of a lookup table; the id itself when there is none.
  // Fails ("invalid table name") only for a table name that is not a plain word.
  Result<std::string> getLookupValue(std::string_view table, std::string_view id);

  CacheStats QueryCacheStats() const;
  VinDatabase& Database() { return *db_; }

 private:
  VinService(std::shared_ptr<VinDatabase> db, VinServiceOptions opt);
  struct Queries;

  std::shared_ptr<VinDatabase> db_;
  std::map<int64_t, ElementInfo> elementCache_;
  std::vector<Conversion> conversionCache_;
  std::unordered_map<int64_t, std::string> errorCodeCache_;
  mutable std::shared_mutex elementLock_, conversionLock_, errorCodeLock_;
  bool initialized_ = false;
  std::mutex initLock_;
  std::unique_ptr<Queries> q_;

  // The result map's keys in ascending order, and where each coded element
  // writes (fixed once the elements are loaded).
  struct Layout;
  std::unique_ptr<const Layout> layout_;
  void buildLayout();
  Status loadCachesLocked();
};

// Ranking measures and list helpers of the driver and the pass.
std::vector<DecodingItem> deduplicateItems(std::vector<DecodingItem> items);
int64_t sumElementWeights(const std::unordered_map<int64_t, int64_t>& weights, const std::vector<DecodingItem>& items);
int64_t countPatternItems(const std::vector<DecodingItem>& items);
std::vector<int64_t> parseErrorCodes(std::string_view returnCode);
std::vector<int64_t> uniqueYears(const std::vector<int64_t>& years, int thisYear);

}  // namespace tw::vin
