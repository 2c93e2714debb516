/*
 * Ranks texts against a query by BM25, by the cosine of sparse features, by dense embeddings, or
 * by a fusion of two such rankings. The index constructor merges identical texts and builds token
 * and feature postings over the distinct ones; local queries only read these, score each distinct
 * text once and spread the scores back over the input positions. Queries pass through the same
 * normalization and feature code as the texts, or their keys would not meet. The asynchronous
 * entry tries embeddings first unless the mode is lexical, and otherwise falls back to the local
 * scorers.
 */
#include "ai/similarity.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "ai/score_order.hpp"
#include "ai/text.hpp"
#include "core/text.hpp"
#include "core/worker_pool.hpp"

namespace tw::ai {
namespace {

constexpr double kBM25K1 = 1.5;
constexpr double kBM25B = 0.75;
constexpr double kRRFOffset = 61;  // k = 60 with 1-based ranks

// Accepts lower-case ASCII letters and digits only, so the text must be normalized first. Every
// other byte separates tokens: "f-150" yields "f" and "150".
bool isTokenChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Calls f(token) for every token of an already normalized text.
template <class F>
void forEachToken(std::string_view norm, F f) {
  std::size_t i = 0;
  while (i < norm.size()) {
    while (i < norm.size() && !isTokenChar(norm[i])) ++i;
    std::size_t start = i;
    while (i < norm.size() && isTokenChar(norm[i])) ++i;
    if (i > start) f(norm.substr(start, i - start));
  }
}

enum class Feature { Token, Trigram, Intent };

// The sparse features of a text in the order their weights are added:
// tokens, trigrams of the padded text, then intent words with their aliases.
template <class Emit>
void sparseFeatures(std::string_view text, Emit emit) {
  std::string norm = normalizeText(text);
  forEachToken(norm, [&](std::string_view t) { emit(Feature::Token, t, std::size_t{0}, 1.0); });
  // The padding gives word starts and ends at the text's edges their own trigrams: "kia" yields "
  // k", " ki", "kia", "ia " and "a  ". Even an empty text yields two trigrams of spaces, so its
  // norm is not zero.
  std::string padded = "  " + norm + "  ";
  for (std::size_t p = 0; p + 3 <= padded.size(); ++p)
    emit(Feature::Trigram, std::string_view(padded).substr(p, 3), std::size_t{0}, 0.2);
  const auto& table = automotiveAliases();
  for (std::size_t k = 0; k < table.size(); ++k) {
    // This is a substring test, not a token match, which lets two-word intents such as "off road"
    // match; it also means that "minivan" triggers "van" as well.
    if (norm.find(table[k].intent) == std::string::npos) continue;
    emit(Feature::Intent, table[k].intent, k, 2.0);
    // Aliases go out as tokens so that they meet the model names in other texts: a query "minivan"
    // carries "odyssey" at 0.8, which matches the token of weight 1.0 in a car text naming that
    // model.
    for (auto alias : table[k].aliases) emit(Feature::Token, alias, std::size_t{0}, 0.8);
  }
}

std::string_view featurePrefix(Feature f) {
  switch (f) {
    case Feature::Token: return "tok:";
    case Feature::Trigram: return "tri:";
    case Feature::Intent: return "intent:";
  }
  return "";
}

using Key = std::uint64_t;
// The feature kind sits above bit 32 and the token id, trigram bytes or intent index below it, so
// keys of different kinds cannot collide as long as the lower part fits in 32 bits.
constexpr Key kTokenKey = Key{1} << 32;
constexpr Key kTrigramKey = Key{2} << 32;
constexpr Key kIntentKey = Key{3} << 32;

// Needs at least three bytes. The casts to unsigned char matter where char is signed: a non-ASCII
// byte would otherwise sign-extend and overwrite the kind bits.
Key trigramKey(std::string_view t) {
  return kTrigramKey | Key(static_cast<unsigned char>(t[0])) << 16 | Key(static_cast<unsigned char>(t[1])) << 8 |
         Key(static_cast<unsigned char>(t[2]));
}

struct Weighted {
  Key key;
  double w;
};

// Features as (key, weight), sorted by key, repeated ones summed in the order added.
template <class TokenKey>
std::vector<Weighted> keyedFeatures(std::string_view text, TokenKey tokenKey) {
  std::vector<Weighted> raw;
  raw.reserve(64);
  sparseFeatures(text, [&](Feature f, std::string_view s, std::size_t intent, double w) {
    switch (f) {
      case Feature::Token: raw.push_back({tokenKey(s), w}); break;
      case Feature::Trigram: raw.push_back({trigramKey(s), w}); break;
      case Feature::Intent: raw.push_back({kIntentKey | intent, w}); break;
    }
  });
  // The sort must be stable: equal keys then keep their emission order, and the floating-point
  // sums below add up in that fixed order. A token occurring twice becomes one entry of weight
  // 2.0.
  std::stable_sort(raw.begin(), raw.end(), [](const Weighted& a, const Weighted& b) { return a.key < b.key; });
  std::vector<Weighted> out;
  out.reserve(raw.size());
  for (const auto& x : raw) {
    if (!out.empty() && out.back().key == x.key) out.back().w += x.w;
    else out.push_back(x);
  }
  return out;
}

double norm(const std::vector<Weighted>& v) {
  double s = 0;
  for (const auto& x : v) s += x.w * x.w;
  return std::sqrt(s);
}

}  // namespace

// An intent's position in the table is its feature key, shared by texts and queries. The views
// point at string literals, so they stay valid for the whole run.
const std::vector<AutomotiveAlias>& automotiveAliases() {
  static const std::vector<AutomotiveAlias> table = {
      {"minivan", {"odyssey", "sienna", "pacifica", "carnival", "town", "country", "caravan"}},
      {"pickup", {"f-150", "f150", "silverado", "ram", "tacoma", "tundra", "ranger", "colorado", "frontier"}},
      {"truck", {"f-150", "f150", "silverado", "ram", "tacoma", "tundra", "ranger", "colorado"}},
      {"suv", {"rav4", "cr-v", "crv", "highlander", "pilot", "explorer", "tahoe", "4runner"}},
      {"sedan", {"camry", "accord", "civic", "corolla", "altima", "malibu", "fusion"}},
      {"hybrid", {"prius", "insight", "volt", "ioniq", "niro"}},
      {"luxury", {"lexus", "bmw", "mercedes", "audi", "cadillac", "lincoln", "infiniti"}},
      {"compact", {"civic", "corolla", "mazda3", "impreza", "sentra", "forte"}},
      {"crossover", {"rav4", "cr-v", "crv", "escape", "rogue", "equinox", "tucson", "cx-5"}},
      {"van", {"transit", "promaster", "sprinter", "express", "savana"}},
      {"convertible", {"miata", "mustang", "camaro", "boxster", "z4"}},
      {"sports", {"mustang", "camaro", "challenger", "corvette", "86", "brz", "wrx", "supra"}},
      {"electric", {"bolt", "leaf", "mach-e"}},
      {"family", {"odyssey", "sienna", "highlander", "pilot", "explorer"}},
      {"work truck", {"f-150", "f150", "silverado", "ram", "transit", "promaster"}},
      {"off road", {"wrangler", "4runner", "tacoma", "gladiator", "bronco"}},
  };
  return table;
}

// Trims, lower-cases and turns each run of whitespace into one space, so " Honda \t Civic" becomes
// "honda civic". Trigrams and intent matching depend on this, since both look at the spaces.
std::string normalizeText(std::string_view s) {
  std::string lower = ToLower(text::TrimUnicodeSpace(s));
  std::string out;
  out.reserve(lower.size());
  bool inSpace = false;
  for (char c : lower) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      if (!inSpace) out.push_back(' ');
      inSpace = true;
    } else {
      out.push_back(c);
      inSpace = false;
    }
  }
  return out;
}

