// Demand-matrix ranking: the categories the dealership is short of, each
// turned into a query; cars ranked by how well they fill them, weighted by
// how short each category is, then re-scored with the business rules.
#include <fmt/format.h>

#include <set>

#include "ai/ranking_service.hpp"
#include "core/worker_pool.hpp"
#include "supabase/postgrest.hpp"

namespace tw::ai {
namespace {

// The matrix is part of every answer, even an empty one, so a caller can see which categories were
// searched for. searchMode is "none", "pgvector-matrix" or "in-memory-matrix".
Json matrixEnvelope(const std::vector<MatrixEntry>& matrix, std::string searchMode, std::string provider,
                    std::string model, Json results) {
  std::size_t n = results.size();
  return Json{{"matrix", matrixJSON(matrix)}, {"searchMode", std::move(searchMode)},
              {"provider", std::move(provider)}, {"model", std::move(model)},
              {"count", n},                      {"results", std::move(results)}};
}

// One car taking part in the final scoring.
struct Candidate {
  std::string id;
  std::string text;
  // The database's DemandScore, or the sum built up in matrixInMemoryEnvelope.
  double demand = 0;
  // One object for each category entry that contributed to the car.
  std::vector<Json> matches;
};

// Scores the candidates with the matrix's counts and builds the result objects.
Json scoredResults(const std::vector<MatrixEntry>& matrix, std::vector<Candidate>& candidates,
                   const std::vector<InventoryCarLite>& cars) {
  std::map<std::string, CategoryCount> counts;
  // Real counts are used here, unlike in the intent ranking, where every category goes in with a
  // count of 0.
  for (const auto& e : matrix) counts[e.Key] = CategoryCount{e.Current, e.Target};
  ScoringConfig cfg = buildScoringConfigFromDemand(counts);
  std::unordered_map<std::string, CarDetails> details;
  std::unordered_map<std::string, const InventoryCarLite*> byID;
  for (const auto& c : cars) {
    details[c.id] = carDetailsOf(c);
    byID[c.id] = &c;
  }
  std::vector<ScoringInput> inputs;
  std::unordered_map<std::string, Candidate*> candByID;
  for (auto& c : candidates) {
    // Demand takes the place of the retrieval score, so s.RetrievalScore below is the demand and
    // is sent as demandScore.
    inputs.push_back({c.text, c.demand, c.id});
    // Points into candidates, so the vector must not grow after this loop.
    candByID[c.id] = &c;
  }
  auto scored = applyDeterministicScoring(inputs, details, cfg);
  Json results = Json::array();
  for (std::size_t i = 0; i < scored.size(); ++i) {
    const auto& s = scored[i];
    Candidate* c = candByID.at(s.InventoryCarID);
    // Sorted here because both paths pass through, which is why the candidates are not const.
    sortMatchesByContribution(c->matches);
    auto car = byID.find(s.InventoryCarID);
    results.push_back({{"rank", i + 1},
                       {"inventoryCarId", s.InventoryCarID},
                       {"car", s.Car},
                       {"demandScore", s.RetrievalScore},
                       {"finalScore", s.FinalScore},
                       {"deterministicScore", s.DeterministicScore},
                       {"boosts", BoostsJSON(s.Boosts)},
                       {"categoryMatches", Json(c->matches)},
                       {"vehicle", car == byID.end() ? Json(nullptr) : vehicleJSON(*car->second)}});
  }
  return results;
}

// Category positions are decimal numbers of the query list; others are skipped.
std::optional<std::size_t> categoryPosition(const std::string& key, std::size_t count) {
  // With 5 categories, "3" and "+3" give 3 and "-0" gives 0, while "5", "-1", "x" and an empty key
  // give nothing.
  std::string_view s = key;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // At most 18 digits keeps v below 10^18, so the sum cannot overflow a 64-bit size.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  if (neg && v != 0) return std::nullopt;
  if (v >= count) return std::nullopt;
  return v;
}

// ids decides which cars appear and in what order they go to scoring. Each id must have a row, as
// perCar.at throws otherwise; rankMatrixFromSQL takes the ids from these same rows.
Json sqlResults(const RankByDemandMatrixInput& in, const std::vector<MatrixEntry>& matrix,
                const std::vector<DemandMatrixSQLRow>& rows, const std::vector<std::string>& ids,
                const std::vector<InventoryCarLite>& cars) {
  std::unordered_map<std::string, Candidate> perCar;  // a later row of a car replaces an earlier one
  for (const auto& r : rows) {
    Candidate c{r.InventoryCarID, r.TextContent, r.DemandScore, {}};
    for (const auto& [key, score] : r.CategoryScores) {
      // Keys are positions in the lists sent to the search, which were filled in matrix order, so
      // key "2" means matrix[2]. The matrix must not be reordered in between.
      auto pos = categoryPosition(key, matrix.size());
      if (!pos) continue;
      const MatrixEntry& e = matrix[*pos];
      c.matches.push_back({{"key", e.Key},
                           {"name", e.Name},
                           {"gapRatio", e.GapRatio},
                           {"contribution", score.Contribution},
                           {"semanticRank", score.SemanticRank},
                           {"lexicalRank", score.LexicalRank}});
    }
    perCar[r.InventoryCarID] = std::move(c);
  }
  (void)in;
  std::vector<Candidate> candidates;
  candidates.reserve(ids.size());
  for (const auto& id : ids) candidates.push_back(perCar.at(id));
  return scoredResults(matrix, candidates, cars);
}

}  // namespace

// Runs each category's query against the index and adds a share of demand to every car found. The
// cars with the most demand are kept and then scored. index must have been built from cars in the
// same order, since text positions serve as car positions.
Json matrixInMemoryEnvelope(const RankByDemandMatrixInput& in, const std::vector<MatrixEntry>& matrix,
                            const std::vector<InventoryCarLite>& cars, const TextIndex& index,
                            const std::string& provider, const std::string& model) {
  // Matches stay plain until the kept cars are known: most cars are dropped.
  struct CatMatch {
    // Position in matrix.
    std::size_t entry;
    double contribution;
  };
  std::vector<double> demand(cars.size(), 0.0);
  std::vector<std::vector<CatMatch>> cats(cars.size());
  for (std::size_t k = 0; k < matrix.size(); ++k) {
    const MatrixEntry& e = matrix[k];
    // Every mode other than "lexical" uses the hybrid ranking, "semantic" included.
    TextIndex::Ranked ranked = in.Mode == "lexical" ? index.Lexical(e.Query) : index.Hybrid(e.Query);
    for (std::size_t r = 0; r < ranked.size(); ++r) {
      // A later car with the same text gets no demand of its own; it goes to the first one.
      std::uint32_t car = index.FirstWithText(ranked[r].doc);
      // Keeps a position without a car from indexing past the end of demand and cats.
      if (car >= cars.size()) continue;
      // Reciprocal rank fusion with the usual constant 60, as r counts from 0. First place weighs
      // 1/61 and third 1/63, so a car first for a gap ratio of 0.5 and third for a ratio of 1 gets
      // about 0.0082 + 0.0159 = 0.0241.
      double w = 1 / (static_cast<double>(r) + 61);
      demand[car] += e.GapRatio * w;
      cats[car].push_back({k, e.GapRatio * w});
    }
  }
  // Only cars that some query found are taken; the others are left out, not listed with zero
  // demand.
  std::vector<std::size_t> received;
  for (std::size_t i = 0; i < cars.size(); ++i)
    if (!cats[i].empty()) received.push_back(i);
  // Equal demand has no defined order; inventory order is kept.
  std::stable_sort(received.begin(), received.end(), [&](std::size_t a, std::size_t b) { return demand[a] > demand[b]; });
  // The cut comes before the business rules, so boosts can reorder the kept cars but cannot bring
  // back a car that fell outside TopK.
  if (received.size() > static_cast<std::size_t>(in.TopK)) received.resize(static_cast<std::size_t>(in.TopK));

  std::vector<Candidate> candidates;
  candidates.reserve(received.size());
  for (std::size_t i : received) {
    Candidate c{cars[i].id, carText(cars[i]), demand[i], {}};
    for (const auto& m : cats[i]) {
      const MatrixEntry& e = matrix[m.entry];
      // The index gives one ranking per query, so there are no separate semantic and lexical ranks
      // to report.
      c.matches.push_back({{"key", e.Key},
                           {"name", e.Name},
                           {"gapRatio", e.GapRatio},
                           {"contribution", m.contribution},
                           {"semanticRank", nullptr},
                           {"lexicalRank", nullptr}});
    }
    candidates.push_back(std::move(c));
  }
  Json results = scoredResults(matrix, candidates, cars);
  return matrixEnvelope(matrix, "in-memory-matrix", provider, model, std::move(results));
}

// Finds the stock count per category, builds the matrix of short categories, then tries the
// database search and falls back to rankMatrixInMemory. A failure in embedding, search or row
// decoding, or an empty answer, leads to the fallback; errors in reading categories or stock end
// the request.
Task<Result<Json>> AIRankingService::RankByDemandMatrix(std::shared_ptr<net::CancelSignal> cancel,
                                                        const supabase::UserSupabaseClient& client,
                                                        AuthorizedTenantScope scope, RankByDemandMatrixInput in) {
  applyMatrixDefaults(in);
  auto categories = co_await GetMergedDemandCategoriesForTenant(client, scope.TenantID);
  if (!categories) co_return Fail(categories.error());

  std::map<std::string, std::int64_t> current;
  // Overrides replace the stock count as a whole: inventory is not read, and a category they do
  // not name has no entry in current. When a key is repeated, the last one wins.
  if (!in.CategoryOverrides.empty()) {
    for (const auto& o : in.CategoryOverrides) current[o.Key] = o.Current;
  } else {
    supabase::Query q("inventory_car");
    q.Filter("dealership_id", "eq", scope.ActiveDealershipID)
        .Select("id,demand_category_key")
        .Filter("tenant_id", "eq", scope.TenantID);
    std::string qPath = q.Path();
    auto read = co_await client.Get(std::move(qPath));
    if (!read) co_return Fail(read.error());
    auto rows = rowList(*read, "inventoryCarCategoryRow");
    if (!rows) co_return Fail(rows.error());
    for (const Json* r : *rows) {
      auto key = optString(*r, "demand_category_key", "inventoryCarCategoryRow");
      if (!key) co_return Fail(key.error());
      // Cars with a null or empty category are not counted. A new key starts at 0, so its first
      // car makes it 1.
      if (*key && !(*key)->empty()) ++current[**key];
    }
  }

  std::vector<MatrixEntry> matrix = buildDemandMatrix(*categories, current, in.MinGapRatio);
  // No category is short enough, which is a success with no results. Returning here saves the
  // embedding call and the car read.
  if (matrix.empty()) co_return matrixEnvelope(matrix, "none", "none", "none", Json::array());

  auto prov = provider(in.Provider);
  if (prov && in.Mode != "lexical") {
    std::vector<std::string> queries;
    // Keeps matrix order, which the vectors, the ratios and the position keys of the answer all
    // depend on.
    for (const auto& e : matrix) queries.push_back(e.Query);
    // A copy, because the texts are also sent to the search as p_texts.
    std::vector<std::string> toEmbed = queries;
    auto vectors = co_await prov->Embed(cancel, std::move(toEmbed));
    // Vectors, texts and weights are paired by position, so 2 vectors for 3 queries cannot be used
    // and the request is ranked in memory.
    if (vectors && vectors->size() == queries.size()) {
      Json ratios = Json::array();
      for (const auto& e : matrix) ratios.push_back(e.GapRatio);
      // As in the intent search, the vectors are sent as one JSON string and not as nested arrays.
      Json params = {{"p_embeddings", VectorsJSON(*vectors)},
                     {"p_texts", queries},
                     {"p_gap_weights", std::move(ratios)},
                     {"match_tenant_id", scope.TenantID},
                     {"match_dealership_id", scope.ActiveDealershipID},
                     {"match_count", in.TopK}};
      std::string fn = "demand_matrix_search";
      auto answer = co_await client.PostRPC(std::move(fn), std::move(params));
      if (answer) {
        auto rows = decodeDemandMatrixRows(*answer);
        if (rows && !rows->empty()) {
          // The matrix can be moved because this branch always returns. An error from here on is
          // final and does not lead to the in-memory ranking.
          auto out = co_await rankMatrixFromSQL(client, scope, in, prov, std::move(matrix), std::move(*rows));
          co_return out;
        }
      }
    }
  }
  auto out = co_await rankMatrixInMemory(cancel, client, scope, in, prov, std::move(matrix));
  co_return out;
}

// Picks the cars to show from the search rows, reads them by id and has sqlResults join the two.
// prov must not be null.
Task<Result<Json>> AIRankingService::rankMatrixFromSQL(const supabase::UserSupabaseClient& client,
                                                       AuthorizedTenantScope, RankByDemandMatrixInput in,
                                                       std::shared_ptr<EmbeddingProvider> prov,
                                                       std::vector<MatrixEntry> matrix,
                                                       std::vector<DemandMatrixSQLRow> rows) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    if (ids.size() >= static_cast<std::size_t>(in.TopK)) break;
    // Takes each car once, in row order: rows a, b, a, c with TopK 3 give a, b, c. Repeats do not
    // use up places.
    if (seen.insert(r.InventoryCarID).second) ids.push_back(r.InventoryCarID);
  }
  supabase::Query q("inventory_car");
  q.In("id", ids).Select(kInventoryCarLiteColumns);
  std::string qPath = q.Path();
  auto read = co_await client.Get(std::move(qPath));
  if (!read) co_return Fail(read.error());
  auto cars = decodeInventoryCars(*read);
  if (!cars) co_return Fail(cars.error());

  // The lambda refers to locals of this coroutine, which stay alive because it waits for the
  // result.
  auto results = co_await RunOnPool(pool_, [&] { return sqlResults(in, matrix, rows, ids, *cars); });
  co_return matrixEnvelope(matrix, "pgvector-matrix", prov->Name(), prov->Model(), std::move(results));
}

