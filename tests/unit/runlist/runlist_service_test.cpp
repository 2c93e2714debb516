// The import against a scripted repository: requests per batch, rollback, the
// summary block, the error texts, and the row mapping.
#include "runlist/runlist_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <ctime>
#include <set>

#include "core/worker_pool.hpp"
#include "supabase/supabase_repository.hpp"

namespace tw::runlist {
namespace {

// Records each request in order and fails where a test tells it to. Batches are stored even if
// their request fails, so a test can compare the ids sent for deletion with those sent for
// insertion.
class FakeRepo : public RunlistRepo {
 public:
  std::vector<std::string> calls;  // "op:size"
  std::vector<std::vector<models::Car>> carBatches;
  std::vector<std::vector<models::RunlistCar>> linkBatches;
  std::vector<std::vector<std::string>> deleted;
  models::Runlist lastRunlist;
  std::optional<Error> flowError, runlistError;
  // -1 matches no batch, so nothing fails by default.
  int failCarsAt = -1, failLinksAt = -1;  // 0-based batch
  models::ImportFlow flow;
  std::function<void()> whileCarsInsert;  // runs inside each cars request
  std::optional<Error> carsError;          // the failure of the failCarsAt batch
  // Delete outcomes in order (an id count that failed: 0 = success, -1 = all of
  // them, n = the last n ids, named in CarsLeft); past the end, success.
  std::vector<int> deletePlan;
  // The time limit passed with each deletion, to be compared with the rollback budget.
  std::vector<std::chrono::milliseconds> deleteLimits;

  Task<Result<models::ImportFlow>> GetImportFlow(std::string id) override {
    calls.push_back("flow:" + id);
    if (flowError) co_return Fail(*flowError);
    co_return flow;
  }
  Task<Result<models::Runlist>> CreateRunlist(models::Runlist r) override {
    calls.push_back("runlist");
    // Copied before the id is assigned below, so a test can see that the service sent none.
    lastRunlist = r;
    if (runlistError) co_return Fail(*runlistError);
    r.RunlistID = "0b4c2c1e-0000-4000-8000-000000000001";
    co_return r;
  }
  Task<Status> CreateCars(std::vector<models::Car> cars) override {
    calls.push_back("cars:" + std::to_string(cars.size()));
    // Runs before the batch is stored: during the second request carBatches.size() is still 1.
    if (whileCarsInsert) whileCarsInsert();
    // The number of batches stored so far is the 0-based index of this one.
    int i = static_cast<int>(carBatches.size());
    carBatches.push_back(std::move(cars));
    if (i == failCarsAt)
      co_return Fail(carsError ? *carsError : supabase::PostgrestError(400, R"({"code":"22P02","message":"bad"})"));
    co_return Status{};
  }
  Task<Status> CreateRunlistCars(std::vector<models::RunlistCar> links) override {
    calls.push_back("links:" + std::to_string(links.size()));
    int i = static_cast<int>(linkBatches.size());
    linkBatches.push_back(std::move(links));
    if (i == failLinksAt)
      co_return Fail(supabase::PostgrestError(409, R"({"code":"23503","message":"fk refused","details":null})"));
    co_return Status{};
  }
  Task<Status> DeleteCars(std::vector<std::string> ids, std::chrono::milliseconds limit) override {
    calls.push_back("delete:" + std::to_string(ids.size()));
    deleteLimits.push_back(limit);
    deleted.push_back(ids);
    // The first deletion is attempt 0. Once the plan is used up, further attempts succeed.
    std::size_t attempt = deleted.size() - 1;
    int failed = attempt < deletePlan.size() ? deletePlan[attempt] : 0;
    if (failed == 0) co_return Status{};
    auto left = std::make_shared<supabase::CarsLeft>();
    // No detail is attached, so the caller can't tell which cars went and has to take all of them
    // as possibly left.
    if (failed < 0) co_return Fail("context deadline exceeded");
    // Takes the tail of the list: with 500 ids and a plan of 100, those at 400 to 499. The min
    // keeps the iterator inside the list when a retry asks for fewer ids than the plan names.
    left->ids.assign(ids.end() - std::min<std::ptrdiff_t>(failed, static_cast<std::ptrdiff_t>(ids.size())), ids.end());
    co_return Fail(Error("supabase 503: unavailable").WithDetail(left));
  }
};

// A body that breaks off: one good piece at most, then an error on each further call.
class FailingSource : public ByteSource {
 public:
  // first: handed out before the failure ("" fails at once)
  explicit FailingSource(std::string first) : first_(std::move(first)) {}
  Task<Result<std::string_view>> Next() override {
    if (!sent_ && !first_.empty()) {
      sent_ = true;
      // The view points into the member, so it stays valid as long as the source does.
      co_return std::string_view(first_);
    }
    co_return Fail("multipart: unexpected end of body");
  }

