/*
 * Computes and stores embeddings for inventory cars, reports how many cars have one, and holds the
 * defaults and matrix helpers used for ranking. ComputeEmbeddings picks a provider, reads the cars
 * of the scope, drops those already embedded unless told otherwise, then embeds the rest in
 * batches and upserts one row per car. Failing to find a provider or to read the cars ends the
 * call with an error, while later failures only cost the batch or car concerned. The helpers at
 * the end work on values passed in and do no I/O.
 */
#include "ai/ranking_service.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>
#include <fmt/format.h>

#include "core/time.hpp"
#include "core/worker_pool.hpp"
#include "supabase/postgrest.hpp"

namespace tw::ai {

AIRankingService::AIRankingService(AIRankingOptions opt, WorkerPool& pool) : opt_(std::move(opt)), pool_(pool) {}

// Resolved anew on each call from the stored keys and endpoints; callers here take a null result
// to mean that no provider can be had.
std::shared_ptr<EmbeddingProvider> AIRankingService::provider(std::string_view preferred) const {
  return ResolveEmbeddingProvider(preferred, opt_.GeminiAPIKey, opt_.OpenAIAPIKey, opt_.endpoints);
}

// Zero and empty count as unset, so a weight sent as 0 becomes 1, while a negative weight passes
// through unchanged.
void applyIntentDefaults(RankByIntentInput& in) {
  if (in.TopK < 1) in.TopK = 20;
  if (in.Provider.empty()) in.Provider = "gemini";
  if (in.Mode.empty()) in.Mode = "hybrid";
  // Tests whether a value is present, not whether it is true, so an explicit false survives.
  if (!in.IncludeScoring) in.IncludeScoring = true;
  if (in.SemanticWeight == 0) in.SemanticWeight = 1;
  if (in.LexicalWeight == 0) in.LexicalWeight = 1;
}

void applyMatrixDefaults(RankByDemandMatrixInput& in) {
  if (in.TopK <= 0) in.TopK = 50;
  if (in.Provider.empty()) in.Provider = "gemini";
  if (in.Mode.empty()) in.Mode = "hybrid";
  // An explicit 0 also becomes 0.1. A negative minimum is kept and lets every category through,
  // since buildDemandMatrix never yields a ratio below 0.
  if (in.MinGapRatio == 0) in.MinGapRatio = 0.1;
}

// ---- embedding status ----

Task<Result<Json>> AIRankingService::EmbeddingStatus(const supabase::UserSupabaseClient& client,
                                                     AuthorizedTenantScope scope) {
  supabase::Query cars("inventory_car");
  cars.Filter("dealership_id", "eq", scope.ActiveDealershipID).Select("id").Filter("tenant_id", "eq", scope.TenantID);
  std::string carsPath = cars.Path();
  auto total = co_await client.HeadExactCount(std::move(carsPath));
  if (!total) co_return Fail(total.error());

  supabase::Query emb("inventory_car_embedding");
  emb.Select("id").Filter("tenant_id", "eq", scope.TenantID);
  std::string embPath = emb.Path();
  auto embedded = co_await client.HeadExactCount(std::move(embPath));
  if (!embedded) co_return Fail(embedded.error());

  // Stays 0 when there are no cars, which also avoids a division by zero.
  std::int64_t coverage = 0;
  // Adding 0.5 before the cast rounds to the nearest percent: 2 of 3 gives 66.67 + 0.5 = 67.17,
  // stored as 67.
  if (*total > 0)
    coverage = static_cast<std::int64_t>(static_cast<double>(*embedded) * 100 / static_cast<double>(*total) + 0.5);
  co_return Json{{"totalCars", *total},
                 {"embeddedCars", *embedded},
                 {"coverage", coverage},
                 {"providerAvailable", provider("") != nullptr}};
}

// ---- embedding computation ----

namespace {

// Cars sent to the provider per request; 45 cars go out as 20, 20 and 5.
constexpr std::size_t kEmbedBatch = 20;

// A single NaN or infinity rejects the whole vector.
bool finite(const Vector& v) {
  return std::all_of(v.begin(), v.end(), [](float f) { return std::isfinite(f); });
}

}  // namespace

// The cancel signal is handed to the provider only; the database calls do not receive it.
Task<Result<Json>> AIRankingService::ComputeEmbeddings(std::shared_ptr<net::CancelSignal> cancel,
                                                       const supabase::UserSupabaseClient& client,
                                                       AuthorizedTenantScope scope, ComputeEmbeddingsInput in) {
  auto prov = provider("");
  if (!prov) co_return Fail(ErrNoEmbeddingProvider);
  Json answer = {{"processed", 0}, {"provider", prov->Name()}, {"model", prov->Model()}};

  supabase::Query q("inventory_car");
  q.Filter("dealership_id", "eq", scope.ActiveDealershipID);
  // An empty id list adds no filter, so the query then covers the dealership's whole inventory.
  if (!in.InventoryCarIds.empty()) q.In("id", in.InventoryCarIds);
  q.Select("id,year,make,model,trim,body_style").Filter("tenant_id", "eq", scope.TenantID);
  std::string qPath = q.Path();
  auto read = co_await client.Get(std::move(qPath));
  if (!read) co_return Fail(read.error());
  auto cars = decodeEmbeddingSourceCars(*read);
  if (!cars) co_return Fail(cars.error());
  // The early answers report processed as 0 and carry no "total" key.
  if (cars->empty()) co_return answer;

  std::vector<EmbeddingSourceCar> kept;
  if (in.RecomputeAll) {
    kept = std::move(*cars);
  } else {
    std::vector<std::string> ids;
    ids.reserve(cars->size());
    for (const auto& c : *cars) ids.push_back(c.id);
    supabase::Query e("inventory_car_embedding");
    e.In("inventory_car_id", ids).Select("inventory_car_id");
    std::string ePath = e.Path();
    auto existing = co_await client.Get(std::move(ePath));
    std::vector<const Json*> rows;
    if (existing) {
      auto list = rowList(*existing, "embeddingIDRow");
      // The pointers in rows refer into *existing, so it must not change while they are in use. It
      // is replaced here only when the list failed to decode and rows is still empty; that sends a
      // malformed answer down the same path as a failed read.
      if (list) rows = std::move(*list);
      else existing = std::unexpected(list.error());
    }
    if (!existing) {  // unknown: embed them all
      kept = std::move(*cars);
    } else {
      std::set<std::string> done;
      // An id of the wrong type is passed over, so that car is embedded again instead of failing
      // the call.
      for (const Json* r : rows)
        if (auto id = reqString(*r, "inventory_car_id", "embeddingIDRow")) done.insert(*id);
      for (auto& c : *cars)
        if (!done.contains(c.id)) kept.push_back(std::move(c));
    }
  }
  if (kept.empty()) co_return answer;

  std::int64_t processed = 0;
  for (std::size_t start = 0; start < kept.size(); start += kEmbedBatch) {
    std::size_t end = std::min(kept.size(), start + kEmbedBatch);
    std::vector<std::string> texts;
    std::vector<CarFtsFields> fts;
    for (std::size_t i = start; i < end; ++i) {
      const auto& c = kept[i];
      texts.push_back(buildCarText(c.year, c.make, c.model, c.trim, c.body_style));
      fts.push_back(buildCarFtsFields(c.year, c.make, c.model, c.trim, c.body_style));
    }
    // A copy is given away because texts is still needed below for text_content.
    std::vector<std::string> batch = texts;
    auto vectors = co_await prov->Embed(cancel, std::move(batch));
    // Vectors are matched to cars by position, so a differing count would attach them to the wrong
    // cars.
    if (!vectors || vectors->size() != texts.size()) continue;  // the whole batch is skipped

    for (std::size_t k = 0; k < texts.size(); ++k) {
      // k counts within the batch: with start 20, k 3 is kept[23].
      const auto& car = kept[start + k];
      const Vector& v = (*vectors)[k];
      if (!finite(v)) continue;  // no JSON form
      // text_search is written empty, so the RPC that passes the search fields has to come after
      // this upsert.
      Json row = {{"inventory_car_id", car.id},
                  {"tenant_id", scope.TenantID},
                  {"text_content", texts[k]},
                  {"embedding", VectorJSON(v)},
                  {"text_search", ""},
                  {"provider", prov->Name()},
                  {"model", prov->Model()},
                  {"updated_at", LocalRFC3339Now()}};
      std::string table = "inventory_car_embedding";
      std::string conflict = "inventory_car_id";
      auto up = co_await client.PostUpsertMerge(std::move(table), std::move(conflict), std::move(row));
      // A car that could not be stored is not counted and gets no RPC.
      if (!up) continue;
      std::string fn = "update_car_embedding_fts";
      Json params = {{"car_id", car.id},
                     {"p_year", fts[k].PYear},
                     {"p_make", fts[k].PMake},
                     {"p_model", fts[k].PModel},
                     {"p_trim", fts[k].PTrim},
                     {"p_body_style", fts[k].PBodyStyle}};
      auto refreshed = co_await client.PostRPC(std::move(fn), std::move(params));
      (void)refreshed;  // the search vector is best effort
      ++processed;
    }
  }
  answer["processed"] = processed;
  // Counts the cars chosen for embedding, not those read. With 45 chosen and one batch of 20
  // skipped, processed is 25 and total 45.
  answer["total"] = static_cast<std::int64_t>(kept.size());
  co_return answer;
}

// ---- shared by both rankings ----

std::vector<MatrixEntry> buildDemandMatrix(const std::vector<MergedDemandCategory>& categories,
                                           const std::map<std::string, std::int64_t>& current, double minGapRatio) {
  std::vector<MatrixEntry> out;
  for (const auto& c : categories) {
    MatrixEntry e;
    e.Key = c.Key;
    e.Name = c.Name;
    e.Target = c.Target;
    // A category missing from current keeps the default of 0 and so counts as fully short.
    if (auto it = current.find(c.Key); it != current.end()) e.Current = it->second;
    // A surplus is clamped to 0. Target 8 with current 6 gives gap 2 and ratio 0.25.
    e.Gap = std::max<std::int64_t>(e.Target - e.Current, 0);
    e.GapRatio = e.Target > 0 ? static_cast<double>(e.Gap) / static_cast<double>(e.Target) : 0;
    // A ratio equal to the minimum stays in.
    if (e.GapRatio < minGapRatio) continue;
    e.Keywords = c.Keywords;
    e.Query = buildCategoryQuery(e.Name, e.Keywords, 5);
    out.push_back(std::move(e));
  }
  return out;
}

// Keywords are left out, and an empty matrix becomes an empty array rather than null.
Json matrixJSON(const std::vector<MatrixEntry>& matrix) {
  Json out = Json::array();
  for (const auto& e : matrix)
    out.push_back({{"key", e.Key},
                   {"name", e.Name},
                   {"target", e.Target},
                   {"current", e.Current},
                   {"gap", e.Gap},
                   {"gapRatio", e.GapRatio},
                   {"query", e.Query}});
  return out;
}

void sortMatchesByContribution(std::vector<Json>& matches) {
  auto value = [](const Json& m) {
    auto it = m.find("contribution");
    return it != m.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  // Stable, so matches with equal contributions keep their incoming order.
  std::stable_sort(matches.begin(), matches.end(), [&](const Json& a, const Json& b) { return value(a) > value(b); });
}

}  // namespace tw::ai
