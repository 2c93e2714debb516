/*
 * Runs one decoding pass of a VIN for one model year and decides which decoded items survive.
 * RunPass collects items from the patterns, the engine model and the WMI, deduplicates them, then
 * lets the make, conversion, spec and default steps append to the reduced list. Error detection
 * follows, and its codes feed both the correction items and the return code. The steps share one
 * item vector, so their order is part of the result.
 */
#include "vin/vin_pass.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vin/vin_check.hpp"
#include "vin/vin_strings.hpp"

namespace tw::vin {
namespace {

// Elements that keep every item through deduplication.
bool inDedupMultiValue(int64_t e) {
  switch (e) {
    case 114: case 121: case 129: case 143: case 150: case 154: case 155: case 169: case 186: case 191:
      return true;
    default:
      return false;
  }
}

// Counts the characters other than '*': a five-character key with two stars gives 3.
size_t keyLengthWithoutStars(const std::string& k) {
  return k.size() - static_cast<size_t>(std::count(k.begin(), k.end(), '*'));
}

}  // namespace

std::vector<DecodingItem> deduplicateItems(std::vector<DecodingItem> items) {
  // Sort positions rather than the heavy items themselves.
  std::vector<uint32_t> order(items.size());
  // Counted once per item, as the comparator would otherwise recount both keys at each comparison.
  std::vector<size_t> keyLen(items.size());
  for (uint32_t i = 0; i < order.size(); ++i) {
    order[i] = i;
    keyLen[i] = keyLengthWithoutStars(items[i].Keys);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint32_t ia, uint32_t ib) {
    const DecodingItem& a = items[ia];
    const DecodingItem& b = items[ib];
    if (a.ElementID != b.ElementID) return a.ElementID < b.ElementID;
    if (a.Priority != b.Priority) return a.Priority > b.Priority;
    if (a.CreatedOn != b.CreatedOn) return a.CreatedOn > b.CreatedOn;
    if (keyLen[ia] != keyLen[ib]) return keyLen[ia] < keyLen[ib];
    // Items with a pattern id come before those without, so the order is total.
    if (a.PatternID.has_value() != b.PatternID.has_value()) return a.PatternID.has_value();
    // Two items that both lack a pattern id compare equal here, and the stable sort keeps them in
    // input order.
    if (a.PatternID && *a.PatternID != *b.PatternID) return *a.PatternID < *b.PatternID;
    return false;
  });
  std::vector<DecodingItem> out;
  out.reserve(items.size() + 32);
  for (uint32_t i : order) {
    DecodingItem& it = items[i];
    // Sorting put equal elements side by side, so the last kept item is enough to spot a
    // duplicate: elements 5, 5, 7 keep the first 5 and the 7.
    if (!inDedupMultiValue(it.ElementID) && !out.empty() && out.back().ElementID == it.ElementID) continue;
    out.push_back(std::move(it));
  }
  return out;
}

DetectedErrors DetectVinErrors(VinQueries& q, const VinCatalog& catalog, std::string_view vin, int64_t modelYear,
                               const WmiInfo& wmi) {
  DetectedErrors out;
  const bool light = isLightVehicle(wmi);
  char check = calculateCheckDigit(vin, light);
  // A '?' gives nothing to compare and adds no code; otherwise a VIN too short to have a ninth
  // character gets code 1.
  if (check != '?' && (vin.size() < 9 || check != vin[8])) out.codes.push_back(1);

  auto valid = q.ValidChars(getVinWMI(vin), modelYear);
  CharCheck cc = checkValidChars(vin, *valid, light);
  out.codes.insert(out.codes.end(), cc.codes.begin(), cc.codes.end());
  out.correctedVin = std::move(cc.correctedVin);
  if (out.codes.empty()) out.codes.push_back(0);

  out.codeText = fmt::format(" {} ", fmt::join(out.codes, " "));
  for (int64_t c : out.codes)
    if (auto m = catalog.ErrorText(c); !m.empty()) out.messages.push_back(std::move(m));
  return out;
}

PassOutput RunPass(VinQueries& q, const VinCatalog& catalog, std::string_view vin, int64_t modelYear,
                   const WmiInfo& wmi, Timestamp now) {
  PassOutput out;
  if (wmi.ID == 0) {
    out.error = Error("wmi not found");
    out.returnCode = " 7 ";
    return out;
  }
  const PassInput in{vin, buildKeys(vin), getVinWMI(vin), wmi, modelYear, ItemStamp{now}};
  auto& items = out.items;
  items.reserve(64);

  auto rows = q.Patterns(wmi.ID, modelYear);
  if (!rows) {
    out.error = rows.error();
    return out;
  }
  AddPatternItems(in, **rows, items, out.elementWeights);
  AddEngineModelItems(in, q, items);
  AddWmiItems(in, items);
  // Must come before the steps below: what they append is not deduplicated again.
  items = deduplicateItems(std::move(items));
  AddMakeItems(in, q, items);
  AddConversionItems(in, catalog.conversions, items);
  AddSpecItems(in, q, items);
  AddDefaultItems(in, q, items);

  DetectedErrors det = DetectVinErrors(q, catalog, vin, modelYear, wmi);
  AddCorrectionItems(in, det, items);
  // Moved out only after AddCorrectionItems has read det.
  out.returnCode = std::move(det.codeText);
  return out;
}

}  // namespace tw::vin