// Reads the dealership's whole inventory and ranks it with the text index alone; no embeddings are
// requested here.
Task<Result<Json>> AIRankingService::rankMatrixInMemory(std::shared_ptr<net::CancelSignal>,
                                                        const supabase::UserSupabaseClient& client,
                                                        AuthorizedTenantScope scope, RankByDemandMatrixInput in,
                                                        std::shared_ptr<EmbeddingProvider> prov,
                                                        std::vector<MatrixEntry> matrix) {
  supabase::Query q("inventory_car");
  q.Filter("dealership_id", "eq", scope.ActiveDealershipID)
      .Select(kInventoryCarLiteColumns)
      .Filter("tenant_id", "eq", scope.TenantID);
  std::string qPath = q.Path();
  auto read = co_await client.Get(std::move(qPath));
  if (!read) co_return Fail(read.error());

  // prov is null when no provider was chosen, so it is tested before its name and model are read.
  std::string provider = prov ? prov->Name() : "local";
  std::string model = prov ? prov->Model() : "sparse+bm25";
  // The return type is spelled out because the lambda returns both an error and a Json. Decoding
  // happens inside, so its error comes back through env.
  auto env = co_await RunOnPool(pool_, [&]() -> Result<Json> {
    auto cars = decodeInventoryCars(*read);
    if (!cars) return Fail(cars.error());
    std::vector<std::string> texts;
    texts.reserve(cars->size());
    // One text per car, in order, as matrixInMemoryEnvelope needs. No cars give an empty index and
    // an answer without results.
    for (const auto& c : *cars) texts.push_back(carText(c));
    TextIndex index(texts);
    return matrixInMemoryEnvelope(in, matrix, *cars, index, provider, model);
  });
  co_return env;
}

}  // namespace tw::ai