std::vector<std::string> tokenize(std::string_view s) {
  std::vector<std::string> out;
  // The tokens are views into the temporary normalized string, which lives only until this
  // statement ends, so they are copied into the result.
  forEachToken(normalizeText(s), [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

std::string buildCarText(std::optional<std::int64_t> year, const std::optional<std::string>& make,
                         const std::optional<std::string>& model, const std::optional<std::string>& trim,
                         const std::optional<std::string>& bodyStyle) {
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) out.push_back(' ');
    out.append(part);
  };
  if (year) add(std::to_string(*year));
  // Absent and empty parts are skipped together with their separator: 2019, "Honda", no model and
  // "EX" give "2019 Honda EX".
  for (const auto* p : {&make, &model, &trim, &bodyStyle})
    if (*p && !(*p)->empty()) add(**p);
  return std::string(text::TrimUnicodeSpace(out));
}

CarFtsFields buildCarFtsFields(std::optional<std::int64_t> year, const std::optional<std::string>& make,
                               const std::optional<std::string>& model, const std::optional<std::string>& trim,
                               const std::optional<std::string>& bodyStyle) {
  auto t = [](const std::optional<std::string>& v) { return v ? std::string(text::TrimUnicodeSpace(*v)) : std::string(); };
  return {year ? std::to_string(*year) : std::string(), t(make), t(model), t(trim), t(bodyStyle)};
}

std::string buildCategoryQuery(std::string_view name, const std::vector<std::string>& keywords, int limit) {
  if (limit <= 0) limit = 5;
  std::string joined;
  std::size_t n = std::min(keywords.size(), static_cast<std::size_t>(limit));
  for (std::size_t i = 0; i < n; ++i) {
    if (i) joined.push_back(' ');
    joined += keywords[i];
  }
  // Without keyword text the name is returned untouched, not even trimmed. Otherwise the first
  // keywords follow it: "SUV" with "rav4" and "crv" at limit 1 gives "SUV rav4".
  if (joined.empty()) return std::string(name);
  return std::string(text::TrimUnicodeSpace(std::string(name) + " " + joined));
}

// Vectors of different length are compared over the shorter one's length, and the norms cover that
// same range. Empty or all-zero input gives 0 instead of a division by zero. For (1, 0) and (1, 1)
// the result is 1 / sqrt(2), about 0.71.
double cosineDense(const Vector& a, const Vector& b) {
  if (a.empty() || b.empty()) return 0;
  std::size_t n = std::min(a.size(), b.size());
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

namespace {

// Repeats of a token saturate below kBM25K1 + 1 = 2.5. In a text of average length (at least one
// token), tf 1 gives 2.5 / 2.5 = 1 and tf 3 gives 7.5 / 4.5, about 1.67; at twice that length tf 1
// drops to 2.5 / 3.625, about 0.69. The floor of 1 on the average prevents a division by zero. No
// inverse document frequency is applied, so rare and common tokens weigh the same.
double bm25Term(double tf, double docLen, double avgdl) {
  return (kBM25K1 + 1) * tf / (tf + kBM25K1 * (1 - kBM25B + kBM25B * docLen / std::max(avgdl, 1.0)));
}

}  // namespace

SparseVector localSparseFeatures(std::string_view text) {
  SparseVector out;
  sparseFeatures(text, [&](Feature f, std::string_view s, std::size_t, double w) {
    std::string key(featurePrefix(f));
    key.append(s);
    out[key] += w;
  });
  return out;
}

// ---- TextIndex ----

struct TextIndex::Impl {
  std::vector<std::string> texts;      // by input position
  std::vector<std::uint32_t> textId;   // input position -> distinct text
  std::vector<std::uint32_t> firstDoc; // distinct text -> first input position

  std::unordered_map<std::string, std::uint32_t> tokenIds;
  // token id -> (distinct text, count)
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> tokenPostings;
  std::vector<double> docLen;  // tokens per distinct text
  double avgdl = 0;

  std::unordered_map<Key, std::uint32_t> featureIds;
  std::vector<std::vector<std::pair<std::uint32_t, double>>> featurePostings;
  std::vector<double> sparseNorm;  // per distinct text

  // A new token gets the current map size as its id, which keeps ids dense and usable as vector
  // indexes; a known token keeps the id it has.
  std::uint32_t internToken(std::string_view t) {
    auto [it, fresh] = tokenIds.try_emplace(std::string(t), static_cast<std::uint32_t>(tokenIds.size()));
    return it->second;
  }

  // Identical texts get the same score at each of their input positions, which is how the per-text
  // results become one entry per input.
  std::vector<double> expand(const std::vector<double>& perText) const {
    std::vector<double> out(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) out[i] = perText[textId[i]];
    return out;
  }

  static Ranked ordered(const std::vector<double>& scores) {
    Ranked r;
    r.reserve(scores.size());
    for (auto i : ScoreOrder(scores)) r.push_back({static_cast<std::uint32_t>(i), scores[i]});
    return r;
  }
};

TextIndex::TextIndex(const std::vector<std::string>& texts) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.texts = texts;
  m.textId.resize(texts.size());
  // The views used as keys point into m.texts, which is not changed again while this map is in
  // use.
  std::unordered_map<std::string_view, std::uint32_t> seen;
  for (std::size_t i = 0; i < m.texts.size(); ++i) {
    auto [it, fresh] = seen.try_emplace(m.texts[i], static_cast<std::uint32_t>(m.firstDoc.size()));
    if (fresh) m.firstDoc.push_back(static_cast<std::uint32_t>(i));
    m.textId[i] = it->second;
  }

  double totalTokens = 0;
  m.docLen.assign(m.firstDoc.size(), 0);
  m.sparseNorm.assign(m.firstDoc.size(), 0);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t t = 0; t < m.firstDoc.size(); ++t) {
    const std::string& text = m.texts[m.firstDoc[t]];
    ids.clear();
    forEachToken(normalizeText(text), [&](std::string_view tok) { ids.push_back(m.internToken(tok)); });
    m.docLen[t] = static_cast<double>(ids.size());
    std::sort(ids.begin(), ids.end());
    // Sorting brought equal ids together, so each run becomes one posting with its length as the
    // count: ids 3, 3, 7 give (3, 2) and (7, 1).
    for (std::size_t a = 0; a < ids.size();) {
      std::size_t b = a;
      while (b < ids.size() && ids[b] == ids[a]) ++b;
      // Ids can jump ahead of the postings, because the feature pass below also interns alias
      // names that no text has contained yet. The resize fills such gaps with empty lists.
      if (m.tokenPostings.size() <= ids[a]) m.tokenPostings.resize(ids[a] + 1);
      m.tokenPostings[ids[a]].emplace_back(t, static_cast<std::uint32_t>(b - a));
      a = b;
    }

    // This must use the same token ids as the lexical side, since a query later looks up both
    // kinds of posting through tokenIds.
    auto feats = keyedFeatures(text, [&](std::string_view tok) { return kTokenKey | m.internToken(tok); });
    m.sparseNorm[t] = norm(feats);
    for (const auto& f : feats) {
      auto [it, fresh] = m.featureIds.try_emplace(f.key, static_cast<std::uint32_t>(m.featurePostings.size()));
      if (fresh) m.featurePostings.emplace_back();
      m.featurePostings[it->second].emplace_back(t, f.w);
    }
  }
  // The average runs over input positions, so duplicates count each time: two copies of a 2-token
  // text and one 5-token text average 3, not 3.5.
  for (std::size_t i = 0; i < m.texts.size(); ++i) totalTokens += m.docLen[m.textId[i]];
  m.avgdl = totalTokens / static_cast<double>(std::max<std::size_t>(m.texts.size(), 1));
}