 private:
  std::string first_;
  bool sent_ = false;
};

// Column indexes are all 0, so a mapping that ignored the header names would put the VIN into each
// attribute. \"color\" is not an attribute the mapping knows, and has no effect.
models::ImportFlow byHeaders() {
  models::ImportFlow f;
  f.ImportFlowID = "flow-1";
  f.FlowJSON = {{"vin", {"VIN", 0}}, {"make", {"Make", 0}}, {"year", {"Year", 0}}, {"color", {"Color", 0}}};
  return f;
}

// Each record can be told by its number: record 1000 is VIN1000 with Make6, since 1000 modulo 7 is
// 6.
std::string csvWith(int records) {
  std::string s = "VIN,Make,Year\n";
  for (int i = 0; i < records; ++i) s += "VIN" + std::to_string(i) + ",Make" + std::to_string(i % 7) + ",2019\n";
  return s;
}

struct Run {
  // Starts as a failure, so a coroutine that never finishes can't pass for a success.
  Result<models::Runlist> result = Fail("not run");
  std::string out;
  std::vector<std::string> log;  // process-log lines
};

// Runs one import to its end with output, log and clock replaced. The repository stays with the
// test, which looks into it afterwards.
Run run(FakeRepo& repo, ByteSource& src, WorkerPool* pool = nullptr, std::size_t batch = 500,
        std::string name = "Sale", std::string date = "2024-05-01", std::function<bool()> stop = {},
        std::function<void(RunlistServiceOptions&)> tweak = {}) {
  Run r;
  RunlistServiceOptions opt;
  opt.log = [&r](std::string_view s) { r.log.push_back(std::string(s)); };
  // Runs before the assignments below, so a tweak can set the rollback times or replace the log,
  // but its values for stop, output, clock and batch size would be overwritten.
  if (tweak) tweak(opt);
  opt.stopRequested = std::move(stop);
  opt.out = [&r](std::string_view s) { r.out.append(s); };
  // A fixed clock makes the default name and date predictable.
  opt.now = [] { return std::chrono::system_clock::from_time_t(1714563245); };  // 2024-05-01 11:34:05 UTC
  opt.batchSize = batch;
  RunlistService svc(std::shared_ptr<RunlistRepo>(&repo, [](RunlistRepo*) {}), pool, opt);
  asio::io_context ioc;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        r.result = co_await svc.CreateRunlistFromCSV(src, "flow-1", "auction-9", name, date);
      },
      asio::detached);
  ioc.run();
  return r;
}

// The expected block, character by character. A null rate leaves out that line, as in a file
// without records, where there is nothing to divide by.
std::string summary(int read, int inserted, int deleted, const char* rate) {
  std::string s = "=== Import Summary ===\nTotal CSV Rows Read: " + std::to_string(read) +
                  "\nSuccessfully Inserted: " + std::to_string(inserted) + "\nOmitted/Deleted: " + std::to_string(deleted) +
                  "\n";
  if (rate) s += std::string("Success Rate: ") + rate + "%\n";
  return s + "======================\n";
}

