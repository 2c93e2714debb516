// The VIN decoder on the local vPIC database: decoding passes for the
// candidate model years, ranked, and the best one's NHTSA-shaped result.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "vin/vin_catalog.hpp"
#include "vin/vin_check.hpp"
#include "vin/vin_db.hpp"
#include "vin/vin_handler.hpp"
#include "vin/vin_queries.hpp"
#include "vin/vin_result.hpp"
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

struct CacheStats {
  std::size_t entries = 0;
  std::size_t bytes = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

class VinService : public VinDecoder {
 public:
  // Loads the start-up catalog; a failed load is logged and the service works
  // with what was loaded.
  static std::shared_ptr<VinService> New(std::shared_ptr<VinDatabase> db, VinServiceOptions opt = {});

  Result<VinDecodeResponse> DecodeVin(std::string_view vin, std::optional<int64_t> modelYear) override;
  std::optional<Result<VinDecodeResponse>> DecodeFromMemo(std::string_view vin,
                                                          std::optional<int64_t> modelYear) override {
    return q_.FromMemo([&] { return DecodeVin(vin, modelYear); });
  }

  const VinCatalog& Catalog() const { return catalog_; }
  CacheStats QueryCacheStats() const;

 private:
  VinService(std::shared_ptr<VinDatabase> db, VinCatalog catalog, VinServiceOptions opt);

  const std::shared_ptr<VinDatabase> db_;
  const VinCatalog catalog_;
  const ResultLayout layout_;
  VinQueries q_;  // thread-safe; its memo is the only state that changes
};

// The summed weight of error codes (the worse the errors, the higher).
int64_t ErrorWeight(VinQueries& q, const std::vector<int64_t>& codes);

// Ranking measures and list helpers of the driver.
int64_t sumElementWeights(const std::unordered_map<int64_t, int64_t>& weights, const std::vector<DecodingItem>& items);
int64_t countPatternItems(const std::vector<DecodingItem>& items);
std::vector<int64_t> parseErrorCodes(std::string_view returnCode);
std::vector<int64_t> uniqueYears(const std::vector<int64_t>& years, int thisYear);

}  // namespace tw::vin
