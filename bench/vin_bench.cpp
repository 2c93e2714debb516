// VIN decodes per second in-process on the real vPIC data, over 1,000 sample
// VINs of many makes: warm (memoised queries filled), cold (a new service and
// connection for every round), without memoising, and through the handler.
//
//   cmake -S . -B build-bench -G Ninja -DTW_BUILD_BENCH=ON && ninja -C build-bench vin_bench
//   ./build-bench/vin_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/worker_pool.hpp"
#include "vin/vin_handler.hpp"
#include "vin/vin_service.hpp"

namespace fs = std::filesystem;
using namespace tw;
using namespace tw::vin;

namespace {

const fs::path kRoot = TW_SOURCE_DIR;

// ./data.sqlite when present, else data/vpic.sqlite.gz unpacked into a cache folder.
const std::string& databasePath() {
  static const std::string path = [] {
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
  }();
  return path;
}

const std::vector<std::string>& vins() {
  static const std::vector<std::string> v = [] {
    std::ifstream in(kRoot / "tests/fixtures/vin/real_vins.txt");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }();
  return v;
}

std::shared_ptr<VinService> newService(bool cached) {
  auto db = VinDatabase::Open(databasePath());
  if (!db) throw std::runtime_error(db.error().text());
  VinServiceOptions opt;
  opt.cacheQueries = cached;
  return VinService::New(*db, opt);
}

long residentKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_VinDecodeWarm(benchmark::State& state) {
  auto svc = newService(true);
  const auto& v = vins();
  for (const auto& x : v) benchmark::DoNotOptimize(svc->DecodeVin(x, std::nullopt));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(svc->DecodeVin(v[i], std::nullopt));
    if (++i == v.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  auto stats = svc->QueryCacheStats();
  state.counters["cache_entries"] = static_cast<double>(stats.entries);
  state.counters["cache_MiB"] = static_cast<double>(stats.bytes) / (1 << 20);
  state.counters["process_rss_MiB"] = static_cast<double>(residentKiB()) / 1024;
}
BENCHMARK(BM_VinDecodeWarm)->MinTime(2.0);

// Every round decodes the whole sample on a new service (empty memo, new
// connection with an empty page cache).
void BM_VinDecodeCold(benchmark::State& state) {
  const auto& v = vins();
  for (auto _ : state) {
    state.PauseTiming();
    auto svc = newService(true);
    state.ResumeTiming();
    for (const auto& x : v) benchmark::DoNotOptimize(svc->DecodeVin(x, std::nullopt));
    state.PauseTiming();
    svc.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_VinDecodeCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VinDecodeNoMemo(benchmark::State& state) {
  auto svc = newService(false);
  const auto& v = vins();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(svc->DecodeVin(v[i], std::nullopt));
    if (++i == v.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VinDecodeNoMemo)->MinTime(2.0);

// The handler on a warm memo: every query memoised, so it answers on the calling
// thread without the hop to the worker pool; the NHTSA fallback is off (no client).
void BM_VinHandlerWarm(benchmark::State& state) {
  auto svc = newService(true);
  const auto& v = vins();
  for (const auto& x : v) benchmark::DoNotOptimize(svc->DecodeVin(x, std::nullopt));
  WorkerPool pool(1);
  VinHandler handler(svc, pool, nullptr, VinHandlerOptions{});
  asio::io_context io;
  const http::Facts facts;
  size_t i = 0;
  for (auto _ : state) {
    http::Reply out;
    asio::co_spawn(io, handler.Decode(VinRequest{v[i], std::nullopt}, facts, nullptr),
                   [&](std::exception_ptr, Result<http::Reply> r) {
                     if (r) out = std::move(*r);
                   });
    io.restart();
    io.run();
    benchmark::DoNotOptimize(out);
    if (++i == v.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VinHandlerWarm)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