TEST(RunlistService, ThreeBatchesForOneThousandAndOneRecords) {
  WorkerPool pool(2);
  // Once without and once with a worker pool: the requests, their order and the output must be the
  // same.
  for (WorkerPool* p : {static_cast<WorkerPool*>(nullptr), &pool}) {
    FakeRepo repo;
    repo.flow = byHeaders();
    StringSource src(csvWith(1001), 333);  // pieces that end mid-record
    auto r = run(repo, src, p);
    ASSERT_TRUE(r.result) << r.result.error().text();
    EXPECT_EQ(r.result->RunlistID, "0b4c2c1e-0000-4000-8000-000000000001");
    EXPECT_EQ(r.result->Status, "pending");
    // 1001 records at 500 a batch make 500, 500 and 1. The cars of a batch go before its links,
    // because a link refers to a car that must exist.
    EXPECT_EQ(repo.calls, (std::vector<std::string>{"flow:flow-1", "runlist", "cars:500", "links:500", "cars:500",
                                                    "links:500", "cars:1", "links:1"}));
    EXPECT_EQ(r.out, summary(1001, 1001, 0, "100.00"));
    EXPECT_EQ(repo.lastRunlist.AuctionID, "auction-9");
    EXPECT_EQ(repo.lastRunlist.AuctionDate, "2024-05-01");
    EXPECT_EQ(repo.lastRunlist.Name, "Sale");
    EXPECT_EQ(repo.lastRunlist.Status, "pending");
    EXPECT_EQ(repo.lastRunlist.RunlistID, "");

    std::set<std::string> ids;
    // The 4 at the start of the third group is the UUID version, and 8, 9, a or b at the start of
    // the fourth its variant.
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (std::size_t b = 0; b < repo.carBatches.size(); ++b) {
      for (std::size_t i = 0; i < repo.carBatches[b].size(); ++i) {
        const auto& c = repo.carBatches[b][i];
        EXPECT_TRUE(std::regex_match(c.CarID, v4)) << c.CarID;
        ids.insert(c.CarID);
        // Link i of a batch belongs to car i, so both lists keep the order of the records.
        EXPECT_EQ(repo.linkBatches[b][i].CarID, c.CarID);
        EXPECT_EQ(repo.linkBatches[b][i].RunlistID, "0b4c2c1e-0000-4000-8000-000000000001");
      }
    }
    // The set drops duplicates, so the full count means that no id was used twice, across batches
    // too.
    EXPECT_EQ(ids.size(), 1001u);
    // The third batch holds just the record with number 1000.
    const auto& last = repo.carBatches[2][0];
    EXPECT_EQ(last.VIN, "VIN1000");
    EXPECT_EQ(last.Make, "Make6");
    EXPECT_EQ(last.Year, 2019);
  }
}

TEST(RunlistService, LinksFailureDeletesThatBatchOnly) {
  FakeRepo repo;
  repo.flow = byHeaders();
  // Index 1 is the second batch: the first is complete by then, and the third must not be sent.
  repo.failLinksAt = 1;
  StringSource src(csvWith(1001));
  auto r = run(repo, src);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(), "failed to insert runlist links batch: 23503: fk refused");
  // The cause can still be recognised under the added prefix.
  EXPECT_TRUE(is(r.result.error(), supabase::ErrForeignKeyViolation));
  EXPECT_EQ(repo.calls, (std::vector<std::string>{"flow:flow-1", "runlist", "cars:500", "links:500", "cars:500",
                                                  "links:500", "delete:500"}));
  ASSERT_EQ(repo.deleted.size(), 1u);
  // Only the cars of the failed batch go; the first batch keeps its cars and links.
  for (std::size_t i = 0; i < 500; ++i) EXPECT_EQ(repo.deleted[0][i], repo.carBatches[1][i].CarID);
  // The import stopped after reading 1000 records, so the last one isn't counted. 500 of 1000
  // stayed, hence 50.00.
  EXPECT_EQ(r.out, "Batch insertion of links failed. Rolling back 500 cars...\n" + summary(1000, 500, 500, "50.00"));
}