// The destructor and moves are defined here because unique_ptr needs the complete Impl to delete
// it, and the header only declares that type.
TextIndex::~TextIndex() = default;
TextIndex::TextIndex(TextIndex&&) noexcept = default;
TextIndex& TextIndex::operator=(TextIndex&&) noexcept = default;

std::size_t TextIndex::size() const { return impl_->texts.size(); }
const std::string& TextIndex::Text(std::uint32_t doc) const { return impl_->texts[doc]; }
std::uint32_t TextIndex::FirstWithText(std::uint32_t doc) const { return impl_->firstDoc[impl_->textId[doc]]; }

TextIndex::Ranked TextIndex::Lexical(std::string_view query) const {
  const Impl& m = *impl_;
  std::vector<double> perText(m.firstDoc.size(), 0.0);
  forEachToken(normalizeText(query), [&](std::string_view tok) {
    auto it = m.tokenIds.find(std::string(tok));
    // An alias interned after the last resize has an id but no posting list, hence the bounds
    // check. Unmatched tokens add nothing, a token repeated in the query adds its term each time,
    // and texts without a match stay in the ranking at 0.
    if (it == m.tokenIds.end() || it->second >= m.tokenPostings.size()) return;
    for (auto [t, tf] : m.tokenPostings[it->second]) perText[t] += bm25Term(tf, m.docLen[t], m.avgdl);
  });
  return Impl::ordered(m.expand(perText));
}

