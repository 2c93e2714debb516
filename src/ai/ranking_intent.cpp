// Intent ranking: the database's hybrid search re-scored with the business
// rules, or the dealership's inventory ranked in memory when that path is not
// available.
#include <fmt/format.h>

#include "ai/ranking_service.hpp"
#include "ai/score_order.hpp"
#include "core/worker_pool.hpp"
#include "supabase/postgrest.hpp"

namespace tw::ai {
namespace {

// Used by both paths, so their answers have the same keys; searchMode tells them apart,
// "pgvector-hybrid" or "in-memory".
Json envelope(const RankByIntentInput& in, std::string provider, std::string model, std::string mode,
              std::string searchMode, Json results) {
  // Counted before results is moved from.
  std::size_t n = results.size();
  return Json{{"query", in.Query},        {"provider", std::move(provider)},
              {"model", std::move(model)}, {"mode", std::move(mode)},
              {"searchMode", std::move(searchMode)}, {"count", n},
              {"results", std::move(results)}};
}

// Limits the read to one dealership of one tenant, both taken from the caller's scope and not from
// the request body.
supabase::Query dealershipCars(const AuthorizedTenantScope& scope) {
  supabase::Query q("inventory_car");
  q.Filter("dealership_id", "eq", scope.ActiveDealershipID)
      .Select(kInventoryCarLiteColumns)
      .Filter("tenant_id", "eq", scope.TenantID);
  return q;
}

// The hybrid rows with the read cars, as result objects.
Json hybridResults(const RankByIntentInput& in, const std::vector<HybridMatchRow>& rows,
                   const std::vector<InventoryCarLite>& cars, const std::vector<MergedDemandCategory>& categories) {
  // Holds pointers into cars, which must stay unchanged while the map is in use. A row whose car
  // was not read is kept, with a null vehicle.
  std::unordered_map<std::string, const InventoryCarLite*> byID;
  for (const auto& c : cars) byID[c.id] = &c;
  auto vehicle = [&](const std::string& id) -> Json {
    auto it = byID.find(id);
    return it == byID.end() ? Json(nullptr) : vehicleJSON(*it->second);
  };
  Json results = Json::array();
  // IncludeScoring must hold a value by now, as it is dereferenced untested; RankByIntent calls
  // applyIntentDefaults before it gets here. Without scoring the rows keep the database's order
  // and the final score is the retrieval score.
  if (!*in.IncludeScoring) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      results.push_back({{"rank", i + 1},
                         {"inventoryCarId", r.InventoryCarID},
                         {"car", r.TextContent},
                         {"retrievalScore", r.RrfScore},
                         {"deterministicScore", 0},
                         {"finalScore", r.RrfScore},
                         {"boosts", Json::array()},
                         {"semanticRank", r.SemanticRank},
                         {"lexicalRank", r.LexicalRank},
                         {"cosineSimilarity", r.CosineSimilarity},
                         {"ftsRank", r.FtsRank},
                         {"vehicle", vehicle(r.InventoryCarID)}});
    }
    return results;
  }

  // The database path does not count stock: every category is wholly short.
  std::map<std::string, CategoryCount> counts;
  // A category with target 4 goes in as 0 of 4, even if such cars are in stock.
  for (const auto& c : categories) counts[c.Key] = CategoryCount{0, c.Target};
  ScoringConfig cfg = buildScoringConfigFromDemand(counts);
  std::unordered_map<std::string, CarDetails> details;
  for (const auto& c : cars) details[c.id] = carDetailsOf(c);
  std::vector<ScoringInput> inputs;
  std::unordered_map<std::string, const HybridMatchRow*> rowByID;
  for (const auto& r : rows) {
    inputs.push_back({r.TextContent, r.RrfScore, r.InventoryCarID});
    // Points into rows. If a car comes up twice, both rows are scored, but the later one supplies
    // the rank fields of both.
    rowByID[r.InventoryCarID] = &r;
  }
  // Rows whose car was not read go in without an entry in details.
  auto scored = applyDeterministicScoring(inputs, details, cfg);
  for (std::size_t i = 0; i < scored.size(); ++i) {
    const auto& s = scored[i];
    // at() throws on an unknown id, so scoring must hand back the ids it was given. The rank below
    // is the place after scoring, not the database's.
    const HybridMatchRow* r = rowByID.at(s.InventoryCarID);
    results.push_back({{"rank", i + 1},
                       {"inventoryCarId", s.InventoryCarID},
                       {"car", s.Car},
                       {"retrievalScore", s.RetrievalScore},
                       {"deterministicScore", s.DeterministicScore},
                       {"finalScore", s.FinalScore},
                       {"boosts", BoostsJSON(s.Boosts)},
                       {"semanticRank", r->SemanticRank},
                       {"lexicalRank", r->LexicalRank},
                       {"cosineSimilarity", r->CosineSimilarity},
                       {"ftsRank", r->FtsRank},
                       {"vehicle", vehicle(s.InventoryCarID)}});
  }
  return results;
}

}  // namespace