// The rollback's deletion is retried within its budget; the summary counts the
// cars really deleted and the process log names every car that may be left.
TEST(RunlistService, RollbackRetriesAndCountsHonestly) {
  struct Case {
    const char* name;
    // One number per deletion, as in FakeRepo::deletePlan. The 64 failures are meant to outlast
    // the retries that fit into the budget, because after the end of the plan a deletion would
    // succeed.
    std::vector<int> plan;
    std::size_t left;  // ids named in the log line
    bool giveUp;       // the budget ran out
  };
  const Case cases[] = {
      {"fails once, then deletes", {-1}, 0, false},
      {"one slice fails, then all go", {100}, 0, false},
      {"one slice fails every time", std::vector<int>(64, 100), 100, true},
      {"fails every time", std::vector<int>(64, -1), 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRepo repo;
    repo.flow = byHeaders();
    repo.failLinksAt = 1;
    repo.deletePlan = c.plan;
    StringSource src(csvWith(1001));
    auto budget = std::chrono::milliseconds(60);
    // The short budget and first wait keep the hopeless cases down to milliseconds.
    auto r = run(repo, src, nullptr, 500, "Sale", "2024-05-01", {}, [&](RunlistServiceOptions& o) {
      o.rollbackBudget = budget;
      o.rollbackFirstWait = std::chrono::milliseconds(2);
    });
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().text(), "failed to insert runlist links batch: 23503: fk refused");
    ASSERT_GE(repo.deleted.size(), 2u);
    EXPECT_EQ(repo.deleted[0].size(), 500u);
    // A retry asks only for what may be left.
    if (c.plan[0] > 0) {
      // After a partial failure the second request holds the 100 ids named as left, not all 500
      // again.
      EXPECT_EQ(repo.deleted[1].size(), static_cast<std::size_t>(c.plan[0]));
    }
    if (!c.giveUp) {
      // One retry was enough, and no further deletion follows a success.
      EXPECT_EQ(repo.deleted.size(), 2u);
    }
    // The limit of each attempt is positive and no larger than the whole budget, so a single
    // request can't run past it by its own limit.
    for (auto l : repo.deleteLimits) EXPECT_TRUE(l.count() >= 1 && l <= budget) << l.count();
    // With 100 cars left the summary says 400 deleted, with 500 left it says 0. The success rate
    // stays at 50.00 because it depends on the inserted cars, not on the deleted ones.
    const auto deleted = 500 - static_cast<int>(c.left);
    EXPECT_EQ(r.out, "Batch insertion of links failed. Rolling back 500 cars...\n" +
                         summary(1000, 500, deleted, "50.00"));
    if (c.left == 0) {
      // Retries that succeed in the end leave no trace in the log.
      EXPECT_TRUE(r.log.empty());
      continue;
    }
    // One line for the whole rollback, not one per failed attempt.
    ASSERT_EQ(r.log.size(), 1u);
    const std::string& line = r.log[0];
    EXPECT_NE(line.find("run list 0b4c2c1e-0000-4000-8000-000000000001"), std::string::npos) << line;
    EXPECT_NE(line.find(std::to_string(c.left) + " cars"), std::string::npos) << line;
    std::string ids;
    // The fake leaves the tail of the batch, so the ids start at 500 - left, for example at 400.
    // They are expected in batch order, separated by commas.
    for (std::size_t i = 500 - c.left; i < 500; ++i) ids += (ids.empty() ? "" : ",") + repo.carBatches[1][i].CarID;
    EXPECT_TRUE(line.ends_with(": " + ids)) << line;
  }
}

