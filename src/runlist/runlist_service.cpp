/*
 * Imports a CSV stream as one run list with its cars and their links. CreateRunlistFromCSVFor
 * loads the import flow, creates the run list, then alternates between advance, which parses
 * records into cars and links on the worker pool, and flush, which writes a full or final batch.
 * The first record is the header and fixes which column feeds which setter for the records after
 * it. Both halves share one ImportState, and each is awaited before the other starts, so it needs
 * no lock. A failure ends the loop but leaves earlier batches in place, and the summary goes out
 * before the result is returned.
 */
#include "runlist/runlist_service.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fmt/format.h>
#include <stdexcept>

#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "supabase/supabase_repository.hpp"
#include "core/ids.hpp"
#include "net/cancel.hpp"

namespace tw::runlist {
namespace {

// ---- setters ----

// Base-10 with an optional sign and nothing else; anything else leaves 0.
std::int64_t cellInt(std::string_view s) {
  std::string_view digits = s;
  // from_chars accepts a minus but no plus, so the plus is dropped here. Without the check that
  // follows, "+-5" would be read as -5.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return 0;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops at the first character it cannot use, so p has to reach the end: "12,500"
  // stops at the comma and gives 0, not 12. A value beyond 64 bits sets ec and gives 0 too.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return v;
}

// The text setters copy the cell, so a car keeps its values after the reader has moved on to the
// next record.
void setVIN(models::Car& c, std::string_view v) { c.VIN.assign(v); }
void setMake(models::Car& c, std::string_view v) { c.Make.assign(v); }
void setModel(models::Car& c, std::string_view v) { c.Model.assign(v); }
// A blank or malformed number does not fail the import; it is stored as 0 and cannot be told from
// a real 0 later.
void setYear(models::Car& c, std::string_view v) { c.Year = cellInt(v); }
void setTrim(models::Car& c, std::string_view v) { c.Trim.assign(v); }
void setExteriorColor(models::Car& c, std::string_view v) { c.ExteriorColor.assign(v); }
void setOdometer(models::Car& c, std::string_view v) { c.Odometer = cellInt(v); }
void setTransmission(models::Car& c, std::string_view v) { c.Transmission.assign(v); }
void setEngine(models::Car& c, std::string_view v) { c.Engine.assign(v); }
void setDetails(models::Car& c, std::string_view v) { c.Details.assign(v); }
void setBodyStyle(models::Car& c, std::string_view v) { c.BodyStyle.assign(v); }
void setDoors(models::Car& c, std::string_view v) { c.Doors = cellInt(v); }

// ---- import ----

enum class AdvanceResult { NeedMore, BatchFull, End, Empty, Error };

// What the import carries from piece to piece. cars and links run in parallel: advance adds one of
// each per record and flush takes both, so entry i of one belongs to entry i of the other. read
// leaves out the header, and inserted counts cars whose links were written as well.
struct ImportState {
  CsvReader reader;
  bool headerRead = false;
  const models::ImportFlowConfig* flow = nullptr;
  std::vector<MappingAction> actions;
  std::string runlistID;
  std::size_t batchSize = 500;
  std::vector<models::Car> cars;
  std::vector<models::RunlistCar> links;
  std::int64_t read = 0;
  std::int64_t inserted = 0;
  std::int64_t deleted = 0;
  ids::UUIDv4Batch ids;
};

// Reads records from `in` until the batch is full, the input is used up, the
// stream ends or an error.
AdvanceResult advance(ImportState& s, std::string_view& in, bool atEnd) {
  // in is a reference so that a call after BatchFull goes on where the last one stopped in the
  // same piece. With 1,200 data records and batches of 500, the calls give BatchFull twice and
  // then End with 200 cars waiting.
  for (;;) {
    switch (s.reader.Next(in, atEnd)) {
      case CsvReader::Step::NeedMore:
        return AdvanceResult::NeedMore;
      case CsvReader::Step::End:
        // A header with no records after it is End, not Empty: flush then has nothing to write and
        // the summary shows zero rows.
        return s.headerRead ? AdvanceResult::End : AdvanceResult::Empty;
      case CsvReader::Step::Error:
        return AdvanceResult::Error;
      case CsvReader::Step::Record:
        break;
    }
    if (!s.headerRead) {
      s.actions = buildMappingActions(*s.flow, headerLookup(s.reader));
      s.headerRead = true;
      continue;
    }
    ++s.read;
    models::Car car;
    // Choosing the id here lets the link be queued before the car is written, and tells a rollback
    // which cars to delete.
    car.CarID = s.ids.Next();
    applyActions(s.actions, s.reader, car);
    // The link copies CarID, so it has to be made before the car is moved away.
    s.links.push_back({s.runlistID, car.CarID});
    s.cars.push_back(std::move(car));
    if (s.cars.size() >= s.batchSize) return AdvanceResult::BatchFull;
  }
}

std::string summary(const ImportState& s) {
  std::string out = "=== Import Summary ===\n";
  out += fmt::format("Total CSV Rows Read: {}\n", s.read);
  out += fmt::format("Successfully Inserted: {}\n", s.inserted);
  out += fmt::format("Omitted/Deleted: {}\n", s.deleted);
  // Left out when only a header was read, since 0 / 0 is not a number.
  if (s.read > 0)
    out += fmt::format("Success Rate: {:.2f}%\n", static_cast<double>(s.inserted) / static_cast<double>(s.read) * 100);
  out += "======================\n";
  return out;
}

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so imports on several threads do not share a
  // buffer.
  localtime_r(&tt, &tm);
  return tm;
}

// The service-role repository behind the import's narrow interface.
class SupabaseRunlistRepo final : public RunlistRepo {
 public:
  // stop goes with each call except DeleteCars, which gets idOnly. RepoOf leaves idOnly null;
  // ForRequest supplies one.
  SupabaseRunlistRepo(std::shared_ptr<const supabase::SupabaseRepository> r, std::shared_ptr<net::CancelSignal> stop,
                      std::shared_ptr<net::CancelSignal> idOnly = nullptr)
      : r_(std::move(r)), stop_(std::move(stop)), idOnly_(std::move(idOnly)) {}
  std::shared_ptr<RunlistRepo> ForRequest(const std::string& requestId) override {
    // Null makes the import fall back to the repository it already has.
    if (requestId.empty()) return nullptr;
    // The deletes are bounded by their own limit, never stopped: their scope
    // only carries the id.
    return std::make_shared<SupabaseRunlistRepo>(r_, net::CancelSignal::Linked(stop_, requestId),
                                                 net::CancelSignal::Linked(nullptr, requestId));
  }
  // The arguments of these coroutines are taken by value because the frame has to own them across
  // the co_await.
  Task<Result<models::ImportFlow>> GetImportFlow(std::string id) override {
    co_return co_await r_->GetImportFlow(std::move(id), stop_);
  }
  Task<Result<models::Runlist>> CreateRunlist(models::Runlist rl) override {
    co_return co_await r_->CreateRunlist(std::move(rl), stop_);
  }
  Task<Status> CreateCars(std::vector<models::Car> cars) override {
    // A successful insert's value is dropped: the import chose the ids itself and needs nothing
    // back.
    auto rows = co_await r_->CreateCars(std::move(cars), stop_);
    if (!rows) co_return Fail(rows.error());
    co_return Status{};
  }
  Task<Status> CreateRunlistCars(std::vector<models::RunlistCar> links) override {
    co_return co_await r_->CreateRunlistCars(std::move(links), stop_);
  }
  Task<Status> DeleteCars(std::vector<std::string> ids, std::chrono::milliseconds limit) override {
    co_return co_await r_->DeleteCars(std::move(ids), limit, idOnly_);
  }

