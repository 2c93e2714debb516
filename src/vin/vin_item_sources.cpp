// The sources of a pass's items. Priorities decide between items of the same
// element: corrections 999, a make from the model 1000, WMI facts and the year
// 100, patterns their first year, the engine model 50, defaults 10, specs -100.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/text.hpp"
#include "vin/vin_pass.hpp"
#include "vin/vin_strings.hpp"

namespace tw::vin {
namespace {

// These are compared with the element ids of rows read from the vPIC file, so they must follow
// that file's numbering.
constexpr int64_t kElemEngineModel = 18;
constexpr int64_t kElemMake = 26;
constexpr int64_t kElemManufacturer = 27;
constexpr int64_t kElemModel = 28;
constexpr int64_t kElemModelYear = 29;
constexpr int64_t kElemVehicleType = 39;
constexpr int64_t kElemErrorCode = 143;
constexpr int64_t kElemManufacturerId = 157;
constexpr int64_t kElemErrorText = 191;

// Elements a spec schema may add to even when an item already holds them.
bool inSpecMultiValue(int64_t e) {
  switch (e) {
    case 1: case 114: case 121: case 129: case 150: case 154: case 155: case 169: case 186:
      return true;
    default:
      return false;
  }
}

bool hasElement(const std::vector<DecodingItem>& items, int64_t element) {
  for (const auto& it : items)
    if (it.ElementID == element) return true;
  return false;
}

// The first item of the element whose AttributeID is not blank.
const DecodingItem* firstWithAttribute(const std::vector<DecodingItem>& items, int64_t element) {
  for (const auto& it : items)
    if (it.ElementID == element && !text::IsUnicodeBlankLoose(it.AttributeID)) return &it;
  return nullptr;
}

// An attribute that is not a whole number becomes id 0 for the lookup instead of stopping the
// pass.
int64_t intOrZero(std::string_view s) { return parseDecimalInt(s).value_or(0); }

// An item stated by the WMI row, keyed by the WMI code.
DecodingItem wmiItem(const PassInput& in, const char* source, int64_t priority, int64_t element, std::string value) {
  DecodingItem d = in.stamp.Item(source, priority, element, value, value);
  d.Keys = in.wmiCode;
  return d;
}

}  // namespace

// Leaves PatternID and Keys at their defaults; a caller that knows the origin sets them
// afterwards. CreatedOn starts as the pass's own time and is replaced where the row has a date.
DecodingItem ItemStamp::Item(std::string source, int64_t priority, int64_t element, std::string attribute,
                             std::string value) const {
  DecodingItem d;
  d.Source = std::move(source);
  d.CreatedOn = now;
  d.Priority = priority;
  d.ElementID = element;
  d.AttributeID = std::move(attribute);
  d.Value = std::move(value);
  return d;
}

// Copies the pattern id and keys of the origin, so a derived item still shows which pattern led to
// it. The date is not inherited: it is the pass's time.
DecodingItem ItemStamp::DerivedFrom(const DecodingItem& origin, std::string source, int64_t priority,
                                    int64_t element, std::string attribute, std::string value) const {
  DecodingItem d = Item(std::move(source), priority, element, std::move(attribute), std::move(value));
  d.PatternID = origin.PatternID;
  d.Keys = origin.Keys;
  return d;
}

void AddPatternItems(const PassInput& in, const std::vector<PatternRow>& rows, std::vector<DecodingItem>& items,
                     std::unordered_map<int64_t, int64_t>& weights) {
  for (const PatternRow& p : rows) {
    if (!patternMatches(p.keys, in.vinKey)) continue;
    // One weight is kept per element, so among matching rows the last one that has a weight
    // decides.
    if (p.weight) weights[p.elementId] = *p.weight;
    // The first year serves as priority, so a pattern starting in 2015 outranks one from 2010. A
    // formula pattern takes its value from the VIN key itself; the others carry "XXX", which
    // AddConversionItems does not accept as a value.
    DecodingItem d = in.stamp.Item(p.formula ? "Formula Pattern" : "Pattern", p.yearFrom, p.elementId, p.attributeId,
                                   p.formula ? extractValueFromKey(p.keys, in.vinKey) : "XXX");
    d.CreatedOn = p.date.value_or(in.stamp.now);
    d.PatternID = p.id;
    d.Keys = p.keys;
    items.push_back(std::move(d));
  }
}

// Expands the engine model found so far into the items its own patterns list, so the pattern items
// must be in the list already.
void AddEngineModelItems(const PassInput& in, VinQueries& q, std::vector<DecodingItem>& items) {
  const DecodingItem* engine = nullptr;
  for (const auto& it : items) {
    if (it.ElementID != kElemEngineModel) continue;
    // The highest priority wins and the later date breaks a tie. If both are equal, the earlier
    // item in the list stays.
    if (!engine || it.Priority > engine->Priority || (it.Priority == engine->Priority && it.CreatedOn > engine->CreatedOn))
      engine = &it;
  }
  if (!engine || engine->AttributeID.empty() || engine->AttributeID == "XXX") return;
  const DecodingItem src = *engine;  // items grows below
  auto rows = q.EnginePatterns(src.AttributeID);
  // A failed lookup adds nothing and is not reported to the caller; the other lookups in these
  // sources behave the same way.
  if (!rows) return;
  for (const EngineRow& e : **rows) {
    DecodingItem d = in.stamp.DerivedFrom(src, "EngineModelPattern", 50, e.elementId, e.attributeId, "XXX");
    // The update date goes before the creation date. If both are absent or empty, the pass's time
    // set by DerivedFrom remains.
    if (e.updatedOn && !e.updatedOn->empty()) d.CreatedOn = parseDate(*e.updatedOn, in.stamp.now);
    else if (e.createdOn && !e.createdOn->empty()) d.CreatedOn = parseDate(*e.createdOn, in.stamp.now);
    items.push_back(std::move(d));
  }
}

void AddWmiItems(const PassInput& in, std::vector<DecodingItem>& items) {
  const WmiInfo& w = in.wmi;
  if (w.VehicleTypeID) items.push_back(wmiItem(in, "VehType", 100, kElemVehicleType, std::to_string(*w.VehicleTypeID)));
  // One manufacturer id feeds two elements, the name and the id, both holding the number as text.
  if (w.ManufacturerID) {
    std::string m = std::to_string(*w.ManufacturerID);
    items.push_back(wmiItem(in, "Manuf. Name", 100, kElemManufacturer, m));
    items.push_back(wmiItem(in, "Manuf. Id", 100, kElemManufacturerId, m));
  }
  // A model year of 0 or less means there is none to state. Keys holds the year here and not the
  // WMI code.
  if (in.modelYear > 0) {
    std::string y = std::to_string(in.modelYear);
    DecodingItem d = in.stamp.Item("ModelYear", 100, kElemModelYear, y, y);
    d.Keys = y;
    items.push_back(std::move(d));
  }
}

// Finds a make in falling order of precision: one already among the items, then the make of the
// decoded model, then the makes of the WMI. It has to run after the pattern items, since an item
// with a usable attribute ends the search.
void AddMakeItems(const PassInput& in, VinQueries& q, std::vector<DecodingItem>& items) {
  const DecodingItem* model = firstWithAttribute(items, kElemModel);
  const DecodingItem* make = firstWithAttribute(items, kElemMake);
  if (make) return;
  if (model) {
    if (auto mk = q.MakeOfModel(intOrZero(model->AttributeID)); mk && *mk)
      items.push_back(wmiItem(in, "pattern - model", 1000, kElemMake, std::to_string(**mk)));
    // A known model settles the matter even when its make was not found: the WMI's makes are not
    // tried after it.
    return;
  }
  if (auto ids = q.WmiMakes(in.wmi.ID)) {
    // The WMI's list decides only when it names exactly one make. With none or several, the make
    // in the WMI row is used if it has one.
    if ((*ids)->size() == 1)
      items.push_back(wmiItem(in, "Make", -100, kElemMake, std::to_string((**ids)[0])));
    else if (in.wmi.MakeID)
      items.push_back(wmiItem(in, "Make", -100, kElemMake, std::to_string(*in.wmi.MakeID)));
  }
}

void AddConversionItems(const PassInput& in, const std::vector<Conversion>& conversions,
                        std::vector<DecodingItem>& items) {
  // Results are collected apart because appending to items would invalidate the loop over it. It
  // also means that a converted value is not converted again in the same call.
  std::vector<DecodingItem> made;
  for (const auto& d : items) {
    if (d.Value.empty() || d.Value == "XXX") continue;
    for (const Conversion& c : conversions) {
      if (c.FromElementID != d.ElementID) continue;
      // An element already present is never overwritten, and the first result for a target wins.
      // With conversions from 11 to 13 and from 12 to 13, the source item that comes first in the
      // list and yields a value makes element 13.
      if (hasElement(items, c.ToElementID) || hasElement(made, c.ToElementID)) continue;
      std::string v = evaluateFormula(c.Formula, d.Value, c.DataType);
      // An empty result does not claim the target, so a later conversion may still supply it.
      if (v.empty()) continue;
      made.push_back(in.stamp.DerivedFrom(d, fmt::format("Conversion {}", c.ID), 100, c.ToElementID, v, v));
    }
  }
  for (auto& n : made) items.push_back(std::move(n));
}

// Needs a vehicle type and a model among the items, so it has to run after the sources that add
// them. Both pointers are used up in the query, before items grows.
void AddSpecItems(const PassInput& in, VinQueries& q, std::vector<DecodingItem>& items) {
  const DecodingItem* vtype = firstWithAttribute(items, kElemVehicleType);
  const DecodingItem* model = firstWithAttribute(items, kElemModel);
  if (!vtype || !model) return;
  auto specs = q.SpecPatterns(in.wmiCode, intOrZero(vtype->AttributeID), intOrZero(model->AttributeID), in.modelYear);
  if (!specs) return;
  // Grouped by schema because a schema is accepted or refused as a whole. The map also fixes the
  // order: lower schema ids come first.
  std::map<int64_t, std::vector<const SpecRow*>> schemas;
  for (const SpecRow& s : **specs) schemas[s.schemaId].push_back(&s);
  for (const auto& [schemaId, patterns] : schemas) {
    // Every key row must find an item with the same element and attribute. A schema without key
    // rows therefore applies. Items added by an earlier schema count too.
    bool applies = std::all_of(patterns.begin(), patterns.end(), [&](const SpecRow* s) {
      return !s->isKey || std::any_of(items.begin(), items.end(), [&](const DecodingItem& it) {
        return it.ElementID == s->elementId && it.AttributeID == s->attributeId;
      });
    });
    if (!applies) continue;
    for (const SpecRow* s : patterns) {
      if (s->isKey) continue;
      // Outside the multi-value elements the first value stays, whether it came from another
      // source, an earlier schema or an earlier row of this one.
      if (!inSpecMultiValue(s->elementId) && hasElement(items, s->elementId)) continue;
      DecodingItem d = in.stamp.Item("Vehicle Specs", -100, s->elementId, s->attributeId, "XXX");
      if (s->updatedOn) d.CreatedOn = parseDate(*s->updatedOn, in.stamp.now);
      else if (s->createdOn) d.CreatedOn = parseDate(*s->createdOn, in.stamp.now);
      items.push_back(std::move(d));
    }
  }
}

// Fills only elements that no item holds yet, so it belongs after the sources whose values should
// take precedence.
void AddDefaultItems(const PassInput& in, VinQueries& q, std::vector<DecodingItem>& items) {
  if (!in.wmi.VehicleTypeID) return;
  auto defs = q.Defaults(*in.wmi.VehicleTypeID);
  if (!defs) return;
  for (const DefaultRow& r : **defs) {
    // Any item of the element blocks the default, even one with a blank value, and so does an
    // earlier default row for the same element.
    if (hasElement(items, r.elementId)) continue;
    items.push_back(in.stamp.Item("Default", 10, r.elementId, r.value, r.value));
  }
}

// Each error code becomes an item of its own, while the messages share a single text item.
void AddCorrectionItems(const PassInput& in, const DetectedErrors& errors, std::vector<DecodingItem>& items) {
  for (int64_t code : errors.codes) {
    std::string c = std::to_string(code);
    items.push_back(in.stamp.Item("Corrections", 999, kElemErrorCode, c, c));
  }
  // Without messages no text item is added, though the codes above are already in the list.
  if (errors.messages.empty()) return;
  std::string joined;
  // Messages keep their order: "a" and "b" give "a; b", with no separator at either end.
  for (size_t i = 0; i < errors.messages.size(); ++i) {
    if (i) joined += "; ";
    joined += errors.messages[i];
  }
  items.push_back(in.stamp.Item("Corrections", 999, kElemErrorText, joined, joined));
}

}  // namespace tw::vin