// A car insert that ended without an answer may have written the cars: they are
// deleted again, quietly (they were never counted), and the answer stays the same.
TEST(RunlistService, UnconfirmedCarInsertIsCleanedUp) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "database answered" : "no answer");
    FakeRepo repo;
    repo.flow = byHeaders();
    repo.failCarsAt = 0;
    // A plain error instead of a database answer: the request may have been carried out before the
    // time ran out.
    if (!answered) repo.carsError = Error("POST http://db/rest/v1/cars: context deadline exceeded");
    StringSource src(csvWith(3));
    auto r = run(repo, src);
    ASSERT_FALSE(r.result);
    if (answered) {
      // The database refused the insert, so no cars were written and there is nothing to delete.
      EXPECT_EQ(repo.calls, (std::vector<std::string>{"flow:flow-1", "runlist", "cars:3"}));
    } else {
      EXPECT_EQ(r.result.error().text(), "failed to insert cars batch: POST http://db/rest/v1/cars: context deadline exceeded");
      // The ids were made by the service before the insert, so it can delete the cars without
      // knowing whether they exist.
      EXPECT_EQ(repo.calls, (std::vector<std::string>{"flow:flow-1", "runlist", "cars:3", "delete:3"}));
      EXPECT_EQ(repo.deleted[0][2], repo.carBatches[0][2].CarID);
    }
    // The same in both cases: three records read, none inserted, and the clean-up deletion is not
    // counted as deleted.
    EXPECT_EQ(r.out, summary(3, 0, 0, "0.00"));
    EXPECT_TRUE(r.log.empty());
  }
}

// A stop asked for while a batch is being written lets that batch finish, cars and
// links, and ends the import before the next one, with its summary.
TEST(RunlistService, StopsBetweenBatchesOnly) {
  FakeRepo repo;
  repo.flow = byHeaders();
  bool stop = false;
  repo.whileCarsInsert = [&] {
    // The hook sees the number of batches stored before the current one, so 1 means the second is
    // on its way.
    if (repo.carBatches.size() == 1) stop = true;  // during the second batch's cars
  };
  StringSource src(csvWith(1800), 700);
  auto r = run(repo, src, nullptr, 500, "Sale", "2024-05-01", [&] { return stop; });
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(is(r.result.error(), ErrImportStopped));
  EXPECT_EQ(r.result.error().text(), "import stopped: the server is shutting down");
  // The links of the second batch are still written after the stop; without them its 500 cars
  // would belong to no run list.
  EXPECT_EQ(repo.calls,
            (std::vector<std::string>{"flow:flow-1", "runlist", "cars:500", "links:500", "cars:500", "links:500"}));
  // The third batch had been read but not written: 1500 read, 1000 inserted, which is 66.67
  // percent. Nothing is rolled back, as both written batches are complete.
  EXPECT_EQ(r.out, summary(1500, 1000, 0, "66.67"));
}

