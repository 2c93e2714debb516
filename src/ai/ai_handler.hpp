// The four AI routes: scope of the caller first, then the body, then one
// service call; failures mapped to statuses.
#pragma once
#include <memory>

#include "ai/ranking_service.hpp"
#include "core/asio.hpp"
#include "core/config.hpp"
#include "http/bind.hpp"
#include "http/body.hpp"
#include "http/shape.hpp"
#include "http/context.hpp"
#include "net/http_client.hpp"

namespace tw {
class WorkerPool;
}

namespace tw::supabase {
class UserSupabaseClient;
}

namespace tw::ai {

// The four AI routes, behind RequireTenantScope (ai/tenant_scope.hpp).
class AIHandler {
 public:
  // http: the process-wide client the per-request database client uses.
  AIHandler(std::shared_ptr<AIRanking> ranking, std::shared_ptr<net::HttpClient> http, WorkerPool& pool);

  // The operations, behind RequireTenantScope (its TenantFact).
  using Outcome = Task<Result<http::Reply>>;
  Outcome RankByIntent(RankByIntentInput in, const http::Facts& f, http::ClientGone gone) const;
  Outcome RankByDemandMatrix(RankByDemandMatrixInput in, const http::Facts& f, http::ClientGone gone) const;
  Outcome ComputeEmbeddings(ComputeEmbeddingsInput in, const http::Facts& f, http::ClientGone gone) const;
  Outcome EmbeddingStatus(const http::Facts& f, http::ClientGone) const;

 private:
  // The result as a 200, or its error.
  Outcome answer(Result<Json> res) const;

  std::shared_ptr<AIRanking> ranking_;
  std::shared_ptr<net::HttpClient> http_;
  WorkerPool& pool_;
  // Global skills and notifications: never built in this process.
  std::shared_ptr<void> Skills, Notifs;
};

// categoryOverrides as the matrix route reads it.
Result<std::vector<CategoryOverride>> ReadCategoryOverrides(const Json& overrides);

// Request bodies as the routes decode them (keys the records lack are ignored;
// absent ones stay zero).
inline const http::JsonInput<RankByIntentInput>& Declared(http::Input<RankByIntentInput>) {
  using R = RankByIntentInput;
  static const http::JsonInput<R> in{
      "RankByIntentInput",
      &Config::MaxJSONBodyBytes,
      {http::Field<&R::Query>("Query", "query"), http::Field<&R::TopK>("TopK", "topK"),
       http::Field<&R::Provider>("Provider", "provider"), http::Field<&R::Mode>("Mode", "mode"),
       // absent differs from false
       http::Field<&R::IncludeScoring>("IncludeScoring", "includeScoring"),
       http::Field<&R::SemanticWeight>("SemanticWeight", "semanticWeight"),
       http::Field<&R::LexicalWeight>("LexicalWeight", "lexicalWeight")}};
  return in;
}

inline const http::JsonInput<RankByDemandMatrixInput>& Declared(http::Input<RankByDemandMatrixInput>) {
  using R = RankByDemandMatrixInput;
  static const http::JsonInput<R> in{
      "RankByDemandMatrixInput",
      &Config::MaxJSONBodyBytes,
      {http::Field<&R::TopK>("TopK", "topK"), http::Field<&R::Provider>("Provider", "provider"),
       http::Field<&R::Mode>("Mode", "mode"),
       http::Field<&R::CategoryOverrides, &ReadCategoryOverrides>(
           "CategoryOverrides", "categoryOverrides", http::FieldType::Array,
           R"({"items":{"type":["object","null"],"properties":{"key":{"type":["string","null"]},)"
           R"("current":{"type":["integer","null"],"format":"int64"}}}})"),
       http::Field<&R::MinGapRatio>("MinGapRatio", "minGapRatio")}};
  return in;
}

inline const http::JsonInput<ComputeEmbeddingsInput>& Declared(http::Input<ComputeEmbeddingsInput>) {
  using R = ComputeEmbeddingsInput;
  static const http::JsonInput<R> in{"ComputeEmbeddingsInput", &Config::MaxJSONBodyBytes,
                                     {http::Field<&R::InventoryCarIds>("InventoryCarIds", "inventoryCarIds"),
                                      http::Field<&R::RecomputeAll>("RecomputeAll", "recomputeAll")}};
  return in;
}

// The answers, as the API document describes them.
const http::Shape& RankByIntentResultShape();
const http::Shape& RankByDemandMatrixResultShape();
const http::Shape& ComputeEmbeddingsResultShape();
const http::Shape& EmbeddingStatusShape();

// Wiring used at start-up.
std::shared_ptr<AIHandler> NewAIHandler(std::shared_ptr<const Config> cfg, std::shared_ptr<net::HttpClient> http,
                                        WorkerPool& pool);

}  // namespace tw::ai