 private:
  std::shared_ptr<const supabase::SupabaseRepository> r_;
  std::shared_ptr<net::CancelSignal> stop_;
  std::shared_ptr<net::CancelSignal> idOnly_;
};

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

}  // namespace

std::shared_ptr<RunlistRepo> RepoOf(std::shared_ptr<const supabase::SupabaseRepository> repo,
                                    std::shared_ptr<net::CancelSignal> stop) {
  return std::make_shared<SupabaseRunlistRepo>(std::move(repo), std::move(stop));
}

// Built on first use and only read afterwards, so pool threads can share it. car_id is not a key,
// so a flow cannot overwrite the generated id.
const std::map<std::string, CarSetter, std::less<>>& carSetters() {
  static const std::map<std::string, CarSetter, std::less<>> kSetters = {
      {"vin", &setVIN},
      {"make", &setMake},
      {"model", &setModel},
      {"year", &setYear},
      {"trim", &setTrim},
      {"exterior_color", &setExteriorColor},
      {"odometer", &setOdometer},
      {"transmission", &setTransmission},
      {"engine", &setEngine},
      {"details", &setDetails},
      {"body_style", &setBodyStyle},
      {"doors", &setDoors},
  };
  return kSetters;
}

std::unordered_map<std::string, std::int64_t> headerLookup(const CsvReader& header) {
  std::unordered_map<std::string, std::int64_t> m;
  // "VIN,Make,VIN" gives VIN 2 and Make 1. Names are stored as the reader gives them, without
  // trimming or case folding, and the flow's header text has to match exactly.
  for (std::size_t i = 0; i < header.FieldCount(); ++i) m[std::string(header.Field(i))] = static_cast<std::int64_t>(i);
  return m;
}

