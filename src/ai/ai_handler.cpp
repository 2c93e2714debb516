/*
 * Connects the AI ranking service to HTTP: it reads one part of the request input, describes the
 * answers' JSON shapes and runs four coroutine endpoints. Each endpoint takes the client and scope
 * from the request's TenantFact, awaits the ranking service, then hands the result to a shared
 * step that turns it into a reply on the worker pool. The fact must therefore be set before an
 * endpoint runs. The shapes are separate from the data: nothing here compares an answer with them,
 * so a field changed in the service's JSON has to be changed here as well.
 */
#include "ai/ai_handler.hpp"

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "core/worker_pool.hpp"
#include "http/body.hpp"
#include "http/reply.hpp"
#include "supabase/user_supabase.hpp"

namespace tw::ai {
namespace {

// Only when a route was wired without the tenant-scope stage.
constexpr ErrorIdentity ErrScopeNotResolved{"tenant scope not resolved"};
// Unlike the scope error above, this identity carries an HTTP status, 503. ComputeEmbeddings puts
// it on an existing error by Mark.
constexpr ErrorIdentity ErrProviderUnavailable{"ai: embedding provider unavailable", 503};

// Returns a bare std::unexpected, not a Result, so that a function returning a Result of some
// other value type can return it directly.
std::unexpected<Error> mismatch(const Json& v, std::string_view record, std::string_view field,
                                std::string_view type) {
  return Fail(FieldTypeMismatch(v, record, field, type));
}

}  // namespace

// Each item an object (or null: a zero override) of a key and a count.
Result<std::vector<CategoryOverride>> ReadCategoryOverrides(const Json& overrides) {
  // Items keep their input order and duplicate keys are kept, since nothing here merges them. The
  // first bad item ends the read with an error, and the items already collected are dropped.
  std::vector<CategoryOverride> out;
  // Anything but an array, such as null, an object or a string, counts as no overrides and is not
  // an error. Only the items inside an array are checked strictly.
  if (!overrides.is_array()) return out;
  for (const auto& o : overrides) {
    CategoryOverride co;
    if (!o.is_null()) {
      if (!o.is_object()) return mismatch(o, "RankByDemandMatrixInput", "categoryOverrides", "categoryOverride");
      // A missing key and an explicit null are treated alike: the field keeps its default. The
      // same holds for the count below.
      if (auto k = o.find("key"); k != o.end() && !k->is_null()) {
        if (!k->is_string()) return mismatch(*k, "categoryOverride", "key", "string");
        co.Key = k->get<std::string>();
      }
      if (auto c = o.find("current"); c != o.end() && !c->is_null()) {
        // The JSON library stores non-negative parsed integers as unsigned, so the upper bound
        // needs its own test before the signed read. 9223372036854775807 passes, while
        // 9223372036854775808 is refused instead of wrapping to a negative number. 3.0 is refused
        // too, because it is held as a float. Negative counts such as -5 pass.
        bool fits = c->is_number_integer() &&
                    !(c->is_number_unsigned() && c->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
        if (!fits) return mismatch(*c, "categoryOverride", "current", "int");
        co.Current = c->get<std::int64_t>();
      }
    }
    // Null items are pushed as well, so the result has exactly one entry per array item.
    out.push_back(std::move(co));
  }
  return out;
}

namespace {
using T = http::ShapeType;

// Built on the first call and kept until the program exits, so other shapes can hold its address.
// Both ranked-car shapes point to this one, so a field added here shows up in both answers.
const http::Shape& vehicleShape() {
  static const http::Shape shape{"RankedVehicle", "",
                                 {{"id", T::String},
                                  {"vin", T::String},
                                  {"year", T::Integer, "", true, true},
                                  {"make", T::String, "", true, true},
                                  {"model", T::String, "", true, true},
                                  {"trim", T::String, "", true, true},
                                  {"body_style", T::String, "", true, true},
                                  {"asking_price", T::Number, "", true, true},
                                  {"demand_category_key", T::String, "", true, true}}};
  return shape;
}

const http::Shape& boostShape() {
  static const http::Shape shape{"ScoreBoost", "", {{"rule", T::String}, {"value", T::Number}}};
  return shape;
}

// Building this shape first builds the boost and vehicle shapes it points to. Nested shapes must
// not refer back to an outer one: re-entering a function-local static while it is being
// initialised is undefined behaviour.
const http::Shape& intentResultShape() {
  static const http::Shape shape{"IntentRankedCar", "",
                                 {{"rank", T::Integer},
                                  {"inventoryCarId", T::String},
                                  {"car", T::String, "the car's search text"},
                                  {"retrievalScore", T::Number},
                                  {"deterministicScore", T::Number},
                                  {"finalScore", T::Number},
                                  {"boosts", T::Array, "", true, false, &boostShape()},
                                  {"semanticRank", T::Integer, "", true, true},
                                  {"lexicalRank", T::Integer, "", true, true},
                                  {"cosineSimilarity", T::Number, "", true, true},
                                  {"ftsRank", T::Number, "", true, true},
                                  {"vehicle", T::Object, "", true, true, &vehicleShape()}}};
  return shape;
}

const http::Shape& demandCategoryShape() {
  static const http::Shape shape{"DemandCategoryGap", "",
                                 {{"key", T::String},
                                  {"name", T::String},
                                  {"target", T::Integer},
                                  {"current", T::Integer},
                                  {"gap", T::Integer},
                                  {"gapRatio", T::Number},
                                  {"query", T::String}}};
  return shape;
}

const http::Shape& categoryMatchShape() {
  static const http::Shape shape{"CategoryMatch", "",
                                 {{"key", T::String},
                                  {"name", T::String},
                                  {"gapRatio", T::Number},
                                  {"contribution", T::Number},
                                  {"semanticRank", T::Integer, "", true, true},
                                  {"lexicalRank", T::Integer, "", true, true}}};
  return shape;
}

const http::Shape& matrixResultShape() {
  static const http::Shape shape{"MatrixRankedCar", "",
                                 {{"rank", T::Integer},
                                  {"inventoryCarId", T::String},
                                  {"car", T::String},
                                  {"demandScore", T::Number},
                                  {"finalScore", T::Number},
                                  {"deterministicScore", T::Number},
                                  {"boosts", T::Array, "", true, false, &boostShape()},
                                  {"categoryMatches", T::Array, "", true, false, &categoryMatchShape()},
                                  {"vehicle", T::Object, "", true, true, &vehicleShape()}}};
  return shape;
}

}  // namespace

const http::Shape& RankByIntentResultShape() {
  static const http::Shape shape{"RankByIntentResult", "The dealership's cars ranked for the buyer's words.",
                                 {{"query", T::String},
                                  {"provider", T::String},
                                  {"model", T::String},
                                  {"mode", T::String},
                                  {"searchMode", T::String},
                                  {"count", T::Integer},
                                  {"results", T::Array, "", true, false, &intentResultShape()}},
                                 true};
  return shape;
}

const http::Shape& RankByDemandMatrixResultShape() {
  static const http::Shape shape{"RankByDemandMatrixResult",
                                 "The demand categories' gaps and the cars ranked by how well they fill them.",
                                 {{"matrix", T::Array, "", true, false, &demandCategoryShape()},
                                  {"searchMode", T::String},
                                  {"provider", T::String},
                                  {"model", T::String},
                                  {"count", T::Integer},
                                  {"results", T::Array, "", true, false, &matrixResultShape()}},
                                 true};
  return shape;
}

// The false on total goes with its being left out for a dealership without cars; the other fields
// keep the default.
const http::Shape& ComputeEmbeddingsResultShape() {
  static const http::Shape shape{"ComputeEmbeddingsResult", "",
                                 {{"processed", T::Integer, "cars embedded by this call"},
                                  {"provider", T::String},
                                  {"model", T::String},
                                  {"total", T::Integer, "cars considered (absent when the dealership has none)", false}},
                                 true};
  return shape;
}

const http::Shape& EmbeddingStatusShape() {
  static const http::Shape shape{"EmbeddingStatus", "",
                                 {{"totalCars", T::Integer},
                                  {"embeddedCars", T::Integer},
                                  {"coverage", T::Number, "embeddedCars / totalCars"},
                                  {"providerAvailable", T::Bool}}};
  return shape;
}

// ---- handler ----

AIHandler::AIHandler(std::shared_ptr<AIRanking> ranking,
                     std::shared_ptr<net::HttpClient> http, WorkerPool& pool)
    : ranking_(std::move(ranking)), http_(std::move(http)), pool_(pool) {}

// The scope is moved out of the fact, so it can be used once per request and nothing later should
// read it from there. The input is owned by the coroutine, but the facts are held by reference and
// must outlive every suspension, as must the client taken from them.
AIHandler::Outcome AIHandler::RankByIntent(RankByIntentInput in, const http::Facts& f, http::ClientGone gone) const {
  TenantFact* p = f.Get<TenantFact>();
  if (!p) co_return Fail(ErrScopeNotResolved);
  auto res = co_await ranking_->RankByIntent(std::move(gone), *p->client, std::move(p->scope), std::move(in));
  co_return co_await answer(std::move(res));
}

AIHandler::Outcome AIHandler::RankByDemandMatrix(RankByDemandMatrixInput in, const http::Facts& f,
                                                 http::ClientGone gone) const {
  TenantFact* p = f.Get<TenantFact>();
  if (!p) co_return Fail(ErrScopeNotResolved);
  auto res = co_await ranking_->RankByDemandMatrix(std::move(gone), *p->client, std::move(p->scope), std::move(in));
  co_return co_await answer(std::move(res));
}

// Other failures pass through unchanged. Marking adds the 503 identity to the original error
// instead of replacing it with a new one.
AIHandler::Outcome AIHandler::ComputeEmbeddings(ComputeEmbeddingsInput in, const http::Facts& f,
                                                http::ClientGone gone) const {
  TenantFact* p = f.Get<TenantFact>();
  if (!p) co_return Fail(ErrScopeNotResolved);
  auto res = co_await ranking_->ComputeEmbeddings(std::move(gone), *p->client, std::move(p->scope), std::move(in));
  // Only here does a missing provider key mean "not available" rather than a failure.
  if (!res && is(res.error(), ErrNoEmbeddingProvider)) co_return Fail(res.error().Mark(ErrProviderUnavailable));
  co_return co_await answer(std::move(res));
}

// The client-gone signal is left unnamed and is not passed on, so a disconnect does not reach the
// service through this call.
AIHandler::Outcome AIHandler::EmbeddingStatus(const http::Facts& f, http::ClientGone) const {
  TenantFact* p = f.Get<TenantFact>();
  if (!p) co_return Fail(ErrScopeNotResolved);
  auto res = co_await ranking_->EmbeddingStatus(*p->client, std::move(p->scope));
  co_return co_await answer(std::move(res));
}

// Takes the result by value so that the JSON lives in this coroutine's frame while a pool thread
// reads it. Errors return at once, without a trip to the pool.
AIHandler::Outcome AIHandler::answer(Result<Json> res) const {
  if (!res) co_return Fail(res.error());
  // A ranking answer can hold thousands of results: written on the pool.
  const Json* body = &*res;
  // Capturing by reference works because the coroutine stays suspended here until the job has
  // given its reply, which keeps body and the JSON behind it alive.
  auto r = co_await RunOnPool(pool_, [&] { return http::JsonReply(200, *body); });
  co_return r;
}

// The service and the handler share one HTTP client and one pool. The pool is borrowed, not owned,
// so it must outlive the returned handler.
std::shared_ptr<AIHandler> NewAIHandler(std::shared_ptr<const Config> cfg, std::shared_ptr<net::HttpClient> http,
                                        WorkerPool& pool) {
  AIRankingOptions opt;
  opt.GeminiAPIKey = cfg->GeminiAPIKey;
  opt.OpenAIAPIKey = cfg->OpenAIAPIKey;
  // Copies the client pointer. This has to come before the move into the handler below, which
  // leaves http null.
  opt.endpoints = EmbeddingEndpoints{http, cfg->GeminiBaseURL, cfg->OpenAIBaseURL};
  auto service = std::make_shared<AIRankingService>(std::move(opt), pool);
  return std::make_shared<AIHandler>(std::move(service), std::move(http), pool);
}

}  // namespace tw::ai
