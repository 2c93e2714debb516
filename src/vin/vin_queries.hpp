// The per-request reads of the decoder, each optionally memoised. Rows that
// cannot be read are skipped here, so callers see only usable rows.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "vin/vin_cache.hpp"
#include "vin/vin_check.hpp"
#include "vin/vin_db.hpp"
#include "vin/vin_types.hpp"

namespace tw::vin {

struct PatternRow {
  int64_t id = 0;
  std::string keys;
  int64_t elementId = 0;
  std::string attributeId;
  int64_t vinSchemaId = 0;
  std::optional<Timestamp> date;  // nullopt: NULL, empty or unreadable
  std::optional<int64_t> weight;
  int64_t yearFrom = 0;
  bool formula = false;  // the key holds "#"
};

struct EngineRow {
  int64_t id = 0;
  int64_t elementId = 0;
  std::string attributeId;
  std::optional<std::string> updatedOn, createdOn;
};

struct SpecRow {
  int64_t id = 0;
  int64_t elementId = 0;
  std::string attributeId;
  std::optional<std::string> updatedOn, createdOn, tobeQCed;
  bool isKey = false;
  int64_t schemaId = 0;
};

struct DefaultRow {
  int64_t elementId = 0;
  std::string value;
};

template <class T>
using Rows = std::shared_ptr<const std::vector<T>>;

class VinQueries {
 public:
  VinQueries(VinDatabase& db, bool cached, std::size_t cacheBytes);

  // nullopt: no usable row.
  Result<std::optional<int64_t>> DescriptorYear(const std::string& descriptor);
  // nullopt: no row. An unreadable row fails.
  Result<std::optional<WmiInfo>> Wmi(const std::string& code);
  Result<Rows<PatternRow>> Patterns(int64_t wmiId, int64_t year);
  Result<Rows<EngineRow>> EnginePatterns(const std::string& engineModel);
  // The make of a model: the first row, nullopt when none or unreadable.
  Result<std::optional<int64_t>> MakeOfModel(int64_t modelId);
  Result<Rows<int64_t>> WmiMakes(int64_t wmiId);
  Result<Rows<SpecRow>> SpecPatterns(const std::string& wmiCode, int64_t vehicleType, int64_t modelId, int64_t year);
  Result<Rows<DefaultRow>> Defaults(int64_t vehicleType);
  // The allowed characters per position for a WMI code and year (never fails:
  // failed reads give what the rule says they give).
  std::shared_ptr<const ValidCharMap> ValidChars(const std::string& wmiCode, int64_t year);
  // SUM(weight) of the codes; nullopt when NULL.
  Result<std::optional<int64_t>> ErrorWeight(const std::vector<int64_t>& codes);
  // The Name of a lookup row; nullopt when no usable row.
  Result<std::optional<std::string>> LookupName(std::string_view table, std::string_view id);

  // Runs fn with every read answered from the memo alone: nullopt when one of
  // them was not there (fn's outcome, built on a failed read, is dropped, and
  // nothing was read from the file or kept). Without a memo, always nullopt.
  template <class F>
  auto FromMemo(F&& fn) -> std::optional<std::invoke_result_t<F&>>;

  std::size_t CacheEntries() const;
  std::size_t CacheBytes() const;
  // Memo lookups answered from the memo, and those that read the database.
  std::uint64_t CacheHits() const { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t CacheMisses() const { return misses_.load(std::memory_order_relaxed); }

 private:
  // This thread's memo-only reading, while FromMemo runs.
  struct MemoOnly {
    bool on = false, missed = false;
    std::uint64_t hits = 0;  // counted only when the whole run was answered
  };
  static MemoOnly& memoOnly();
  void countHit();

  // A statement the file cannot prepare fails alike for good: its failure is
  // kept per memo and answered like a memoised row.
  std::optional<Error> unavailable(const void* cache) const;
  void markUnavailable(const void* cache, const Error& e);

  template <class V, class Load, class Cost>
  Result<V> memo(BoundedCache<V>* cache, const std::string& key, Load&& load, Cost&& cost);

  VinDatabase& db_;
  bool cached_;
  std::atomic<std::uint64_t> hits_{0}, misses_{0};
  mutable std::mutex unavailableMu_;
  std::vector<std::pair<const void*, Error>> unavailable_;
  std::atomic<bool> anyUnavailable_{false};
  std::unique_ptr<BoundedCache<std::optional<int64_t>>> descriptors_, makeOfModel_, errorWeights_;
  std::unique_ptr<BoundedCache<std::optional<WmiInfo>>> wmis_;
  std::unique_ptr<BoundedCache<Rows<PatternRow>>> patterns_;
  std::unique_ptr<BoundedCache<Rows<EngineRow>>> engines_;
  std::unique_ptr<BoundedCache<Rows<int64_t>>> wmiMakes_;
  std::unique_ptr<BoundedCache<Rows<SpecRow>>> specs_;
  std::unique_ptr<BoundedCache<Rows<DefaultRow>>> defaults_;
  std::unique_ptr<BoundedCache<std::shared_ptr<const ValidCharMap>>> validChars_;
  std::unique_ptr<BoundedCache<std::optional<std::string>>> lookups_;
};

template <class F>
auto VinQueries::FromMemo(F&& fn) -> std::optional<std::invoke_result_t<F&>> {
  if (!cached_) return std::nullopt;
  MemoOnly& m = memoOnly();
  m = MemoOnly{true, false, 0};
  struct Off {
    MemoOnly& m;
    ~Off() { m.on = false; }
  } off{m};
  auto r = fn();
  if (m.missed) return std::nullopt;
  hits_.fetch_add(m.hits, std::memory_order_relaxed);
  return r;
}

}  // namespace tw::vin
