// The run-list check in-process on the real vPIC data: rows per second and the
// process's peak resident memory (its own process, so the figure is the check's)
// for generated files of 10,000 and 1,000,000 rows. Most generated VINs fail
// their check digit, so the report fills its 10,000 entries and is cut.
//
//   cmake -S . -B build-bench -G Ninja -DTW_BUILD_BENCH=ON && ninja -C build-bench runlist_check_bench
//   ./build-bench/runlist_check_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/worker_pool.hpp"
#include "runlist/runlist_check.hpp"
#include "vin/vin_service.hpp"

namespace fs = std::filesystem;
using namespace tw;
using namespace tw::runlist;

namespace {

const fs::path kRoot = TW_SOURCE_DIR;

// ./data.sqlite when present, else data/vpic.sqlite.gz unpacked into the tests' cache folder.
std::string databasePath() {
  if (fs::exists(kRoot / "data.sqlite")) return (kRoot / "data.sqlite").string();
  fs::path gz = kRoot / "data/vpic.sqlite.gz";
  fs::path dir = fs::temp_directory_path() / "tw-vin-test-data";
  fs::create_directories(dir);
  fs::path out = dir / ("vpic-" + std::to_string(fs::file_size(gz)) + "-" +
                        std::to_string(fs::last_write_time(gz).time_since_epoch().count()) + ".sqlite");
  if (!fs::exists(out)) {
    fs::path tmp = out;
    tmp += ".partial";
    std::string cmd = "gunzip -c '" + gz.string() + "' > '" + tmp.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("gunzip failed");
    fs::rename(tmp, out);
  }
  return out.string();
}

const std::vector<std::string>& realVins() {
  static const std::vector<std::string> v = [] {
    std::ifstream in(kRoot / "tests/fixtures/vin/real_vins.txt");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.size() == 17) out.push_back(line);
    return out;
  }();
  return v;
}

// Rows made as they are read, in pieces of about 64 KiB: the sample's real VINs
// with other serial numbers (their check digits mostly wrong).
class GeneratedCsv final : public ByteSource {
 public:
  explicit GeneratedCsv(std::int64_t rows) : rows_(rows) {}
  Task<Result<std::string_view>> Next() override {
    buf_.clear();
    if (!headerSent_) {
      buf_ = "VIN,Make,Model,Year\r\n";
      headerSent_ = true;
    }
    while (next_ < rows_ && buf_.size() < (64 << 10)) {
      std::int64_t i = next_++;
      const std::string& real = realVins()[static_cast<std::size_t>(i) % realVins().size()];
      buf_.append(real, 0, 11);
      buf_ += std::to_string(100000 + i % 900000);
      buf_ += i % 3 ? ",Ford,F-150," : ",Toyota,Camry,";
      buf_ += std::to_string(2005 + i % 19);
      buf_ += "\r\n";
    }
    co_return std::string_view(buf_);
  }

 private:
  std::int64_t rows_, next_ = 0;
  bool headerSent_ = false;
  std::string buf_;
};

class FlowOnly final : public RunlistRepo {
 public:
  Task<Result<models::ImportFlow>> GetImportFlow(std::string) override {
    models::ImportFlow f;
    f.FlowJSON = {{"vin", {"VIN", 0}}, {"make", {"Make", 0}}, {"model", {"Model", 0}}, {"year", {"Year", 0}}};
    co_return f;
  }
  Task<Result<models::Runlist>> CreateRunlist(models::Runlist) override { co_return Fail("no writes"); }
  Task<Status> CreateCars(std::vector<models::Car>) override { co_return Fail("no writes"); }
  Task<Status> CreateRunlistCars(std::vector<models::RunlistCar>) override { co_return Fail("no writes"); }
  Task<Status> DeleteCars(std::vector<std::string>, std::chrono::milliseconds) override { co_return Fail("no writes"); }
};

long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_CheckInProcess(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  auto db = vin::VinDatabase::Open(databasePath());
  if (!db) throw std::runtime_error(db.error().text());
  auto svc = vin::VinService::New(*db);
  RunlistCheckService check(std::make_shared<FlowOnly>(), svc, nullptr);
  std::size_t entries = 0;
  for (auto _ : state) {
    GeneratedCsv src(rows);
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> Task<void> {
          auto r = co_await check.CheckRunlistCSV(src, "f", nullptr);
          if (!r) throw std::runtime_error(r.error().text());
          entries = WriteCheckReport(*r).size();
        },
        asio::detached);
    ioc.run();
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * rows), benchmark::Counter::kIsRate);
  state.counters["answer_MB"] = static_cast<double>(entries) / 1e6;
  state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB()) / 1024;
}
BENCHMARK(BM_CheckInProcess)->Arg(10'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckInProcess)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
