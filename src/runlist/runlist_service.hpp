// The run-list import: one run list, then the CSV's records as cars and links in
// batches of 500, each batch two requests (three when its links fail and its cars
// are deleted again). Records are streamed; CSV work runs on the worker pool.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "runlist/byte_source.hpp"
#include "runlist/csv_reader.hpp"
#include "supabase/models.hpp"

namespace tw {
class WorkerPool;
}
namespace tw::supabase {
class SupabaseRepository;
}
namespace tw::net {
class CancelSignal;
}

namespace tw::runlist {

// The repository operations the import uses.
class RunlistRepo {
 public:
  virtual ~RunlistRepo() = default;
  virtual Task<Result<models::ImportFlow>> GetImportFlow(std::string flowID) = 0;
  virtual Task<Result<models::Runlist>> CreateRunlist(models::Runlist r) = 0;
  virtual Task<Status> CreateCars(std::vector<models::Car> cars) = 0;
  virtual Task<Status> CreateRunlistCars(std::vector<models::RunlistCar> links) = 0;
  // limit: the call's time limit (zero: none). A failure may carry the ids that
  // could still be there (supabase::CarsLeft); without it, all of them.
  virtual Task<Status> DeleteCars(std::vector<std::string> carIDs, std::chrono::milliseconds limit) = 0;
  // This repository for one request: its calls send the request's id. Null: this
  // one serves as it is.
  virtual std::shared_ptr<RunlistRepo> ForRequest(const std::string& /*requestId*/) { return nullptr; }
};

// The service-role repository as a RunlistRepo. stop, when given, ends its calls
// early once emitted (the server gave up waiting), except the rollback's deletes,
// which are bounded by their own limit instead.
std::shared_ptr<RunlistRepo> RepoOf(std::shared_ptr<const supabase::SupabaseRepository> repo,
                                    std::shared_ptr<net::CancelSignal> stop = nullptr);

// What the upload handler needs of the service.
class RunlistImporter {
 public:
  virtual ~RunlistImporter() = default;
  // csv must stay valid until the task ends.
  virtual Task<Result<models::Runlist>> CreateRunlistFromCSV(ByteSource& csv, std::string importFlowID,
                                                             std::string auctionID, std::string name,
                                                             std::string auctionDate) = 0;
  // The same on behalf of a request: its database calls send the request's id
  // (scope's); the client going away does not stop the import.
  virtual Task<Result<models::Runlist>> CreateRunlistFromCSVFor(std::shared_ptr<net::CancelSignal> /*scope*/,
                                                                ByteSource& csv, std::string importFlowID,
                                                                std::string auctionID, std::string name,
                                                                std::string auctionDate) {
    return CreateRunlistFromCSV(csv, std::move(importFlowID), std::move(auctionID), std::move(name),
                                std::move(auctionDate));
  }
};

// ---- row mapping ----

using CarSetter = void (*)(models::Car&, std::string_view);
// The twelve attribute names an import flow can use.
const std::map<std::string, CarSetter, std::less<>>& carSetters();

struct MappingAction {
  std::int64_t columnIndex;
  CarSetter set;
};

// Header text -> column; a repeated header keeps its last column.
std::unordered_map<std::string, std::int64_t> headerLookup(const CsvReader& header);
std::vector<MappingAction> buildMappingActions(const models::ImportFlowConfig& flow,
                                               const std::unordered_map<std::string, std::int64_t>& header);
// Applies every action whose column the record has.
void applyActions(const std::vector<MappingAction>& actions, const CsvReader& record, models::Car& car);

// A random version-4 UUID, lower-case hyphenated. Throws when the random source fails.
std::string NewUUIDv4();

// ---- service ----

struct RunlistServiceOptions {
  // The summary block and the rollback line; default: standard output.
  std::function<void(std::string_view)> out;
  // Local time for the default name and date; default: the clock.
  std::function<std::chrono::system_clock::time_point()> now;
  std::size_t batchSize = 500;
  // Asked before each batch is written: true stops the import there (the server is
  // shutting down), so no batch is ever left with cars but without their links.
  std::function<bool()> stopRequested;
  // The process log, for cars a rollback could not delete; default: LogLine.
  std::function<void(std::string_view)> log;
  // A rollback's deletion is retried with doubling waits from rollbackFirstWait
  // while rollbackBudget lasts; each attempt gets what is left of it as its limit.
  std::chrono::milliseconds rollbackBudget{10000};
  std::chrono::milliseconds rollbackFirstWait{250};
};

inline constexpr ErrorIdentity ErrImportStopped{"import stopped: the server is shutting down"};

class RunlistService final : public RunlistImporter {
 public:
  // pool may be null: the CSV is then read on the calling thread.
  RunlistService(std::shared_ptr<RunlistRepo> repo, WorkerPool* pool, RunlistServiceOptions opt = {});

  Task<Result<models::Runlist>> CreateRunlistFromCSV(ByteSource& csv, std::string importFlowID, std::string auctionID,
                                                     std::string name, std::string auctionDate) override;
  Task<Result<models::Runlist>> CreateRunlistFromCSVFor(std::shared_ptr<net::CancelSignal> scope, ByteSource& csv,
                                                        std::string importFlowID, std::string auctionID,
                                                        std::string name, std::string auctionDate) override;

  std::shared_ptr<RunlistRepo> Repo;

 private:
  // Deletes a batch's cars again, retried within the budget; the ids that may
  // still be there.
  Task<std::vector<std::string>> rollback(RunlistRepo& repo, std::vector<std::string> ids);

  WorkerPool* pool_;
  RunlistServiceOptions opt_;
};

// "Runlist YYYY-MM-DD HH:MM:SS" and "YYYY-MM-DD" in local time.
std::string DefaultRunlistName(std::chrono::system_clock::time_point t);
std::string DefaultAuctionDate(std::chrono::system_clock::time_point t);

}  // namespace tw::runlist