TextIndex::Ranked TextIndex::Sparse(std::string_view query) const {
  const Impl& m = *impl_;
  // Query tokens unknown to the texts still count in the query's norm.
  std::unordered_map<std::string, std::uint32_t> unknown;
  auto feats = keyedFeatures(query, [&](std::string_view tok) -> Key {
    if (auto it = m.tokenIds.find(std::string(tok)); it != m.tokenIds.end()) return kTokenKey | it->second;
    auto [it, fresh] = unknown.try_emplace(std::string(tok), static_cast<std::uint32_t>(unknown.size()));
    // Ids from 0x80000000 up lie beyond the interned ones while the index holds fewer than 2^31
    // tokens. Such a key finds no posting yet still lengthens the query norm, which lowers the
    // cosine for words no text has.
    return kTokenKey | (0x80000000u + it->second);
  });
  double qn = norm(feats);
  std::vector<double> dot(m.firstDoc.size(), 0.0);
  for (const auto& f : feats) {
    auto it = m.featureIds.find(f.key);
    if (it == m.featureIds.end()) continue;
    for (auto [t, w] : m.featurePostings[it->second]) dot[t] += f.w * w;
  }
  std::vector<double> perText(m.firstDoc.size(), 0.0);
  if (!feats.empty() && qn != 0) {
    for (std::size_t t = 0; t < perText.size(); ++t)
      if (m.sparseNorm[t] != 0) perText[t] = dot[t] / (qn * m.sparseNorm[t]);
  }
  return Impl::ordered(m.expand(perText));
}