// index must have been built from cars in the same order, because a text's position is used as the
// car's position.
Json intentInMemoryEnvelope(const RankByIntentInput& in, const std::vector<InventoryCarLite>& cars,
                            const TextIndex& index, const InMemoryRanking& ranking) {
  Json results = Json::array();
  // With TopK 10 and 3 ranked texts, n is 3.
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(in.TopK), ranking.ranked.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = ranking.ranked[i];
    // The first car with this text (texts were built from the cars in order).
    std::uint32_t first = index.FirstWithText(e.doc);
    // A position outside cars gives no car; the result is still listed, with an empty id and a
    // null vehicle.
    const InventoryCarLite* car = first < cars.size() ? &cars[first] : nullptr;
    // The four rank and similarity fields have no values on this path and are sent as null, so the
    // objects keep the keys of the hybrid answer.
    results.push_back({{"rank", i + 1},
                       {"inventoryCarId", car ? car->id : std::string()},
                       {"car", index.Text(e.doc)},
                       {"retrievalScore", e.score},
                       {"deterministicScore", 0},
                       {"finalScore", e.score},
                       {"boosts", Json::array()},
                       {"semanticRank", nullptr},
                       {"lexicalRank", nullptr},
                       {"cosineSimilarity", nullptr},
                       {"ftsRank", nullptr},
                       {"vehicle", car ? vehicleJSON(*car) : Json(nullptr)}});
  }
  return envelope(in, ranking.provider, ranking.model, ranking.mode, "in-memory", std::move(results));
}

// Embeds the query, runs the hybrid search and lets rankByIntentFromHybrid finish. No provider,
// lexical mode, a failed or empty embedding, a failed search, unreadable rows or no rows all lead
// to the in-memory ranking. Once there are rows, a later error is returned to the caller and does
// not fall back.
Task<Result<Json>> AIRankingService::RankByIntent(std::shared_ptr<net::CancelSignal> cancel,
                                                  const supabase::UserSupabaseClient& client,
                                                  AuthorizedTenantScope scope, RankByIntentInput in) {
  applyIntentDefaults(in);
  auto prov = provider(in.Provider);

  // Database path; any problem here means the in-memory answer instead.
  if (prov && in.Mode != "lexical") {
    std::string query = in.Query;
    auto qv = co_await EmbedSearchQuery(cancel, prov, std::move(query));
    if (qv && !qv->empty()) {
      // The embedding travels as a JSON string holding "[...]", not as a JSON array. Semantic mode
      // sends a lexical weight of 0 whatever the request said, so 0.4 becomes 0, while query_text
      // is still sent.
      Json params = {{"query_embedding", VectorJSON(*qv)},
                     {"query_text", in.Query},
                     {"match_tenant_id", scope.TenantID},
                     {"match_dealership_id", scope.ActiveDealershipID},
                     {"match_count", in.TopK},
                     {"semantic_weight", in.SemanticWeight},
                     {"lexical_weight", in.Mode == "semantic" ? 0.0 : in.LexicalWeight}};
      std::string fn = "hybrid_search_cars";
      auto answer = co_await client.PostRPC(std::move(fn), std::move(params));
      if (answer) {
        auto rows = decodeHybridMatchRows(*answer);
        if (rows && !rows->empty()) {
          // scope and in can be moved only because this branch always returns; the code below
          // needs both.
          auto out = co_await rankByIntentFromHybrid(client, std::move(scope), std::move(in), prov, std::move(*rows));
          co_return out;
        }
      }
    }
  }

  std::string carsPath = dealershipCars(scope).Path();
  auto read = co_await client.Get(std::move(carsPath));
  // There is nothing left to fall back on, so a failed read ends the request.
  if (!read) co_return Fail(read.error());

  Result<std::vector<InventoryCarLite>> cars = std::vector<InventoryCarLite>{};
  std::optional<TextIndex> index;
  // Decoding and indexing every car is heavy work, so it runs on the pool. The lambda may capture
  // locals by reference because the coroutine is suspended until it finishes.
  co_await RunOnPool(pool_, [&] {
    cars = decodeInventoryCars(*read);
    // Leaves index unset, so cars has to be checked before index is dereferenced.
    if (!cars) return;
    std::vector<std::string> texts;
    texts.reserve(cars->size());
    // One text per car, in order, so that text i belongs to car i; intentInMemoryEnvelope relies
    // on it.
    for (const auto& c : *cars) texts.push_back(carText(c));
    index.emplace(texts);
  });
  if (!cars) co_return Fail(cars.error());

  // TopK is not among the options: the ranking is cut only when the envelope is built.
  InMemoryOptions opt{in.Provider, in.Mode, opt_.GeminiAPIKey, opt_.OpenAIAPIKey, opt_.endpoints};
  std::string query = in.Query;
  // This gives a plain ranking and not a Result, so there is no error to handle.
  auto ranking = co_await rankCarsInMemory(cancel, std::move(query), *index, std::move(opt), pool_);
  auto env = co_await RunOnPool(pool_, [&] { return intentInMemoryEnvelope(in, *cars, *index, ranking); });
  co_return env;
}

// Reads the cars behind the search rows by id and joins the two. prov must not be null, as its
// name and model go into the answer.
Task<Result<Json>> AIRankingService::rankByIntentFromHybrid(const supabase::UserSupabaseClient& client,
                                                            AuthorizedTenantScope scope, RankByIntentInput in,
                                                            std::shared_ptr<EmbeddingProvider> prov,
                                                            std::vector<HybridMatchRow> rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.InventoryCarID);
  supabase::Query q("inventory_car");
  q.In("id", ids).Select(kInventoryCarLiteColumns);
  std::string qPath = q.Path();
  auto read = co_await client.Get(std::move(qPath));
  if (!read) co_return Fail(read.error());
  auto cars = decodeInventoryCars(*read);
  if (!cars) co_return Fail(cars.error());

  std::vector<MergedDemandCategory> categories;
  // The categories serve only the scoring, so without it this database read is saved and the list
  // stays empty.
  if (*in.IncludeScoring) {
    auto cats = co_await GetMergedDemandCategoriesForTenant(client, scope.TenantID);
    if (!cats) co_return Fail(cats.error());
    categories = std::move(*cats);
  }

  auto results = co_await RunOnPool(pool_, [&] { return hybridResults(in, rows, *cars, categories); });
  co_return envelope(in, prov->Name(), prov->Model(), in.Mode, "pgvector-hybrid", std::move(results));
}

}  // namespace tw::ai
