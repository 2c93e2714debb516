// What counting a request costs on the public router: GET /v1/health through the
// production middleware chain (recovery, access log, CORS) with and without the
// router instrumented for the admin listener's metrics. The answer goes to a
// connection that discards it, so the figure is the router's own work.
//
//   cmake -S . -B build-bench -G Ninja -DTW_BUILD_BENCH=ON && ninja -C build-bench http_bench
//   ./build-bench/http_bench
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/metrics.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"

using namespace tw;
using namespace tw::http;

namespace {

class NullConnection : public Connection {
 public:
  Task<Result<std::size_t>> ReadBody(char*, std::size_t) override { co_return std::size_t{0}; }
  bool BodyDone() const override { return true; }
  std::optional<std::uint64_t> BodyLength() const override { return 0; }
  Task<Status> WriteResponse(int, const HeaderFields& fields, std::string_view body, bool) override {
    benchmark::DoNotOptimize(fields.data());
    benchmark::DoNotOptimize(body.data());
    co_return Status{};
  }
  Task<Status> WriteStreamHead(int, const HeaderFields&) override { co_return Status{}; }
  Task<Status> WriteChunk(std::string_view) override { co_return Status{}; }
  Task<Status> WriteLastChunk() override { co_return Status{}; }
  void Abort() override {}
  std::shared_ptr<net::CancelSignal> Disconnected() override { return nullptr; }
  std::string_view RemoteAddress() const override { return "127.0.0.1"; }
};

void BM_Health(benchmark::State& state, bool instrumented) {
  metrics::HttpMetrics m;
  Router r;
  r.Use(Recovery);
  r.Use(AccessLog("/v1/health"));
  r.Use(Cors);
  if (instrumented) r.Instrument(&m);
  r.Root().NewGroup("/v1").GET("/health", [](Context& ctx) -> Task<void> {
    co_await ctx.Send(200, "application/json; charset=utf-8", R"({"status":"ok"})");
  });
  bhttp::request_header<> head;
  head.method(bhttp::verb::get);
  head.target("/v1/health");
  head.version(11);
  head.set(bhttp::field::host, "127.0.0.1:8000");
  NullConnection conn;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (auto _ : state) {
          Context ctx(head, conn);
          co_await r.Serve(ctx);
        }
      },
      asio::detached);
  io.run();
  if (instrumented) state.counters["counted"] = static_cast<double>(m.Slot("/v1/health", "GET")->stats.Snapshot().count);
}

BENCHMARK_CAPTURE(BM_Health, plain, false);
BENCHMARK_CAPTURE(BM_Health, instrumented, true);

}  // namespace

BENCHMARK_MAIN();
