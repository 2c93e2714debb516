// In-memory rankings over a dealership-sized inventory, in-process: the intent
// ranking without a provider (sparse + BM25 fused) and the demand matrix with
// all thirteen built-in categories short, each from the decoded cars to the
// answer object, on one thread. Also the score order against the plain
// exchange procedure it replaces.
//
//   cmake -S . -B build-bench -G Ninja -DTW_BUILD_BENCH=ON && ninja -C build-bench ai_bench
//   ./build-bench/ai_bench
#include <benchmark/benchmark.h>

#include <random>

#include "ai/ranking_service.hpp"
#include "ai/score_order.hpp"

using namespace tw;
using namespace tw::ai;

namespace {

// Draws cars from a fixed table of vehicle models with a seeded generator, turns them into texts
// and times ranking work over them. The two ranking benchmarks make the cars and the request once,
// outside the timed loop, but build the TextIndex from the car texts inside it, so indexing counts
// towards the result. The two ordering benchmarks compute one vector of BM25 scores before their
// loops and differ only in the ordering function they call. Labels such as topK=20 are typed by
// hand and need changing together with the defaults they describe.
struct Model {
  const char* make;
  const char* model;
  std::vector<const char*> trims;
  const char* body;
  const char* category;
  double price;
};

// Built on the first call and then shared by reference. Each entry needs at least one trim,
// because inventory() takes a random number modulo trims.size() and an empty list would divide by
// zero.
const std::vector<Model>& models() {
  static const std::vector<Model> m = {
      {"Honda", "Odyssey", {"EX-L", "Touring", "LX"}, "Minivan", "minivan", 28000},
      {"Toyota", "Sienna", {"LE", "XLE", "Limited"}, "Minivan", "minivan", 30000},
      {"Chrysler", "Pacifica", {"Touring L", "Limited"}, "Minivan", "minivan", 26000},
      {"Dodge", "Grand Caravan", {"SXT", "GT"}, "Minivan", "minivan", 14000},
      {"Ford", "F-150", {"XLT", "Lariat", "Platinum", "Raptor"}, "Pickup", "pickup-trucks", 36000},
      {"Chevrolet", "Silverado 1500", {"LT", "RST", "High Country"}, "Pickup", "pickup-trucks", 34000},
      {"Ram", "1500", {"Big Horn", "Laramie"}, "Pickup", "pickup-trucks", 33000},
      {"Toyota", "Tacoma", {"SR5", "TRD Off-Road"}, "Pickup", "pickup-trucks", 31000},
      {"Toyota", "RAV4", {"LE", "XLE", "Hybrid XSE"}, "SUV", "smallsize-suv", 24000},
      {"Honda", "CR-V", {"EX", "EX-L", "Touring"}, "SUV", "smallsize-suv", 23000},
      {"Subaru", "Outback", {"Premium", "Limited"}, "Wagon", "smallsize-suv", 22000},
      {"Ford", "Explorer", {"XLT", "Limited"}, "SUV", "midsize-suv", 27000},
      {"Toyota", "Highlander", {"LE", "XLE"}, "SUV", "midsize-suv", 29000},
      {"Jeep", "Grand Cherokee", {"Laredo", "Limited", "Overland"}, "SUV", "midsize-suv", 26000},
      {"Chevrolet", "Tahoe", {"LT", "Premier"}, "SUV", "fullsize-suv", 41000},
      {"Cadillac", "Escalade", {"Luxury", "Platinum"}, "SUV", "fullsize-suv", 52000},
      {"Toyota", "Prius", {"L Eco", "LE"}, "Hatchback", "hybrid", 17000},
      {"Honda", "Insight", {"EX", "Touring"}, "Sedan", "hybrid", 16000},
      {"Toyota", "Camry", {"LE", "SE", "XSE"}, "Sedan", "cars", 19000},
      {"Honda", "Accord", {"LX", "Sport", "EX-L"}, "Sedan", "cars", 20000},
      {"Nissan", "Altima", {"S", "SV", "SR"}, "Sedan", "cars", 15000},
      {"Honda", "Civic", {"LX", "EX", "Si"}, "Sedan", "cars", 16000},
      {"Ford", "Transit", {"250 Medium Roof", "350 High Roof"}, "Cargo Van", "cargo-vans", 32000},
      {"Ram", "ProMaster", {"1500", "2500 High Roof"}, "Cargo Van", "cargo-vans", 29000},
      {"Mercedes-Benz", "Sprinter", {"2500", "3500"}, "Cargo Van", "cargo-vans", 38000},
      {"BMW", "M3", {"Base", "Competition"}, "Sedan", "specialty", 48000},
      {"Jeep", "Wrangler", {"Sport", "Rubicon"}, "SUV", "specialty", 33000},
      {"Lexus", "RX 350", {"Base", "F Sport"}, "SUV", "premium", 35000},
      {"Audi", "A4", {"Premium", "Prestige"}, "Sedan", "premium", 24000},
      {"Porsche", "Cayenne", {"Base", "S"}, "SUV", "luxury-over-25k", 55000},
      {"Land Rover", "Range Rover Sport", {"HSE"}, "SUV", "luxury-over-25k", 58000},
      {"Mazda", "Mazda3", {"Sport", "Touring"}, "Hatchback", "affordable-under-9k", 8000},
      {"Scion", "xB", {"Base"}, "Wagon", "affordable-under-9k", 6000},
  };
  return m;
}

// A deterministic inventory: many repeated texts, as real lots have.
std::vector<InventoryCarLite> inventory(std::size_t n) {
  // The fixed seed makes calls with the same n return equal cars, so runs can be compared. Cars
  // are drawn one after another, so the first 1000 of a 5000-car inventory equal the 1000-car one.
  // An added or removed draw changes the cars that follow it.
  std::mt19937 rng(42);
  std::vector<InventoryCarLite> cars;
  cars.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Model& m = models()[rng() % models().size()];
    InventoryCarLite c;
    c.id = "car-" + std::to_string(i);
    c.vin = "VIN" + std::to_string(100000 + i);
    // Years run from 2010 to 2024.
    c.year = 2010 + static_cast<int>(rng() % 15);
    c.make = m.make;
    c.model = m.model;
    c.trim = m.trims[rng() % m.trims.size()];
    c.body_style = m.body;
    // The factor runs from 0.60 to 1.39 in steps of 0.01, so an Odyssey listed at 28000 gets a
    // price between 16800 and 38920.
    c.asking_price = m.price * (0.6 + (rng() % 80) / 100.0);
    c.demand_category_key = m.category;
    c.is_wholesale = rng() % 10 == 0;
    // Both draws give a single digit, 1 to 6 for the month and 0 to 8 for the day, which keeps the
    // timestamp's fixed width. Dates run from 2025-01-10 to 2025-06-18.
    c.acquired_at = "2025-0" + std::to_string(1 + rng() % 6) + "-1" + std::to_string(rng() % 9) + "T10:00:00Z";
    cars.push_back(std::move(c));
  }
  return cars;
}

