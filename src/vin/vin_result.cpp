/*
 * Turns one decoding pass's items and error codes into the flat response. ResultLayout does the
 * ordering work once: it sorts the key names and remembers at which index each element writes.
 * BuildFlatResponse then fills a plain vector by index and pairs it with the shared key list, so
 * no keys are sorted per request. LookupValue replaces ids with names for both elements and error
 * codes.
 */
#include "vin/vin_result.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "vin/vin_strings.hpp"

namespace tw::vin {
namespace {

// Elements whose raw id also appears under a key of its own.
const char* sidecarKey(int64_t element) {
  switch (element) {
    case 26: return "MakeID";
    case 27: return "ManufacturerId";
    case 28: return "ModelID";
    default: return nullptr;
  }
}

bool isPlainWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

// Works in two rounds because an index into the key list only holds once every name is in. The set
// merges equal names, so elements with the same Code share a slot and the highest id writes last.
ResultLayout::ResultLayout(const std::map<int64_t, ElementInfo>& all) {
  std::set<std::string> names = {"VIN", "PossibleValues", "ErrorCode", "ErrorText"};
  for (const auto& [id, e] : all) {
    if (e.Code.empty()) continue;
    names.insert(e.Code);
    if (const char* side = sidecarKey(id)) names.insert(side);
    maxElementId = std::max(maxElementId, id);
  }
  auto sorted = std::make_shared<std::vector<std::string>>(names.begin(), names.end());
  keys = sorted;
  // lower_bound gives an insertion point, not proof of a match; it is exact here because each name
  // asked for was inserted above.
  auto slot = [&](const std::string& k) {
    return static_cast<int>(std::lower_bound(sorted->begin(), sorted->end(), k) - sorted->begin());
  };
  for (const auto& [id, e] : all) {
    if (e.Code.empty()) continue;
    const char* side = sidecarKey(id);
    elements.push_back(Slot{id, e.LookupTable, slot(e.Code), side ? slot(side) : -1});
  }
  vin = slot("VIN");
  possibleValues = slot("PossibleValues");
  errorCode = slot("ErrorCode");
  errorText = slot("ErrorText");
}

Result<std::string> LookupValue(VinQueries& q, std::string_view table, std::string_view id) {
  if (table.empty()) return std::string(id);
  // The table name becomes part of the SQL text: only a plain word may.
  if (!isPlainWord(table)) return Fail("invalid table name");
  auto r = q.LookupName(table, id);
  // A failed query is treated like a missing name, so a decode still goes on with the id.
  if (r && *r) return std::move(**r);
  return std::string(id);
}

VinDecodeResponse BuildFlatResponse(const ResultLayout& l, VinQueries& q, std::string_view vin,
                                    const std::vector<DecodingItem>& items, const std::vector<int64_t>& errorCodes) {
  // Items by element (a later item of the same element replaces an earlier one).
  std::vector<const DecodingItem*> byElement(static_cast<size_t>(l.maxElementId + 1), nullptr);
  // The range check guards the vector index; ids beyond the highest coded element have no slot to
  // fill.
  for (const auto& it : items)
    if (it.ElementID >= 0 && it.ElementID <= l.maxElementId) byElement[static_cast<size_t>(it.ElementID)] = &it;

  std::vector<std::string> values(l.keys->size());
  for (const ResultLayout::Slot& s : l.elements) {
    std::string raw;
    if (const DecodingItem* d = byElement[static_cast<size_t>(s.element)])
      raw = (d->Value == "XXX" || d->Value.empty()) ? d->AttributeID : d->Value;
    std::string value;
    // Only whole numbers are looked up as ids; a raw text such as "Gasoline" passes through
    // unchanged.
    if (!s.lookupTable.empty() && parseDecimalInt(raw)) {
      auto v = LookupValue(q, s.lookupTable, raw);
      value = v ? std::move(*v) : raw;
    } else {
      value = raw;
    }
    values[static_cast<size_t>(s.main)] = std::move(value);
    // Needs raw intact, which is why the branches above copy it instead of moving it.
    if (s.sidecar >= 0) values[static_cast<size_t>(s.sidecar)] = raw;
  }
  // Written after the element loop so that an element coded with one of these fixed names can't
  // override them.
  values[static_cast<size_t>(l.vin)] = std::string(vin);
  values[static_cast<size_t>(l.possibleValues)].clear();

  std::vector<int64_t> seen;
  std::string codes, texts;
  for (int64_t c : errorCodes) {
    if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
    seen.push_back(c);
    std::string code = std::to_string(c);
    auto t = LookupValue(q, "ErrorCode", code);
    // With code 6, a name "Short" becomes "6 - Short", a name already starting "6 - " stays as it
    // is, and a failed lookup gives "6 - 6".
    std::string text = t ? std::move(*t) : code;
    std::string prefix = fmt::format("{} - ", c);
    if (!text.starts_with(prefix)) text = prefix + text;
    // The current code is already in seen, so a size above one means an earlier entry needs a
    // separator: {6, 12, 6} gives "6,12".
    if (seen.size() > 1) {
      codes += ",";
      texts += "; ";
    }
    codes += code;
    texts += text;
  }
  values[static_cast<size_t>(l.errorCode)] = std::move(codes);
  values[static_cast<size_t>(l.errorText)] = std::move(texts);

  VinDecodeResponse r;
  r.Count = 1;
  r.Message = kDecodeMessage;
  r.SearchCriteria = fmt::format("VIN(s): {}", vin);
  r.Results.emplace_back(l.keys, std::move(values));
  return r;
}

}  // namespace tw::vin
