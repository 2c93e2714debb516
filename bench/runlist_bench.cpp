// Run-list import throughput.
//  - In-process: CSV parse, row mapping and the JSON of each batch's two request
//    bodies, no network (rows/s), plus the process's peak resident memory after a
//    1,000,000-record file generated on the fly.
//  - End to end (only when TW_RUNLIST_BENCH_URL and TW_RUNLIST_BENCH_TOKEN are set):
//    chunked multipart uploads of 10,000 and 1,000,000 generated records to a
//    running server on the local stack; rows/s, and the server's peak resident
//    memory (VmHWM) when TW_RUNLIST_BENCH_PID names its process. The million-record
//    file is about 95 MB: start that server with TW_MAX_UPLOAD_BYTES above it.
//
//   cmake -S . -B build-bench -G Ninja -DTW_BUILD_BENCH=ON && ninja -C build-bench runlist_bench
//   ./build-bench/runlist_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/json_writer.hpp"
#include "net/curl_client.hpp"
#include "runlist/runlist_service.hpp"

using namespace tw;
using namespace tw::runlist;

namespace {

// Generates CSV rows from a counter and pushes them through the run-list import in two ways.
// In-process, the service reads them from a ByteSource and hands its batches to a repository that
// only measures their JSON. End to end, a coroutine uploads the same rows to a server while the
// benchmark thread waits on a future and a second thread runs the io_context. Both ways share this
// header and appendRow, so their rows/s refer to the same text.
const char* kHeader = "VIN,Make,Model,Year,Trim,Color,Odometer,Transmission,Engine,Announcements,Body,Doors\r\n";

// The row depends only on i. Row 0 is a 17-character VIN, 1FTFW1E1000000000, then Toyota, "Camry,
// Hybrid", 2005, XLT, Blue, 10000 and so on. The fields must keep the order of kHeader.
void appendRow(std::string& s, std::int64_t i) {
  s += "1FTFW1E";
  s += std::to_string(1000000000 + i);
  // Every third row has a quoted field with a comma inside, and every tenth has doubled quotes in
  // its announcement, so the parser's quoting paths are part of the measurement. Multiples of 30
  // have both.
  s += i % 3 ? ",Ford,F-150," : ",Toyota,\"Camry, Hybrid\",";
  s += std::to_string(2005 + i % 19);
  s += ",XLT,Blue,";
  // Multiplies before taking the remainder, so values run from 10000 to 209999. Row 30000 gives
  // 210000 % 200000 = 10000, hence 20000.
  s += std::to_string(10000 + i * 7 % 200000);
  s += ",Automatic,3.5L V6,";
  s += i % 10 ? "lane 4" : "\"Announced: \"\"frame damage\"\"\"";
  s += ",Pickup,4\r\n";
}

// Rows made as they are read, in pieces of about 64 KiB: memory stays flat.
class GeneratedCsv final : public ByteSource {
 public:
  explicit GeneratedCsv(std::int64_t rows) : rows_(rows) {}
  // The returned view points into buf_ and is valid only until the next call. The size is tested
  // before each append, so a piece can pass 65536 bytes by part of a row. Once the header and all
  // rows are out, the view is empty; with zero rows the header still comes first.
  Task<Result<std::string_view>> Next() override {
    buf_.clear();
    if (!headerSent_) {
      buf_ = kHeader;
      headerSent_ = true;
    }
    while (next_ < rows_ && buf_.size() < (64 << 10)) appendRow(buf_, next_++);
    co_return std::string_view(buf_);
  }