TextIndex::Ranked TextIndex::Fuse(const std::vector<const Ranked*>& rankings) const {
  const Impl& m = *impl_;
  // A slot of -1 marks a text not met yet; otherwise it is the text's index in texts and scores,
  // which grow in step.
  std::vector<std::int64_t> slot(m.firstDoc.size(), -1);
  std::vector<std::uint32_t> texts;  // distinct texts in first-seen order
  std::vector<double> scores;
  for (const Ranked* r : rankings) {
    for (std::size_t i = 0; i < r->size(); ++i) {
      std::uint32_t t = m.textId[(*r)[i].doc];
      if (slot[t] < 0) {
        slot[t] = static_cast<std::int64_t>(texts.size());
        texts.push_back(t);
        scores.push_back(0);
      }
      // Only the rank counts, not the score, so rankings on different scales can be combined.
      // First in one ranking and third in the other gives 1/61 + 1/63, about 0.0323. Duplicate
      // inputs share a slot, and each of their entries adds its own part.
      scores[static_cast<std::size_t>(slot[t])] += 1 / (static_cast<double>(i) + kRRFOffset);
    }
  }
  Ranked out;
  out.reserve(texts.size());
  for (auto k : ScoreOrder(scores)) out.push_back({m.firstDoc[texts[k]], scores[k]});
  return out;
}

