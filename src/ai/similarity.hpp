// The text side of ranking: car texts, BM25, sparse features with character
// trigrams and automotive intent words, dense cosine, reciprocal rank fusion,
// and the in-memory ranking that picks the best combination available.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/embeddings.hpp"
#include "core/asio.hpp"

namespace tw {
class WorkerPool;
}

namespace tw::ai {

// One ranked text (the text itself, not an id; callers map texts back to cars).
struct RankedCar {
  std::string Car;
  double Score = 0;
};
using Ranking = std::vector<RankedCar>;

using SparseVector = std::unordered_map<std::string, double>;

struct CarFtsFields {
  std::string PYear, PMake, PModel, PTrim, PBodyStyle;
};

struct AutomotiveAlias {
  std::string_view intent;
  std::vector<std::string_view> aliases;
};
// The sixteen intent words and the model names that express them.
const std::vector<AutomotiveAlias>& automotiveAliases();

std::string normalizeText(std::string_view s);
std::vector<std::string> tokenize(std::string_view s);
std::string buildCarText(std::optional<std::int64_t> year, const std::optional<std::string>& make,
                         const std::optional<std::string>& model, const std::optional<std::string>& trim,
                         const std::optional<std::string>& bodyStyle);
CarFtsFields buildCarFtsFields(std::optional<std::int64_t> year, const std::optional<std::string>& make,
                               const std::optional<std::string>& model, const std::optional<std::string>& trim,
                               const std::optional<std::string>& bodyStyle);
// A limit of 0 or less means 5.
std::string buildCategoryQuery(std::string_view name, const std::vector<std::string>& keywords, int limit);

double cosineDense(const Vector& a, const Vector& b);
// The weighted features of one text (the index's sparse side, for inspection).
SparseVector localSparseFeatures(std::string_view text);

// The texts of one request prepared once (tokens, features, postings), so many
// queries over the same inventory cost only their own scoring. Identical texts
// share one entry. Rankings here give input positions; Text maps them back.
class TextIndex {
 public:
  explicit TextIndex(const std::vector<std::string>& texts);
  ~TextIndex();
  TextIndex(TextIndex&&) noexcept;
  TextIndex& operator=(TextIndex&&) noexcept;

  struct Entry {
    std::uint32_t doc;  // input position
    double score;
  };
  using Ranked = std::vector<Entry>;

  std::size_t size() const;
  const std::string& Text(std::uint32_t doc) const;
  // The first input position holding the same text as doc.
  std::uint32_t FirstWithText(std::uint32_t doc) const;

  // One entry per input text (duplicates separate), in score order.
  Ranked Lexical(std::string_view query) const;
  Ranked Sparse(std::string_view query) const;
  // Fused: one entry per distinct text, at the first input position holding it.
  Ranked Fuse(const std::vector<const Ranked*>& rankings) const;
  Ranked Hybrid(std::string_view query) const;

  Ranking ToRanking(const Ranked& r) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Labels and ranking of rankCarsInMemory.
struct InMemoryRanking {
  std::string provider;
  std::string model;
  std::string mode;
  TextIndex::Ranked ranked;
};

struct InMemoryOptions {
  std::string preferredProvider;
  std::string mode;
  std::string geminiKey;
  std::string openAIKey;
  EmbeddingEndpoints endpoints;
};

// Never fails: without a provider, or when the embedding call fails or gives a
// wrong count, it ranks with local scorers. The scoring runs on the pool; index
// must outlive the call.
Task<InMemoryRanking> rankCarsInMemory(std::shared_ptr<net::CancelSignal> cancel, std::string query,
                                       const TextIndex& index, InMemoryOptions opt, WorkerPool& pool);
// The local part alone (no provider): lexical, or sparse for "semantic", else hybrid.
InMemoryRanking rankCarsLocally(std::string_view query, const TextIndex& index, std::string_view mode);

}  // namespace tw::ai
