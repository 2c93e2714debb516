/*
 * Turns JSON database answers into typed rows and builds a few values from them. rowList checks
 * the outer array, the opt and req readers check single fields, and the decoders combine both
 * through TRY_ASSIGN. The first mismatch ends a decode, so a caller gets the complete list or an
 * error, never part of it. A missing key and a null are treated alike throughout.
 */
#include "ai/rows.hpp"

#include <fmt/format.h>

#include "ai/similarity.hpp"
#include "core/json_read.hpp"
#include "http/bind.hpp"

namespace tw::ai {
namespace {

// Returning std::unexpected rather than one Result type lets readers with different value types
// share this.
std::unexpected<Error> mismatch(const Json& v, std::string_view record, std::string_view key, std::string_view type) {
  return Fail(FieldTypeMismatch(v, record, key, type));
}

// Folds missing and null into nullptr. The pointer refers into row and is valid only while row
// lives unchanged.
const Json* member(const Json& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return nullptr;
  return &*it;
}

// A float field keeps null as absent and anything else must be a number.
Result<double> number(const Json& row, std::string_view key, std::string_view record) {
  auto v = optFloat(row, key, record);
  if (!v) return Fail(v.error());
  // The difference between absent and zero ends here: both give 0.
  return v->value_or(0);
}

// The return inside leaves the enclosing function, so this fits only functions whose Result
// carries the same error type. The do/while(0) makes it a single statement that is usable after an
// if, and dst stays untouched on failure.
#define TRY_ASSIGN(dst, expr)               \
  do {                                      \
    auto r_ = (expr);                       \
    if (!r_) return std::unexpected(r_.error()); \
    dst = std::move(*r_);                   \
  } while (0)

}  // namespace

// Three outcomes: an empty optional for missing or null, the string itself, or an error for
// another type. An empty string counts as present.
Result<std::optional<std::string>> optString(const Json& row, std::string_view key, std::string_view record) {
  const Json* v = member(row, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return mismatch(*v, record, key, "string");
  return std::optional<std::string>(v->get<std::string>());
}

// Always yields a string when the type fits: missing or null becomes "" and is not an error, so
// callers that need a real id must check for empty themselves.
Result<std::string> reqString(const Json& row, std::string_view key, std::string_view record) {
  auto v = optString(row, key, record);
  if (!v) return Fail(v.error());
  return v->value_or("");
}

Result<std::optional<std::int64_t>> optInt(const Json& row, std::string_view key, std::string_view record) {
  const Json* v = member(row, key);
  if (!v) return std::optional<std::int64_t>();
  // Unsigned values also pass the integer test below, and one above INT64_MAX would wrap to a
  // negative number when read as int64. So 9223372036854775808 is refused here, while
  // 9223372036854775807 is accepted.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return mismatch(*v, record, key, "int");
  // Goes by the stored JSON type, so 2020.0 is refused although it has no fraction.
  if (!v->is_number_integer()) return mismatch(*v, record, key, "int");
  return std::optional<std::int64_t>(v->get<std::int64_t>());
}

Result<std::optional<double>> optFloat(const Json& row, std::string_view key, std::string_view record) {
  const Json* v = member(row, key);
  if (!v) return std::optional<double>();
  // Integers are accepted too: 25000 reads as 25000.0.
  if (!v->is_number()) return mismatch(*v, record, key, "float64");
  return std::optional<double>(v->get<double>());
}

Result<std::optional<bool>> optBool(const Json& row, std::string_view key, std::string_view record) {
  const Json* v = member(row, key);
  if (!v) return std::optional<bool>();
  // Only true and false pass; 0, 1 and "true" are mismatches.
  if (!v->is_boolean()) return mismatch(*v, record, key, "bool");
  return std::optional<bool>(v->get<bool>());
}

// The returned pointers refer into answer, which must outlive them and stay unchanged. A null
// answer counts as no rows, whereas any other non-array is an error.
Result<std::vector<const Json*>> rowList(const Json& answer, std::string_view record) {
  std::vector<const Json*> out;
  if (answer.is_null()) return out;
  if (!answer.is_array())
    return Fail(ValueTypeMismatch(answer, fmt::format("[]{}", record)));
  for (const auto& r : answer) {
    if (r.is_null()) {
      // A null row is read as an object without fields, so it still yields one record with empty
      // values. The object is static because its address leaves the function.
      static const Json kEmpty = Json::object();
      out.push_back(&kEmpty);
      continue;
    }
    if (!r.is_object())
      return Fail(ValueTypeMismatch(r, record));
    out.push_back(&r);
  }
  return out;
}

// One field of the wrong type in any car fails the whole list.
Result<std::vector<InventoryCarLite>> decodeInventoryCars(const Json& answer) {
  constexpr std::string_view rec = "inventoryCarLite";
  std::vector<InventoryCarLite> out;
  auto rows = rowList(answer, rec);
  if (!rows) return Fail(rows.error());
  out.reserve(rows->size());
  for (const Json* r : *rows) {
    InventoryCarLite c;
    TRY_ASSIGN(c.id, reqString(*r, "id", rec));
    TRY_ASSIGN(c.vin, reqString(*r, "vin", rec));
    TRY_ASSIGN(c.year, optInt(*r, "year", rec));
    TRY_ASSIGN(c.make, optString(*r, "make", rec));
    TRY_ASSIGN(c.model, optString(*r, "model", rec));
    TRY_ASSIGN(c.trim, optString(*r, "trim", rec));
    TRY_ASSIGN(c.body_style, optString(*r, "body_style", rec));
    TRY_ASSIGN(c.asking_price, optFloat(*r, "asking_price", rec));
    TRY_ASSIGN(c.demand_category_key, optString(*r, "demand_category_key", rec));
    TRY_ASSIGN(c.is_wholesale, optBool(*r, "is_wholesale", rec));
    TRY_ASSIGN(c.acquired_at, optString(*r, "acquired_at", rec));
    out.push_back(std::move(c));
  }
  return out;
}

// Passes the same five fields in the same order as ComputeEmbeddings does, so a car's text here
// matches the one stored with its embedding as long as both calls stay alike.
std::string carText(const InventoryCarLite& c) { return buildCarText(c.year, c.make, c.model, c.trim, c.body_style); }

// Absent values are written as null, so each key is present in the output. The acquisition date
// and wholesale flag are not included.
Json vehicleJSON(const InventoryCarLite& c) {
  // The explicit Json return type is needed because the two branches return different types.
  auto opt = [](const auto& v) -> Json {
    if (v) return *v;
    return nullptr;
  };
  return Json{{"id", c.id},
              {"vin", c.vin},
              {"year", opt(c.year)},
              {"make", opt(c.make)},
              {"model", opt(c.model)},
              {"trim", opt(c.trim)},
              {"body_style", opt(c.body_style)},
              {"asking_price", opt(c.asking_price)},
              {"demand_category_key", opt(c.demand_category_key)}};
}

// Values are given by position, so their order has to follow CarDetails. An unknown wholesale flag
// counts as false.
CarDetails carDetailsOf(const InventoryCarLite& c) {
  return CarDetails{c.id, c.demand_category_key, c.asking_price, c.year, c.acquired_at, c.is_wholesale.value_or(false)};
}

// Reads the six columns that ComputeEmbeddings selects. A column dropped from that query would
// decode as absent without an error, so the two lists must change together.
Result<std::vector<EmbeddingSourceCar>> decodeEmbeddingSourceCars(const Json& answer) {
  constexpr std::string_view rec = "embeddingSourceCar";
  std::vector<EmbeddingSourceCar> out;
  auto rows = rowList(answer, rec);
  if (!rows) return Fail(rows.error());
  for (const Json* r : *rows) {
    EmbeddingSourceCar c;
    TRY_ASSIGN(c.id, reqString(*r, "id", rec));
    TRY_ASSIGN(c.year, optInt(*r, "year", rec));
    TRY_ASSIGN(c.make, optString(*r, "make", rec));
    TRY_ASSIGN(c.model, optString(*r, "model", rec));
    TRY_ASSIGN(c.trim, optString(*r, "trim", rec));
    TRY_ASSIGN(c.body_style, optString(*r, "body_style", rec));
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<HybridMatchRow>> decodeHybridMatchRows(const Json& answer) {
  constexpr std::string_view rec = "hybridMatchRow";
  std::vector<HybridMatchRow> out;
  auto rows = rowList(answer, rec);
  if (!rows) return Fail(rows.error());
  // Checks that the value is a number but keeps it as JSON, so an integer rank 3 stays 3 instead
  // of becoming 3.0, and an absent rank stays null instead of turning into 0.
  auto rank = [&](const Json& r, std::string_view key) -> Result<Json> {
    const Json* v = member(r, key);
    if (!v) return Json(nullptr);
    if (!v->is_number()) return mismatch(*v, rec, key, "float64");
    return *v;
  };
  for (const Json* r : *rows) {
    HybridMatchRow h;
    TRY_ASSIGN(h.InventoryCarID, reqString(*r, "inventory_car_id", rec));
    TRY_ASSIGN(h.RrfScore, number(*r, "rrf_score", rec));
    TRY_ASSIGN(h.SemanticRank, rank(*r, "semantic_rank"));
    TRY_ASSIGN(h.LexicalRank, rank(*r, "lexical_rank"));
    TRY_ASSIGN(h.CosineSimilarity, rank(*r, "cosine_similarity"));
    TRY_ASSIGN(h.FtsRank, rank(*r, "fts_rank"));
    TRY_ASSIGN(h.TextContent, reqString(*r, "text_content", rec));
    out.push_back(std::move(h));
  }
  return out;
}

Result<std::vector<DemandMatrixSQLRow>> decodeDemandMatrixRows(const Json& answer) {
  constexpr std::string_view rec = "demandMatrixSQLRow";
  std::vector<DemandMatrixSQLRow> out;
  auto rows = rowList(answer, rec);
  if (!rows) return Fail(rows.error());
  for (const Json* r : *rows) {
    DemandMatrixSQLRow d;
    TRY_ASSIGN(d.InventoryCarID, reqString(*r, "inventory_car_id", rec));
    TRY_ASSIGN(d.DemandScore, number(*r, "demand_score", rec));
    TRY_ASSIGN(d.TextContent, reqString(*r, "text_content", rec));
    // Missing or null scores leave CategoryScores empty; any other non-object is an error.
    if (const Json* cs = member(*r, "category_scores")) {
      if (!cs->is_object()) return mismatch(*cs, rec, "category_scores", "map[string]matrixCatScore");
      for (const auto& [k, v] : cs->items()) {
        MatrixCatScore s;
        // A category whose value is null still gets an entry, with its scores left at their
        // defaults.
        if (!v.is_null()) {
          if (!v.is_object()) return mismatch(v, rec, "category_scores", "matrixCatScore");
          // Copies the value without checking its type, unlike the rank reader for hybrid rows, so
          // code using these scores cannot assume a number.
          auto get = [&](std::string_view key) {
            const Json* x = member(v, key);
            return x ? *x : Json(nullptr);
          };
          s.RrfScore = get("rrf_score");
          s.SemanticRank = get("semantic_rank");
          s.LexicalRank = get("lexical_rank");
          s.Contribution = get("contribution");
        }
        // Entries follow the iteration order of the JSON object, and k is the category key.
        d.CategoryScores.emplace_back(k, std::move(s));
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tw::ai