TEST(RunlistService, Failures) {
  struct Case {
    std::string name;
    std::function<void(FakeRepo&)> setup;
    std::string csv;
    std::size_t batch;
    std::string error;
    std::vector<std::string> calls;
    std::string out;
  } cases[] = {
      {"unknown flow", [](FakeRepo& r) { r.flowError = Error(supabase::ErrImportFlowNotFound); }, "a\n1\n", 500,
       "failed to get import flow: import flow not found", {"flow:flow-1"}, ""},
      {"runlist refused", [](FakeRepo& r) { r.runlistError = supabase::PostgrestError(400, R"({"code":"22007","message":"bad date"})"); },
       "a\n1\n", 500, "failed to create runlist: 22007: bad date", {"flow:flow-1", "runlist"}, ""},
      {"cars refused", [](FakeRepo& r) { r.failCarsAt = 0; }, "VIN\n1\n", 500,
       "failed to insert cars batch: 22P02: bad", {"flow:flow-1", "runlist", "cars:1"}, summary(1, 0, 0, "0.00")},
      {"bad header", [](FakeRepo&) {}, "\"VIN\n", 500,
       "failed to read csv header: parse error on line 1, column 6: extraneous or missing \" in quoted field",
       {"flow:flow-1", "runlist"}, ""},
      {"short record after a flushed batch", [](FakeRepo&) {}, "VIN,Make\n1,a\n2,b\n3\n", 2,
       "failed to read csv record: record on line 4: wrong number of fields",
       {"flow:flow-1", "runlist", "cars:2", "links:2"}, summary(2, 2, 0, "100.00")},
  };
  for (const auto& c : cases) {
    FakeRepo repo;
    repo.flow = byHeaders();
    c.setup(repo);
    StringSource src(c.csv);
    auto r = run(repo, src, nullptr, c.batch);
    ASSERT_FALSE(r.result) << c.name;
    EXPECT_EQ(r.result.error().text(), c.error) << c.name;
    // The exact list also shows that none of these failures triggers a deletion.
    EXPECT_EQ(repo.calls, c.calls) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  // The cause keeps its identity through the wrapping.
  FakeRepo repo;
  repo.flowError = Error(supabase::ErrImportFlowNotFound);
  StringSource src("a\n");
  // The test for identity works on the cause, not on the text, which has a prefix by now.
  EXPECT_TRUE(is(run(repo, src).result.error(), supabase::ErrImportFlowNotFound));
}

TEST(RunlistService, SourceFailure) {
  FakeRepo repo;
  repo.flow = byHeaders();
  // One whole record arrives before the failure. It is counted as read, but the batch was not
  // full, so no cars are sent and the summary shows 0 inserted.
  FailingSource src("VIN\nA\n");
  auto r = run(repo, src);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(), "failed to read csv record: multipart: unexpected end of body");
  EXPECT_EQ(r.out, summary(1, 0, 0, "0.00"));
  FakeRepo repo2;
  FailingSource nothing("");
  // With no bytes at all the failure meets the header, hence the other prefix.
  EXPECT_EQ(run(repo2, nothing).result.error().text(), "failed to read csv header: multipart: unexpected end of body");
}

TEST(RunlistService, HeaderOnlyAndEmptyFiles) {
  {
    FakeRepo repo;
    StringSource src("VIN,Make\r\n");
    auto r = run(repo, src);
    ASSERT_TRUE(r.result);
    // The run list is created even though no cars follow.
    EXPECT_EQ(repo.calls, (std::vector<std::string>{"flow:flow-1", "runlist"}));
    EXPECT_EQ(r.out, summary(0, 0, 0, nullptr));
  }
  // Blank lines count as nothing, so the second file has no header either. Both imports succeed
  // without printing a summary, unlike the file with only a header.
  for (const char* empty : {"", "\n\r\n"}) {
    FakeRepo repo;
    StringSource src(empty);
    auto r = run(repo, src);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.out, "");
  }
}

TEST(RunlistService, Defaults) {
  // The default name contains a time of day, so the zone is pinned to UTC to get 11:34:05 on any
  // machine. The setting holds for the whole process from here on.
  setenv("TZ", "UTC", 1);
  tzset();
  FakeRepo repo;
  StringSource src("");
  // Empty name and date ask for the defaults, which come from the fixed clock in run().
  ASSERT_TRUE(run(repo, src, nullptr, 500, "", "").result);
  EXPECT_EQ(repo.lastRunlist.Name, "Runlist 2024-05-01 11:34:05");
  EXPECT_EQ(repo.lastRunlist.AuctionDate, "2024-05-01");
}

// ---- mapping ----

