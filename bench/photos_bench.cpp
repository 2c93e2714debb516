// Presigned upload URLs per second in-process, one thread: the URL the photo
// presign route hands out (path-style PUT, SigV4 query signature) for a key of
// the server's own form, and the public address beside it.
//
//   cmake -S . -B build-bench -G Ninja -DTW_BUILD_BENCH=ON && ninja -C build-bench photos_bench
//   ./build-bench/photos_bench
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "photos/minio_presign.hpp"

using namespace tw::photos;

namespace {

std::shared_ptr<MinioPresignService> service() {
  auto s = NewMinioPresignService(
      {"127.0.0.1:9000", "devstack-0123456789ab", "0123456789abcdef0123456789abcdef0123456789abcdef", "tarnwick-photos",
       "us-east-1", false, ""});
  if (!s) std::abort();
  return *s;
}

const std::string kKey =
    "7a1c0000-0000-4000-8000-000000000001/inventory/cars/7a1c0000-0000-4000-8000-0000000c0001/"
    "0f8fad5b-d9cb-469f-a165-70867728950e.jpg";

void BM_PresignPut(benchmark::State& state) {
  auto svc = service();
  for (auto _ : state) {
    auto url = svc->PresignPut(nullptr, kKey, "image/jpeg", std::chrono::seconds{600});
    if (!url) std::abort();
    benchmark::DoNotOptimize(url->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("presigned URLs, one thread");
}
BENCHMARK(BM_PresignPut)->MinTime(2.0);

// Presign and public address together, as one presign answer needs them.
void BM_PresignAnswerURLs(benchmark::State& state) {
  auto svc = service();
  for (auto _ : state) {
    auto url = svc->PresignPut(nullptr, kKey, "image/jpeg", std::chrono::seconds{600});
    std::string pub = svc->PublicURL(kKey);
    if (!url) std::abort();
    benchmark::DoNotOptimize(url->data());
    benchmark::DoNotOptimize(pub.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PresignAnswerURLs)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