// Text i belongs to cars[i]. The order must stay, because the index knows a car only by its
// position.
std::vector<std::string> textsOf(const std::vector<InventoryCarLite>& cars) {
  std::vector<std::string> t;
  t.reserve(cars.size());
  for (const auto& c : cars) t.push_back(carText(c));
  return t;
}

void BM_IntentInMemoryHybrid(benchmark::State& state) {
  auto cars = inventory(static_cast<std::size_t>(state.range(0)));
  RankByIntentInput in;
  in.Query = "family minivan with third row under 25k";
  applyIntentDefaults(in);
  for (auto _ : state) {
    TextIndex index(textsOf(cars));
    InMemoryRanking r = rankCarsLocally(in.Query, index, "hybrid");
    Json env = intentInMemoryEnvelope(in, cars, index, r);
    // Makes the compiler treat the answer as used, so it cannot drop the work that produced it.
    benchmark::DoNotOptimize(env);
  }
  state.SetLabel("cars=" + std::to_string(state.range(0)) + " topK=20 provider=none");
}
BENCHMARK(BM_IntentInMemoryHybrid)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_MatrixInMemoryThirteenShort(benchmark::State& state) {
  auto cars = inventory(static_cast<std::size_t>(state.range(0)));
  RankByDemandMatrixInput in;
  applyMatrixDefaults(in);
  // Built once before the loop, so its cost is not measured. It reads in.MinGapRatio, so
  // applyMatrixDefaults has to run first.
  auto matrix = buildDemandMatrix(defaultDemandCategories(), {}, in.MinGapRatio);
  // After SkipWithError the timed loop makes no iterations, so a matrix of another size is
  // reported as an error and not as a time.
  if (matrix.size() != 13) state.SkipWithError("expected 13 short categories");
  for (auto _ : state) {
    TextIndex index(textsOf(cars));
    Json env = matrixInMemoryEnvelope(in, matrix, cars, index, "local", "sparse+bm25");
    benchmark::DoNotOptimize(env);
  }
  state.SetLabel("cars=" + std::to_string(state.range(0)) + " categories=13 topK=50 hybrid");
}
BENCHMARK(BM_MatrixInMemoryThirteenShort)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The BM25 scores of one query over the inventory: the tie-heavy input every
// ranking orders.
std::vector<double> bm25Scores(std::size_t n) {
  TextIndex index(textsOf(inventory(n)));
  auto ranked = index.Lexical("honda odyssey minivan");
  // Starts at 0.0 for each car. A document that Lexical does not return keeps that zero, and e.doc
  // is used as the index, which puts the scores back into inventory order.
  std::vector<double> s(n);
  for (const auto& e : ranked) s[e.doc] = e.score;
  return s;
}

void BM_ScoreOrderFast(benchmark::State& state) {
  auto s = bm25Scores(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ScoreOrder(s));
}
BENCHMARK(BM_ScoreOrderFast)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ScoreOrderExchange(benchmark::State& state) {
  auto s = bm25Scores(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ScoreOrderExchange(s));
}
// Uses the same size as BM_ScoreOrderFast, and bm25Scores repeats its result for equal n, so both
// time the same input.
BENCHMARK(BM_ScoreOrderExchange)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