 private:
  std::int64_t rows_, next_ = 0;
  bool headerSent_ = false;
  std::string buf_;
};

// Builds the request bodies a real repository would send, and nothing else.
class BodiesOnly final : public RunlistRepo {
 public:
  // Adds up over all imports made with this object, so the benchmark divides it by the iteration
  // count.
  std::size_t bytes = 0;
  Task<Result<models::ImportFlow>> GetImportFlow(std::string) override {
    models::ImportFlow f;
    // The column names must match kHeader, since the mapping refers to columns by name.
    f.FlowJSON = {{"vin", {"VIN", 0}},           {"make", {"Make", 0}},          {"model", {"Model", 0}},
                  {"year", {"Year", 0}},         {"trim", {"Trim", 0}},          {"exterior_color", {"Color", 0}},
                  {"odometer", {"Odometer", 0}}, {"transmission", {"Transmission", 0}},
                  {"engine", {"Engine", 0}},     {"details", {"Announcements", 0}}, {"body_style", {"Body", 0}},
                  {"doors", {"Doors", 0}}};
    co_return f;
  }
  Task<Result<models::Runlist>> CreateRunlist(models::Runlist r) override {
    r.RunlistID = "00000000-0000-4000-8000-000000000000";
    co_return r;
  }
  // Building the JSON is the work being timed. Only its length is kept, and the text is dropped at
  // once.
  Task<Status> CreateCars(std::vector<models::Car> cars) override {
    bytes += models::CarsJson(cars).size();
    co_return Status{};
  }
  Task<Status> CreateRunlistCars(std::vector<models::RunlistCar> links) override {
    bytes += models::RunlistCarsJson(links).size();
    co_return Status{};
  }
  Task<Status> DeleteCars(std::vector<std::string>, std::chrono::milliseconds) override { co_return Status{}; }
};

void importInProcess(std::int64_t rows, BodiesOnly& repo) {
  RunlistServiceOptions opt;
  opt.out = [](std::string_view) {};
  // The caller owns repo, so the shared_ptr gets a deleter that does nothing. Without it, the
  // service's end would delete an object on the caller's stack.
  RunlistService svc(std::shared_ptr<RunlistRepo>(&repo, [](RunlistRepo*) {}), nullptr, opt);
  GeneratedCsv src(rows);
  asio::io_context ioc;
  bool ok = false;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        auto r = co_await svc.CreateRunlistFromCSV(src, "f", "a", "n", "2024-05-01");
        ok = r.has_value();
      },
      asio::detached);
  // Runs the import to its end on this thread. The coroutine refers to svc, src and ok, which are
  // locals, so the function must not return earlier.
  ioc.run();
  // ok is still false if the import returned an error or the coroutine threw, because detached
  // discards the exception.
  if (!ok) throw std::runtime_error("import failed");
}

long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // On Linux this is in KiB and is the highest value since the process started, so it never goes
  // down between benchmarks.
  return ru.ru_maxrss;
}