TextIndex::Ranked TextIndex::Hybrid(std::string_view query) const {
  Ranked sparse = Sparse(query);
  Ranked lexical = Lexical(query);
  // The sparse ranking comes first, so it sets the first-seen order of the texts, which ScoreOrder
  // takes as its input order and which therefore affects how ties end up.
  return Fuse({&sparse, &lexical});
}

Ranking TextIndex::ToRanking(const Ranked& r) const {
  Ranking out;
  out.reserve(r.size());
  for (const auto& e : r) out.push_back({impl_->texts[e.doc], e.score});
  return out;
}

// ---- in-memory ranking ----

InMemoryRanking rankCarsLocally(std::string_view query, const TextIndex& index, std::string_view mode) {
  if (mode == "lexical") return {"local", "bm25", "lexical", index.Lexical(query)};
  if (mode == "semantic") return {"local", "sparse-cosine", "semantic", index.Sparse(query)};
  // Any mode other than the two above, including an empty one, is ranked and labelled as hybrid.
  return {"local", "sparse+bm25", "hybrid", index.Hybrid(query)};
}

Task<InMemoryRanking> rankCarsInMemory(std::shared_ptr<net::CancelSignal> cancel, std::string query,
                                       const TextIndex& index, InMemoryOptions opt, WorkerPool& pool) {
  if (opt.mode != "lexical") {
    auto provider = ResolveEmbeddingProvider(opt.preferredProvider, opt.geminiKey, opt.openAIKey, opt.endpoints);
    if (provider) {
      std::vector<std::string> texts;
      texts.reserve(index.size() + 1);
      // The query goes first, so vector 0 is the query and vector i belongs to input position i -
      // 1. Duplicate texts are sent separately to keep that mapping direct.
      texts.push_back(query);
      for (std::uint32_t i = 0; i < index.size(); ++i) texts.push_back(index.Text(i));
      auto vs = co_await provider->Embed(cancel, std::move(texts));
      // The count check protects the indexing below, which relies on one vector per text. On
      // failure or a mismatch, control drops through to the local ranking at the end.
      if (vs && vs->size() == index.size() + 1) {
        const bool semanticOnly = opt.mode == "semantic";
        // Capturing by reference works because the coroutine waits here for the result, and its
        // frame keeps the vectors, query and scores' inputs alive meanwhile.
        auto ranked = co_await RunOnPool(pool, [&] {
          const auto& v = *vs;
          std::vector<double> scores(v.size() - 1);
          for (std::size_t i = 1; i < v.size(); ++i) scores[i - 1] = cosineDense(v[0], v[i]);
          TextIndex::Ranked semantic;
          semantic.reserve(scores.size());
          for (auto i : ScoreOrder(scores)) semantic.push_back({static_cast<std::uint32_t>(i), scores[i]});
          if (semanticOnly) return semantic;
          TextIndex::Ranked lexical = index.Lexical(query);
          return index.Fuse({&semantic, &lexical});
        });
        co_return InMemoryRanking{provider->Name(), provider->Model(), semanticOnly ? "semantic" : "hybrid",
                                  std::move(ranked)};
      }
    }
  }
  // Reached for lexical mode, without a provider, or after an unusable embedding answer. The
  // requested mode is kept, so "semantic" then means the sparse cosine, and the labels report the
  // local scorer used.
  auto local = co_await RunOnPool(pool, [&] { return rankCarsLocally(query, index, opt.mode); });
  co_return local;
}

}  // namespace tw::ai
