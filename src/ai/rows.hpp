// Rows read from the hosted database, decoded with member type checks (a value
// of the wrong JSON type fails the read, as a typed decoder would).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/scoring.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"

namespace tw::ai {

// Member readers: absent and null give the empty value.
Result<std::optional<std::string>> optString(const Json& row, std::string_view key, std::string_view record);
Result<std::string> reqString(const Json& row, std::string_view key, std::string_view record);
Result<std::optional<std::int64_t>> optInt(const Json& row, std::string_view key, std::string_view record);
Result<std::optional<double>> optFloat(const Json& row, std::string_view key, std::string_view record);
Result<std::optional<bool>> optBool(const Json& row, std::string_view key, std::string_view record);
// The answer as a list of objects (null is an empty list).
Result<std::vector<const Json*>> rowList(const Json& answer, std::string_view record);

struct InventoryCarLite {
  std::string id;
  std::string vin;
  std::optional<std::int64_t> year;
  std::optional<std::string> make, model, trim, body_style;
  std::optional<double> asking_price;
  std::optional<std::string> demand_category_key;
  std::optional<bool> is_wholesale;
  std::optional<std::string> acquired_at;
};
inline constexpr std::string_view kInventoryCarLiteColumns =
    "id,vin,year,make,model,trim,body_style,asking_price,demand_category_key,is_wholesale,acquired_at";
Result<std::vector<InventoryCarLite>> decodeInventoryCars(const Json& answer);

std::string carText(const InventoryCarLite& c);
// {"id","vin","year","make","model","trim","body_style","asking_price","demand_category_key"}, absent values null.
Json vehicleJSON(const InventoryCarLite& c);
CarDetails carDetailsOf(const InventoryCarLite& c);

struct EmbeddingSourceCar {
  std::string id;
  std::optional<std::int64_t> year;
  std::optional<std::string> make, model, trim, body_style;
};
Result<std::vector<EmbeddingSourceCar>> decodeEmbeddingSourceCars(const Json& answer);

// One row of hybrid_search_cars; the rank values stay as sent (null when one
// side of the search did not find the car).
struct HybridMatchRow {
  std::string InventoryCarID;
  double RrfScore = 0;
  Json SemanticRank, LexicalRank, CosineSimilarity, FtsRank;
  std::string TextContent;
};
Result<std::vector<HybridMatchRow>> decodeHybridMatchRows(const Json& answer);

struct MatrixCatScore {
  Json RrfScore, SemanticRank, LexicalRank, Contribution;
};
struct DemandMatrixSQLRow {
  std::string InventoryCarID;
  double DemandScore = 0;
  std::string TextContent;
  // (key as sent, score), in the order of the answer's object
  std::vector<std::pair<std::string, MatrixCatScore>> CategoryScores;
};
Result<std::vector<DemandMatrixSQLRow>> decodeDemandMatrixRows(const Json& answer);

}  // namespace tw::ai
