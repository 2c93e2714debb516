// AIRankingService: embedding computation and status, intent ranking and
// demand-matrix ranking for one tenant scope, through the caller's own
// database client.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/embeddings.hpp"
#include "ai/rows.hpp"
#include "ai/similarity.hpp"
#include "ai/tenant_scope.hpp"
#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "net/cancel.hpp"
#include "supabase/user_supabase.hpp"

namespace tw {
// A forward declaration is enough because the service holds the pool only by reference.
class WorkerPool;
}

namespace tw::ai {

// Selects which cars ComputeEmbeddings handles; both fields narrow the work independently.
struct ComputeEmbeddingsInput {
  // Empty means every car of the active dealership; the tenant and dealership filters apply either
  // way.
  std::vector<std::string> InventoryCarIds;
  // When true, the lookup of existing embeddings is skipped and stored rows are overwritten
  // through the upsert.
  bool RecomputeAll = false;
};

// The initial values mean "not given" and are replaced by applyIntentDefaults, so code that reads
// these fields should run after it.
struct RankByIntentInput {
  std::string Query;
  std::int64_t TopK = 0;
  std::string Provider;
  std::string Mode;
  // Optional so that an explicit false can be told from an absent value, which defaults to true.
  std::optional<bool> IncludeScoring;
  // 0 cannot be told from unset: both weights turn from 0 into 1.
  double SemanticWeight = 0;
  double LexicalWeight = 0;
};

struct CategoryOverride {
  std::string Key;
  std::int64_t Current = 0;
};

// As with the intent input, zero and empty stand for "not given" until applyMatrixDefaults has
// run.
struct RankByDemandMatrixInput {
  std::int64_t TopK = 0;
  std::string Provider;
  std::string Mode;
  std::vector<CategoryOverride> CategoryOverrides;
  // Smallest share of the target that must be lacking for a category to count as short; 0.1 means
  // at least a tenth.
  double MinGapRatio = 0;
};

// One short category of the demand matrix.
struct MatrixEntry {
  std::string Key;
  std::string Name;
  std::int64_t Target = 0;
  std::int64_t Current = 0;
  // Target minus Current, never below 0.
  std::int64_t Gap = 0;
  // Gap divided by Target, or 0 when Target is not positive. With a Target above 0 and a Current
  // of at least 0 it lies between 0 and 1.
  double GapRatio = 0;
  std::vector<std::string> Keywords;
  // Built from Name and Keywords, so it has to be rebuilt if either changes.
  std::string Query;
};

// What the handler needs of the service.
class AIRanking {
 public:
  // Virtual so that deleting an implementation through this interface runs its own destructor.
  virtual ~AIRanking() = default;
  // The client is passed by reference and used across suspension points, so the caller must keep
  // it alive until the task has finished. Scope and input are passed by value, which gives the
  // task its own copies.
  virtual Task<Result<Json>> ComputeEmbeddings(std::shared_ptr<net::CancelSignal> cancel,
                                               const supabase::UserSupabaseClient& client,
                                               AuthorizedTenantScope scope, ComputeEmbeddingsInput in) = 0;
  // Takes no cancel signal, as it only runs two counts and never calls the provider for an
  // embedding.
  virtual Task<Result<Json>> EmbeddingStatus(const supabase::UserSupabaseClient& client,
                                             AuthorizedTenantScope scope) = 0;
  virtual Task<Result<Json>> RankByDemandMatrix(std::shared_ptr<net::CancelSignal> cancel,
                                                const supabase::UserSupabaseClient& client,
                                                AuthorizedTenantScope scope, RankByDemandMatrixInput in) = 0;
  virtual Task<Result<Json>> RankByIntent(std::shared_ptr<net::CancelSignal> cancel,
                                          const supabase::UserSupabaseClient& client, AuthorizedTenantScope scope,
                                          RankByIntentInput in) = 0;
};

// Handed unchanged to the provider lookup each time one is needed.
struct AIRankingOptions {
  std::string GeminiAPIKey;
  std::string OpenAIAPIKey;
  EmbeddingEndpoints endpoints;
};

class AIRankingService final : public AIRanking {
 public:
  // pool runs the in-memory rankings and large JSON work; it must outlive the service.
  AIRankingService(AIRankingOptions opt, WorkerPool& pool);

