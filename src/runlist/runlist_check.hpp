// The run-list check: the upload's CSV read through its import flow exactly as
// the import reads it, each row's VIN decoded locally, and a report of what is
// wrong per row. Nothing is written.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "http/shape.hpp"
#include "runlist/byte_source.hpp"
#include "runlist/runlist_service.hpp"

namespace tw {
class WorkerPool;
}
namespace tw::net {
class CancelSignal;
}
namespace tw::vin {
class VinDecoder;
}

namespace tw::runlist {

// The stable finding codes, in the report's order.
enum class FindingCode {
  VinMissing,
  VinLength,
  VinCharacters,
  CheckDigit,
  WmiUnknown,
  YearMismatch,
  MakeMismatch,
  DuplicateVin,
};
inline constexpr std::size_t kFindingCodes = 8;
std::string_view FindingCodeName(FindingCode c);

struct CheckFinding {
  FindingCode code;
  std::string text;
};

struct CheckDecoded {
  std::optional<std::int64_t> year;
  std::string make;
  std::string model;
};

// One data row with at least one finding.
struct CheckEntry {
  std::int64_t row = 0;  // as in the file: the header is row 1
  std::string vin;       // the mapped cell as read
  std::optional<CheckDecoded> decoded;
  std::vector<CheckFinding> findings;
};

struct CheckReport {
  std::int64_t rows = 0;  // data rows read
  std::int64_t rowsWithFindings = 0;
  std::array<std::int64_t, kFindingCodes> byCode{};
  bool truncated = false;  // more rows had findings than entries holds
  std::vector<CheckEntry> entries;
};

// The answer's bytes, written once.
std::string WriteCheckReport(const CheckReport& r);
// The answer, for the API document.
const http::Shape& RunlistCheckReportShape();

// What the check handler needs of the service.
class RunlistChecker {
 public:
  virtual ~RunlistChecker() = default;
  // csv must stay valid until the task ends; gone (may be null) stops the reading.
  virtual Task<Result<CheckReport>> CheckRunlistCSV(ByteSource& csv, std::string importFlowID,
                                                    std::shared_ptr<net::CancelSignal> gone) = 0;
};

struct RunlistCheckOptions {
  std::size_t maxEntries = 10000;
};

class RunlistCheckService final : public RunlistChecker {
 public:
  // pool may be null: rows are then checked on the calling thread.
  RunlistCheckService(std::shared_ptr<RunlistRepo> repo, std::shared_ptr<vin::VinDecoder> decoder, WorkerPool* pool,
                      RunlistCheckOptions opt = {});

  Task<Result<CheckReport>> CheckRunlistCSV(ByteSource& csv, std::string importFlowID,
                                            std::shared_ptr<net::CancelSignal> gone) override;

 private:
  std::shared_ptr<RunlistRepo> repo_;
  std::shared_ptr<vin::VinDecoder> decoder_;
  WorkerPool* pool_;
  RunlistCheckOptions opt_;
};

// Earlier rows by VIN in little memory: 17-character VINs of letters and digits
// (and other short keys of them) are packed exactly; any other key is kept as a
// 64-bit hash.
// At most `limit` distinct keys are kept (24 bytes a slot), so a huge upload
// cannot grow the table without bound; later new keys are only looked up.
class SeenVins {
 public:
  explicit SeenVins(std::size_t limit = 1'000'000) : limit_(limit) {}
  // The row the key was first seen on, or 0 (and the key is recorded for row
  // while there is room).
  std::int64_t FirstOrAdd(std::string_view key, std::int64_t row);
  std::size_t size() const { return used_; }

 private:
  std::size_t limit_;
  struct Slot {
    std::uint64_t a = 0, b = 0;  // b == 0: empty
    std::int64_t row = 0;
  };
  void grow();
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace tw::runlist