std::vector<MappingAction> buildMappingActions(const models::ImportFlowConfig& flow,
                                               const std::unordered_map<std::string, std::int64_t>& header) {
  std::vector<MappingAction> actions;
  const auto& setters = carSetters();
  for (const auto& [attr, mapping] : flow) {
    auto s = setters.find(attr);
    // Attributes without a setter are skipped silently; the match is exact, so "VIN" does not find
    // "vin".
    if (s == setters.end()) continue;
    std::int64_t col = -1;
    if (!mapping.CSVHeader.empty()) {
      if (auto h = header.find(mapping.CSVHeader); h != header.end()) col = h->second;
    }
    // The header name wins, and the index serves only when the name is empty or not in this file.
    // For the header "VIN,Make", the name "Make" with index 0 gives column 1, while "Maker" with
    // index 0 gives column 0. An index beyond the header is kept, as applyActions checks it
    // against each record.
    if (col < 0 && mapping.ColumnIndex >= 0) col = mapping.ColumnIndex;
    if (col < 0) continue;
    actions.push_back({col, s->second});
  }
  return actions;
}

void applyActions(const std::vector<MappingAction>& actions, const CsvReader& record, models::Car& car) {
  // The width is taken per record, so a short record leaves the members of its absent columns
  // untouched. buildMappingActions drops negative columns, which is why only the upper bound is
  // tested before the cast.
  const auto n = static_cast<std::int64_t>(record.FieldCount());
  for (const auto& a : actions)
    if (a.columnIndex < n) a.set(car, record.Field(static_cast<std::size_t>(a.columnIndex)));
}

std::string NewUUIDv4() {
  ids::UUIDv4Batch s;
  return s.Next();
}