void BM_ImportInProcess(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  BodiesOnly repo;
  for (auto _ : state) importInProcess(rows, repo);
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * rows), benchmark::Counter::kIsRate);
  state.counters["body_MB"] = static_cast<double>(repo.bytes) / state.iterations() / 1e6;
  state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB()) / 1024;
}
BENCHMARK(BM_ImportInProcess)->Arg(10'000)->Unit(benchmark::kMillisecond);
// Registered after the small run because benchmarks run in this order by default and the peak
// covers the whole process. The other way round, the small run would show the large one's peak.
BENCHMARK(BM_ImportInProcess)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- end to end ----

long serverPeakKiB() {
  const char* pid = std::getenv("TW_RUNLIST_BENCH_PID");
  if (!pid) return -1;
  std::ifstream in(std::string("/proc/") + pid + "/status");
  // Skips the six characters of "VmHWM:", and atol then passes over the blanks and stops at the
  // unit. "VmHWM: 51200 kB" gives 51200, reported as 50 MiB. The result is -1 if no pid is set or
  // the line is not found, which shows as a tiny negative figure.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Takes url and token by value so that the coroutine frame owns them across suspensions; client is
// a reference and must outlive the upload. The calls keep the order of an HTTP exchange: open,
// write the body, finish it, read the head, read the answer. The first failure ends the upload
// with its error.
Task<Result<int>> uploadGenerated(net::HttpClient& client, std::string url, std::string token, std::int64_t rows) {
  const std::string boundary = "twbenchboundary42";
  net::OutRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer " + token},
                 {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  net::StreamOptions opt;
  opt.hasBody = true;
  auto st = co_await client.Open(std::move(req), opt);
  if (!st) co_return Fail(st.error());
  auto& s = **st;
  std::string head;
  auto field = [&](const char* name, const char* value) {
    head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  field("import_flow_id", "7a1c0000-0000-4000-8000-00000000f001");
  field("auction_id", "BENCH");
  field("name", "bench");
  field("date", "2024-05-01");
  // The file part comes last and stays open: the CSV header goes out with this block and the rows
  // follow in later writes.
  head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.csv\"\r\n\r\n" + kHeader;
  if (auto w = co_await s.WriteBody(head); !w) co_return Fail(w.error());
  std::string piece;
  // The inner loop advances i. piece is empty when it starts, so each pass adds at least one row
  // and the outer loop ends.
  for (std::int64_t i = 0; i < rows;) {
    piece.clear();
    while (i < rows && piece.size() < (64 << 10)) appendRow(piece, i++);
    if (auto w = co_await s.WriteBody(piece); !w) co_return Fail(w.error());
  }
  // The leading line break belongs to the multipart delimiter, not to the file's content.
  std::string tail = "\r\n--" + boundary + "--\r\n";
  if (auto w = co_await s.WriteBody(tail); !w) co_return Fail(w.error());
  if (auto w = co_await s.FinishBody(); !w) co_return Fail(w.error());
  auto h = co_await s.Head();
  if (!h) co_return Fail(h.error());
  // Reads the answer up to the empty piece that marks its end, so the measured time covers the
  // whole response.
  for (;;) {
    auto c = co_await s.Next();
    if (!c) co_return Fail(c.error());
    if (c->empty()) break;
  }
  co_return h->status;
}

void BM_ImportEndToEnd(benchmark::State& state) {
  const char* base = std::getenv("TW_RUNLIST_BENCH_URL");
  const char* token = std::getenv("TW_RUNLIST_BENCH_TOKEN");
  if (!base || !token) {
    state.SkipWithError("set TW_RUNLIST_BENCH_URL and TW_RUNLIST_BENCH_TOKEN to run against a server");
    for (auto _ : state) {
    }
    return;
  }
  const std::int64_t rows = state.range(0);
  asio::io_context ioc;
  // Keeps ioc.run() from returning while no upload is pending, before the first one and between
  // iterations.
  auto guard = asio::make_work_guard(ioc);
  std::thread t([&] { ioc.run(); });
  {
    auto client = std::make_unique<net::CurlClient>(ioc);
    for (auto _ : state) {
      auto f = asio::co_spawn(ioc, uploadGenerated(*client, std::string(base) + "/v1/runlists/upload", token, rows),
                              asio::use_future);
      auto r = f.get();
      if (!r || *r != 200) {
        static std::string why;  // the benchmark keeps the pointer
        why = r ? "status " + std::to_string(*r) : r.error().text();
        // SkipWithError does not leave the loop by itself, so the break is needed.
        state.SkipWithError(why.c_str());
        break;
      }
    }
    // Passes ownership to a handler, so the client is destroyed on the thread that runs ioc. This
    // has to be posted while the guard still keeps that thread running.
    asio::post(ioc, [c = client.release()] { delete c; });
  }
  // Lets run() return once the queued work, including the client's deletion, is done. Joining
  // before this reset would wait forever.
  guard.reset();
  t.join();
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * rows), benchmark::Counter::kIsRate);
  state.counters["server_peak_rss_MiB"] = static_cast<double>(serverPeakKiB()) / 1024;
}
// Uses wall-clock time because the work happens on the other thread and in the server. The CPU
// time of the waiting benchmark thread would make rows/s far too high.
BENCHMARK(BM_ImportEndToEnd)->Arg(10'000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportEndToEnd)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