TEST(CarSetters, EachAttribute) {
  struct Case {
    const char* attr;
    const char* cell;
    // Reads the one attribute back as text, so that strings and numbers fit in the same table.
    std::function<std::string(const models::Car&)> get;
    std::string want;
  } cases[] = {
      {"vin", " 1HGCM82633A004352 ", [](const models::Car& c) { return c.VIN; }, " 1HGCM82633A004352 "},
      {"make", "Ford", [](const models::Car& c) { return c.Make; }, "Ford"},
      {"model", "F-150", [](const models::Car& c) { return c.Model; }, "F-150"},
      {"trim", "XLT", [](const models::Car& c) { return c.Trim; }, "XLT"},
      {"exterior_color", "Blue", [](const models::Car& c) { return c.ExteriorColor; }, "Blue"},
      {"transmission", "Auto", [](const models::Car& c) { return c.Transmission; }, "Auto"},
      {"engine", "V8", [](const models::Car& c) { return c.Engine; }, "V8"},
      {"details", "a \"note\"", [](const models::Car& c) { return c.Details; }, "a \"note\""},
      {"body_style", "Pickup", [](const models::Car& c) { return c.BodyStyle; }, "Pickup"},
      {"year", "2019", [](const models::Car& c) { return std::to_string(c.Year); }, "2019"},
      {"odometer", "+120500", [](const models::Car& c) { return std::to_string(c.Odometer); }, "120500"},
      {"doors", "-4", [](const models::Car& c) { return std::to_string(c.Doors); }, "-4"},
  };
  // Ties the table above to the code: a new setter makes this fail until it gets a row of its own.
  ASSERT_EQ(carSetters().size(), 12u);
  for (const auto& c : cases) {
    models::Car car;
    // Text is stored as it stands, blanks included, while numbers may carry a sign: +120500 gives
    // 120500 and -4 gives -4.
    carSetters().at(c.attr)(car, c.cell);
    EXPECT_EQ(c.get(car), c.want) << c.attr;
  }
  // The whole cell has to be a decimal integer. Blanks, a lone or double sign, exponents,
  // fractions, hex and a value too large for 64 bits all leave the field at 0, without an error.
  for (const char* bad : {" 2019", "2019 ", "", "+", "-", "2e3", "20.19", "+-1", "0x10", "99999999999999999999"}) {
    models::Car car;
    carSetters().at("year")(car, bad);
    EXPECT_EQ(car.Year, 0) << bad;
  }
}

TEST(MappingActions, ColumnChoice) {
  CsvReader header;
  std::string_view h = "VIN,Make,Make,Year\n";
  ASSERT_EQ(header.Next(h, true), CsvReader::Step::Record);
  auto lookup = headerLookup(header);
  // Make stands in columns 1 and 2, counted from 0.
  EXPECT_EQ(lookup.at("Make"), 2);  // the later column wins

  models::ImportFlowConfig flow = {
      {"vin", {"VIN", 3}},          // header found: its column, not the index
      {"make", {"Make", 0}},        // repeated header: the last column
      {"model", {"Nope", 0}},       // header missing, no index: first column
      {"trim", {"", 3}},            // no header: the index
      {"engine", {"Nope", -1}},     // neither: ignored
      {"color", {"VIN", 0}},        // not an attribute: ignored
      {"doors", {"Nope", 9}},       // beyond the record: skipped per record
  };
  auto actions = buildMappingActions(flow, lookup);
  // Seven entries less engine, which has neither a known header nor a usable index, and color. The
  // action for doors is kept, because the length of a record is not known yet.
  ASSERT_EQ(actions.size(), 5u);

  CsvReader rec;
  std::string_view r = "a,b,c,d\n";
  ASSERT_EQ(rec.Next(r, true), CsvReader::Step::Record);
  models::Car car;
  applyActions(actions, rec, car);
  // From column 0 by the header name; the index 3 in the flow would have given \"d\".
  EXPECT_EQ(car.VIN, "a");
  EXPECT_EQ(car.Make, "c");
  EXPECT_EQ(car.Model, "a");
  // An empty header name goes by the index, and column 3 holds \"d\".
  EXPECT_EQ(car.Trim, "d");
  EXPECT_EQ(car.Engine, "");
  // Column 9 doesn't exist in a record of four cells, so the field keeps its initial value and the
  // other actions still apply.
  EXPECT_EQ(car.Doors, 0);
}

}  // namespace
}  // namespace tw::runlist