std::string DefaultRunlistName(std::chrono::system_clock::time_point t) {
  std::tm tm = localTime(t);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 stand for 2025-01.
  return fmt::format("Runlist {:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string DefaultAuctionDate(std::chrono::system_clock::time_point t) {
  std::tm tm = localTime(t);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

RunlistService::RunlistService(std::shared_ptr<RunlistRepo> repo, WorkerPool* pool, RunlistServiceOptions opt)
    : Repo(std::move(repo)), pool_(pool), opt_(std::move(opt)) {
  // Empty hooks are filled in here so that later code can call them untested. stopRequested may
  // stay empty and is tested at its use.
  if (!opt_.out) opt_.out = [](std::string_view s) { WriteAll(STDOUT_FILENO, s); };
  if (!opt_.now) opt_.now = [] { return std::chrono::system_clock::now(); };
  if (!opt_.log) opt_.log = [](std::string_view s) { LogLine(s); };
  // With 0, advance would report a full batch after each single record.
  if (opt_.batchSize == 0) opt_.batchSize = 500;
}

Task<std::vector<std::string>> RunlistService::rollback(RunlistRepo& repo, std::vector<std::string> ids) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers all attempts. With the default options and attempts that fail at once,
  // they start at 0, 250, 750, 1750, 3750 and 7750 ms; the next wait of 8000 ms would pass the
  // 10000 ms budget, so the loop gives up.
  const auto end = Clock::now() + opt_.rollbackBudget;
  auto wait = opt_.rollbackFirstWait;
  for (;;) {
    // At least 1 ms, because DeleteCars takes zero as no limit at all.
    auto limit = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()),
                          std::chrono::milliseconds(1));
    // The call consumes its vector, and ids is still needed for a retry or for the result.
    auto attempt = ids;
    auto st = co_await repo.DeleteCars(std::move(attempt), limit);
    if (st) co_return std::vector<std::string>{};
    // Narrows the next attempt to what may remain: if 500 ids were sent and the error names 100,
    // only those 100 are sent again. Without that detail the full list is kept.
    if (const auto* left = st.error().Detail<supabase::CarsLeft>()) ids = left->ids;
    if (Clock::now() + wait >= end) co_return ids;
    asio::steady_timer pause(co_await asio::this_coro::executor, wait);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    wait *= 2;
  }
}

Task<Result<models::Runlist>> RunlistService::CreateRunlistFromCSV(ByteSource& csv, std::string importFlowID,
                                                                    std::string auctionID, std::string name,
                                                                    std::string auctionDate) {
  return CreateRunlistFromCSVFor(nullptr, csv, std::move(importFlowID), std::move(auctionID), std::move(name),
                                 std::move(auctionDate));
}

