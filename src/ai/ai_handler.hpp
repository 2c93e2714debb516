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
  AIHandler(std::shared_ptr<const Config> cfg, std::shared_ptr<AIRanking> ranking,
            std::shared_ptr<net::HttpClient> http, WorkerPool& pool);

  Task<void> RankByIntent(http::Context& ctx) const;
  Task<void> RankByDemandMatrix(http::Context& ctx) const;
  Task<void> ComputeEmbeddings(http::Context& ctx) const;
  Task<void> EmbeddingStatus(http::Context& ctx) const;

 private:
  using Outcome = Task<Result<http::Reply>>;
  Outcome rankByIntent(RankByIntentInput in, const http::Facts& f, http::ClientGone gone) const;
  Outcome rankByDemandMatrix(RankByDemandMatrixInput in, const http::Facts& f, http::ClientGone gone) const;
  Outcome computeEmbeddings(ComputeEmbeddingsInput in, const http::Facts& f, http::ClientGone gone) const;
  Outcome embeddingStatus(const http::Facts& f, http::ClientGone) const;
  // The result as a 200, or its error.
  Outcome answer(Result<Json> res) const;
  std::size_t bodyLimit() const;

  std::shared_ptr<const Config> cfg_;
  std::shared_ptr<AIRanking> ranking_;
  std::shared_ptr<net::HttpClient> http_;
  WorkerPool& pool_;
  // Global skills and notifications: never built in this process.
  std::shared_ptr<void> Skills, Notifs;
};

// Request bodies (keys the records lack are ignored; absent ones stay zero).
const http::RecordSpec& RankByIntentInputSpec();
const http::RecordSpec& RankByDemandMatrixInputSpec();
const http::RecordSpec& ComputeEmbeddingsInputSpec();
// The answers, as the API document describes them.
const http::Shape& RankByIntentResultShape();
const http::Shape& RankByDemandMatrixResultShape();
const http::Shape& ComputeEmbeddingsResultShape();
const http::Shape& EmbeddingStatusShape();
Result<RankByIntentInput> decodeRankByIntentInput(std::string_view body);
Result<RankByDemandMatrixInput> decodeRankByDemandMatrixInput(std::string_view body);
Result<ComputeEmbeddingsInput> decodeComputeEmbeddingsInput(std::string_view body);

// Wiring used at start-up.
std::shared_ptr<AIHandler> NewAIHandler(std::shared_ptr<const Config> cfg, std::shared_ptr<net::HttpClient> http,
                                        WorkerPool& pool);

}  // namespace tw::ai