  Task<Result<Json>> ComputeEmbeddings(std::shared_ptr<net::CancelSignal> cancel,
                                       const supabase::UserSupabaseClient& client, AuthorizedTenantScope scope,
                                       ComputeEmbeddingsInput in) override;
  Task<Result<Json>> EmbeddingStatus(const supabase::UserSupabaseClient& client, AuthorizedTenantScope scope) override;
  Task<Result<Json>> RankByDemandMatrix(std::shared_ptr<net::CancelSignal> cancel,
                                        const supabase::UserSupabaseClient& client, AuthorizedTenantScope scope,
                                        RankByDemandMatrixInput in) override;
  Task<Result<Json>> RankByIntent(std::shared_ptr<net::CancelSignal> cancel,
                                  const supabase::UserSupabaseClient& client, AuthorizedTenantScope scope,
                                  RankByIntentInput in) override;

  // The reference is valid only as long as the service, and the struct it exposes includes both
  // API keys.
  const AIRankingOptions& options() const { return opt_; }

 private:
  // Returns shared ownership, so a task can keep its provider across suspensions.
  std::shared_ptr<EmbeddingProvider> provider(std::string_view preferred) const;
  // The provider parameter hides the member function of that name inside the body. Taking it and
  // the rows by value keeps them alive for the whole task.
  Task<Result<Json>> rankByIntentFromHybrid(const supabase::UserSupabaseClient& client, AuthorizedTenantScope scope,
                                            RankByIntentInput in, std::shared_ptr<EmbeddingProvider> provider,
                                            std::vector<HybridMatchRow> rows);
  // Takes the matrix next to the SQL rows, because a row carries category scores by key but not
  // the target, gap or name of the category.
  Task<Result<Json>> rankMatrixFromSQL(const supabase::UserSupabaseClient& client, AuthorizedTenantScope scope,
                                       RankByDemandMatrixInput in, std::shared_ptr<EmbeddingProvider> provider,
                                       std::vector<MatrixEntry> matrix, std::vector<DemandMatrixSQLRow> rows);
  // Receives no ranked rows, unlike the SQL variant, and takes the cancel signal instead.
  Task<Result<Json>> rankMatrixInMemory(std::shared_ptr<net::CancelSignal> cancel,
                                        const supabase::UserSupabaseClient& client, AuthorizedTenantScope scope,
                                        RankByDemandMatrixInput in, std::shared_ptr<EmbeddingProvider> provider,
                                        std::vector<MatrixEntry> matrix);

  AIRankingOptions opt_;
  // A reference, so the service does not own the pool and cannot be assigned.
  WorkerPool& pool_;
};

// ---- pure parts, shared with tests and benchmarks ----

void applyIntentDefaults(RankByIntentInput& in);
// Changes the input in place; running it twice gives the same result as once.
void applyMatrixDefaults(RankByDemandMatrixInput& in);

// Categories whose gap ratio reaches the minimum, in category order.
std::vector<MatrixEntry> buildDemandMatrix(const std::vector<MergedDemandCategory>& categories,
                                           const std::map<std::string, std::int64_t>& current, double minGapRatio);
// Keeps the order of the matrix, one object per entry.
Json matrixJSON(const std::vector<MatrixEntry>& matrix);

// The in-memory intent answer for cars already ranked.
Json intentInMemoryEnvelope(const RankByIntentInput& in, const std::vector<InventoryCarLite>& cars,
                            const TextIndex& index, const InMemoryRanking& ranking);

// The in-memory matrix answer: each short category ranked locally over the cars.
Json matrixInMemoryEnvelope(const RankByDemandMatrixInput& in, const std::vector<MatrixEntry>& matrix,
                            const std::vector<InventoryCarLite>& cars, const TextIndex& index,
                            const std::string& provider, const std::string& model);

// Category matches ordered by "contribution", highest first (non-numbers count 0).
void sortMatchesByContribution(std::vector<Json>& matches);

}  // namespace tw::ai