Task<Result<models::Runlist>> RunlistService::CreateRunlistFromCSVFor(std::shared_ptr<net::CancelSignal> scope,
                                                                       ByteSource& csv, std::string importFlowID,
                                                                       std::string auctionID, std::string name,
                                                                       std::string auctionDate) {
  // repo stays in this frame for the whole import, since flush and rollback only refer to it.
  std::shared_ptr<RunlistRepo> repo = scope ? Repo->ForRequest(scope->RequestId()) : nullptr;
  if (!repo) repo = Repo;
  // Loaded before anything is written, so an unknown flow leaves no run list behind.
  auto flow = co_await repo->GetImportFlow(std::move(importFlowID));
  if (!flow) co_return Fail(flow.error().Wrap("failed to get import flow"));

  // Read once, so that the default name and date cannot fall on different sides of midnight.
  auto now = opt_.now();
  if (name.empty()) name = DefaultRunlistName(now);
  if (auctionDate.empty()) auctionDate = DefaultAuctionDate(now);

  // The id is left empty; the links use the one that comes back in created.
  models::Runlist want{"", std::move(auctionID), std::move(auctionDate), std::move(name), "pending"};
  auto created = co_await repo->CreateRunlist(std::move(want));
  if (!created) co_return Fail(created.error().Wrap("failed to create runlist"));

  ImportState s;
  // Points into flow, which is declared before s and therefore outlives it.
  s.flow = &flow->FlowJSON;
  s.runlistID = created->RunlistID;
  s.batchSize = opt_.batchSize;
  s.cars.reserve(s.batchSize);
  s.links.reserve(s.batchSize);

  std::optional<Error> failure;
  bool summaryDue = false;

  // Two requests per batch; a links failure deletes the batch's cars again.
  auto flush = [this, &repo](ImportState& st) -> Task<Status> {
    // Reached with no cars when End follows a full batch, as with exactly 1,000 records in batches
    // of 500, or a header alone.
    if (st.cars.empty()) co_return Status{};
    const auto n = static_cast<std::int64_t>(st.cars.size());
    std::vector<models::Car> cars;
    // The swap leaves st.cars empty for certain and hands its buffer to the request.
    cars.swap(st.cars);
    std::vector<std::string> ids;
    ids.reserve(st.links.size());
    // Copied before the links are given away, as both failure paths need the ids.
    for (const auto& l : st.links) ids.push_back(l.CarID);
    auto ins = co_await repo->CreateCars(std::move(cars));
    st.cars.reserve(st.batchSize);
    if (!ins) {
      st.links.clear();
      // Without an answer from the database (time limit, lost connection, an
      // answer that could not be read) the cars may have been written all the same.
      if (!supabase::PostgrestInfo(ins.error())) {
        // These deletions are not added to deleted, so the summary counts such cars under read
        // alone.
        auto left = co_await rollback(*repo, ids);
        if (!left.empty())
          opt_.log(fmt::format("runlist import: run list {}: an unconfirmed car insert may have left {} cars that "
                               "could not be deleted: {}",
                               st.runlistID, left.size(), joined(left)));
      }
      co_return Fail(ins.error().Wrap("failed to insert cars batch"));
    }
    std::vector<models::RunlistCar> links;
    links.swap(st.links);
    st.links.reserve(st.batchSize);
    auto linked = co_await repo->CreateRunlistCars(std::move(links));
    if (!linked) {
      opt_.out(fmt::format("Batch insertion of links failed. Rolling back {} cars...\n", n));
      auto left = co_await rollback(*repo, ids);
      // Only confirmed deletions count: of 500 cars with 3 left over, 497 are added.
      st.deleted += n - static_cast<std::int64_t>(left.size());
      if (!left.empty())
        opt_.log(fmt::format("runlist import: run list {}: {} cars of a batch whose links failed could not be "
                             "deleted; remove them by hand: {}",
                             st.runlistID, left.size(), joined(left)));
      co_return Fail(linked.error().Wrap("failed to insert runlist links batch"));
    }
    st.inserted += n;
    co_return Status{};
  };

  bool done = false;
  while (!done) {
    auto piece = co_await csv.Next();
    if (!piece) {
      failure = piece.error().Wrap(s.headerRead ? "failed to read csv record" : "failed to read csv header");
      break;
    }
    // in is a view of piece, which has to live until the inner loop is done. An empty piece means
    // the stream has ended; it is still passed on, with atEnd telling the reader that no more
    // bytes will come.
    std::string_view in = *piece;
    const bool atEnd = in.empty();
    for (;;) {
      AdvanceResult r = co_await RunOnPool(pool_, [&] { return advance(s, in, atEnd); });
      if (s.headerRead) summaryDue = true;
      // Cars short of a full batch wait in s for the next piece, so batch sizes do not depend on
      // how the stream is cut.
      if (r == AdvanceResult::NeedMore) break;
      if (r == AdvanceResult::Empty) co_return std::move(*created);  // no record at all: no summary
      if (r == AdvanceResult::Error) {
        // Records parsed since the last flush are dropped: an error after 1,200 good records
        // leaves 1,000 inserted and a success rate of 83.33%.
        failure = s.reader.error().Wrap(s.headerRead ? "failed to read csv record" : "failed to read csv header");
        done = true;
        break;
      }
      // Asked before the last, partly filled batch too; its records then count as read but not as
      // inserted.
      if (opt_.stopRequested && opt_.stopRequested()) {
        failure = Error(ErrImportStopped);
        done = true;
        break;
      }
      auto st = co_await flush(s);
      if (!st) {
        failure = st.error();
        done = true;
        break;
      }
      if (r == AdvanceResult::End) {
        done = true;
        break;
      }
    }
  }
  // Printed for a failed import as well, so the operator sees how far it got.
  if (summaryDue) opt_.out(summary(s));
  if (failure) co_return Fail(std::move(*failure));
  co_return std::move(*created);
}

}  // namespace tw::runlist
