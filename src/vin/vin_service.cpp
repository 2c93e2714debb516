#include "vin/vin_service.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log.hpp"
#include "vin/vin_queries.hpp"
#include "vin/vin_strings.hpp"

namespace tw::vin {

namespace {

constexpr int64_t kElemEngineModel = 18;
constexpr int64_t kElemMake = 26;
constexpr int64_t kElemManufacturer = 27;
constexpr int64_t kElemModel = 28;
constexpr int64_t kElemModelYear = 29;
constexpr int64_t kElemVehicleType = 39;
constexpr int64_t kElemErrorCode = 143;
constexpr int64_t kElemManufacturerId = 157;
constexpr int64_t kElemErrorText = 191;

bool inDedupMultiValue(int64_t e) {
  switch (e) {
    case 114: case 121: case 129: case 143: case 150: case 154: case 155: case 169: case 186: case 191:
      return true;
    default:
      return false;
  }
}

bool inSpecMultiValue(int64_t e) {
  switch (e) {
    case 1: case 114: case 121: case 129: case 150: case 154: case 155: case 169: case 186:
      return true;
    default:
      return false;
  }
}

struct SpecialElement {
  int64_t id;
  const char* sidecarKey;
  bool sidecarUseRaw;
  bool mainUseRaw;
  const char* mainKeyOverride;
};

constexpr SpecialElement kSpecialElements[] = {
    {kElemMake, "MakeID", true, false, ""},
    {kElemModel, "ModelID", true, false, ""},
    {kElemManufacturer, "ManufacturerId", true, false, ""},
};

const SpecialElement* specialElement(int64_t id) {
  for (const auto& s : kSpecialElements)
    if (s.id == id) return &s;
  return nullptr;
}

bool isPlainWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

size_t keyLengthWithoutStars(const std::string& k) {
  return k.size() - static_cast<size_t>(std::count(k.begin(), k.end(), '*'));
}

bool hasElement(const std::vector<DecodingItem>& items, int64_t element) {
  for (const auto& it : items)
    if (it.ElementID == element) return true;
  return false;
}

// The first item of the element whose AttributeID is not blank.
const DecodingItem* firstWithAttribute(const std::vector<DecodingItem>& items, int64_t element) {
  for (const auto& it : items)
    if (it.ElementID == element && !isBlank(it.AttributeID)) return &it;
  return nullptr;
}

int64_t intOrZero(std::string_view s) { return parseDecimalInt(s).value_or(0); }

DecodingItem wmiItem(int pass, const char* source, int64_t priority, int64_t element, const std::string& wmiCode,
                     const std::string& value, int64_t wmiId, Timestamp now) {
  DecodingItem d;
  d.DecodingID = pass;
  d.Source = source;
  d.CreatedOn = now;
  d.Priority = priority;
  d.Keys = wmiCode;
  d.WmiID = wmiId;
  d.ElementID = element;
  d.AttributeID = value;
  d.Value = value;
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------
// Database check and start-up caches

Status ValidateDatabase(VinDatabase& db) {
  static const char* const kRequired[] = {"dbo.Wmi",           "dbo.Element",    "dbo.Pattern",  "dbo.Wmi_VinSchema",
                                          "dbo.VinDescriptor", "dbo.Conversion", "dbo.ErrorCode"};
  auto conn = db.Conn();
  for (const char* table : kRequired) {
    auto fail = [&](const Error& e) { return Fail(e.Wrap(fmt::format("failed to check for table {}", table))); };
    if (!conn) return fail(conn.error());
    auto q = (*conn)->Prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?");
    if (!q) return fail(q.error());
    q->Bind(1, std::string_view(table));
    auto more = q->Step();
    if (!more) return fail(more.error());
    if (!*more) return fail(Error("sql: no rows in result set"));
    auto n = q->Int(0);
    if (!n) return fail(n.error());
    if (*n == 0) return Fail(fmt::format("required table {} does not exist in database", table));
  }
  return {};
}

struct VinService::Queries : VinQueries {
  using VinQueries::VinQueries;
};

VinService::VinService(std::shared_ptr<VinDatabase> db, VinServiceOptions opt)
    : db_(std::move(db)), q_(std::make_unique<Queries>(*db_, opt.cacheQueries, opt.cacheBytes)) {}

VinService::~VinService() = default;

std::shared_ptr<VinService> VinService::New(std::shared_ptr<VinDatabase> db, VinServiceOptions opt) {
  std::shared_ptr<VinService> s(new VinService(std::move(db), opt));
  if (auto st = s->loadCaches(); !st) Logf("Failed to load VIN service caches: {}", st.error().text());
  return s;
}

Status VinService::loadCaches() {
  std::lock_guard lk(initLock_);
  if (initialized_) return {};
  auto st = loadCachesLocked();
  buildLayout();
  return st;
}

Status VinService::loadCachesLocked() {
  auto conn = db_->Conn();
  if (!conn) return Fail(conn.error().Wrap("failed to load elements"));

  {
    auto q = (*conn)->Prepare("SELECT Id, Name, LookupTable, DataType, GroupName, Code, Weight FROM \"dbo.Element\"");
    if (!q) return Fail(q.error().Wrap("failed to load elements"));
    for (;;) {
      auto more = q->Step();
      if (!more) return Fail(more.error().Wrap("failed to load elements"));
      if (!*more) break;
      auto id = q->Int(0);
      auto name = q->Text(1);
      auto lookup = q->OptText(2);
      auto dataType = q->OptText(3);
      auto group = q->OptText(4);
      auto code = q->OptText(5);
      auto weight = q->OptInt(6);
      const Error* bad = !id ? &id.error() : !name ? &name.error() : !lookup ? &lookup.error()
                       : !dataType ? &dataType.error() : !group ? &group.error() : !code ? &code.error()
                       : !weight ? &weight.error() : nullptr;
      if (bad) {
        Logf("Error scanning element: {}", bad->text());
        continue;
      }
      ElementInfo e{*id, *name, lookup->value_or(""), dataType->value_or(""), group->value_or(""), code->value_or(""),
                    *weight};
      elementCache_[e.ID] = std::move(e);
    }
  }
  {
    auto q = (*conn)->Prepare(
        "SELECT c.Id, c.FromElementId, c.ToElementId, c.Formula, e.DataType FROM \"dbo.Conversion\" c "
        "JOIN \"dbo.Element\" e ON c.ToElementId = e.Id");
    if (!q) return Fail(q.error().Wrap("failed to load conversions"));
    for (;;) {
      auto more = q->Step();
      if (!more) return Fail(more.error().Wrap("failed to load conversions"));
      if (!*more) break;
      auto id = q->Int(0);
      auto from = q->Int(1);
      auto to = q->Int(2);
      auto formula = q->Text(3);
      auto dataType = q->Text(4);
      const Error* bad = !id ? &id.error() : !from ? &from.error() : !to ? &to.error()
                       : !formula ? &formula.error() : !dataType ? &dataType.error() : nullptr;
      if (bad) {
        Logf("Error scanning conversion: {}", bad->text());
        continue;
      }
      conversionCache_.push_back(Conversion{*id, *from, *to, *formula, *dataType});
    }
  }
  {
    auto q = (*conn)->Prepare("SELECT Id, Name FROM \"dbo.ErrorCode\"");
    if (!q) return Fail(q.error().Wrap("failed to load error codes"));
    for (;;) {
      auto more = q->Step();
      if (!more) return Fail(more.error().Wrap("failed to load error codes"));
      if (!*more) break;
      auto id = q->Int(0);
      auto name = q->Text(1);
      if (!id || !name) continue;
      errorCodeCache_[*id] = std::move(*name);
    }
  }
  initialized_ = true;
  return {};
}


const std::vector<Conversion>& VinService::GetConversions() const {
  std::shared_lock lk(conversionLock_);
  return conversionCache_;
}

std::string VinService::GetErrorMessage(int64_t id) const {
  std::shared_lock lk(errorCodeLock_);
  auto it = errorCodeCache_.find(id);
  return it == errorCodeCache_.end() ? std::string() : it->second;
}

CacheStats VinService::QueryCacheStats() const {
  return {q_->CacheEntries(), q_->CacheBytes(), q_->CacheHits(), q_->CacheMisses()};
}

// ---------------------------------------------------------------------------
// The driver

Result<WmiInfo> VinService::getWmi(std::string_view codeIn) {
  std::string code(codeIn);
  auto r = q_->Wmi(code);
  if (!r) return Fail(r.error().Wrap(fmt::format("failed to lookup WMI {}", code)));
  if (!*r) return Fail(fmt::format("WMI code {} not found in database", code));
  return **r;
}

int64_t VinService::calculateErrorWeight(const std::vector<int64_t>& codes) {
  if (codes.empty()) return 0;
  auto r = q_->ErrorWeight(codes);
  if (!r || !*r) return 0;
  return **r;
}

namespace {

struct PassResult {
  std::vector<DecodingItem> items;
  std::string returnCode;
  int64_t modelYear = 0;
  std::vector<int64_t> errorCodes;
  int64_t errorWeight = 0, elementsWeight = 0, patternCount = 0;
  std::string correctedVIN;
};

}  // namespace

Result<VinDecodeResponse> VinService::DecodeVin(std::string_view vinIn, std::optional<int64_t> modelYear) {
  std::string vin = toUpperAscii(trimSpace(vinIn));
  if (vin.size() != 17) return Fail("VIN must be 17 characters");
  const int thisYear = currentYear();

  std::optional<int64_t> knownYear;
  if (auto y = q_->DescriptorYear(getVinDescriptor(vin)); y && *y && **y >= 1980 && **y <= thisYear + 2)
    knownYear = **y;

  std::string wmiCode = getVinWMI(vin);
  auto wmi = getWmi(wmiCode);
  if (!wmi) return Fail(wmi.error().Wrap(fmt::format("failed to lookup WMI {}", wmiCode)));

  std::vector<int64_t> years;
  if (knownYear) {
    years = {*knownYear};
  } else if (modelYear) {
    years = {*modelYear};
  } else {
    auto my = decodeVinModelYear(vin, wmi->VehicleTypeID, wmi->TruckTypeID, thisYear);
    if (my.year > 0) {
      years = {my.year};
    } else if (my.year < 0) {
      int64_t r = -static_cast<int64_t>(my.year);
      years = {r};
      if (r - 30 >= 1980) years.push_back(r - 30);
    }
  }
  if (years.empty()) return Fail("unable to determine model year");
  years = uniqueYears(years, thisYear);

  std::vector<PassResult> passes;
  for (size_t i = 0; i < years.size(); ++i) {
    int pass = static_cast<int>(i + 1);
    PassOutput out = decodeVinCore(pass, vin, years[i], &*wmi);
    if (out.error) Logf("decode pass {} failed: {}", pass, out.error->text());
    PassResult p;
    p.returnCode = std::move(out.returnCode);
    if (modelYear && years[i] != *modelYear) p.returnCode += " 12 ";
    p.modelYear = years[i];
    p.errorCodes = parseErrorCodes(p.returnCode);
    p.errorWeight = calculateErrorWeight(p.errorCodes);
    p.elementsWeight = sumElementWeights(out.elementWeights, out.items);
    p.patternCount = countPatternItems(out.items);
    p.items = std::move(out.items);
    p.correctedVIN = std::move(out.correctedVin);
    passes.push_back(std::move(p));
  }
  if (passes.empty()) return Fail("no decoding results");

  std::stable_sort(passes.begin(), passes.end(), [](const PassResult& a, const PassResult& b) {
    if (a.errorWeight != b.errorWeight) return a.errorWeight > b.errorWeight;
    if (a.elementsWeight != b.elementsWeight) return a.elementsWeight > b.elementsWeight;
    if (a.patternCount != b.patternCount) return a.patternCount > b.patternCount;
    return a.modelYear > b.modelYear;
  });
  const PassResult& best = passes.front();
  return buildFlatResponse(vin, best.items, best.errorCodes);
}

std::vector<int64_t> parseErrorCodes(std::string_view rc) {
  std::vector<int64_t> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < rc.size()) {
    while (i < rc.size() && space(rc[i])) ++i;
    size_t start = i;
    while (i < rc.size() && !space(rc[i])) ++i;
    if (i > start)
      if (auto v = parseDecimalInt(rc.substr(start, i - start))) out.push_back(*v);
  }
  return out;
}

std::vector<int64_t> uniqueYears(const std::vector<int64_t>& years, int thisYear) {
  std::vector<int64_t> out;
  for (auto y : years) {
    if (y < 1900 || y > thisYear + 2) continue;
    if (std::find(out.begin(), out.end(), y) == out.end()) out.push_back(y);
  }
  return out;
}

int64_t sumElementWeights(const std::unordered_map<int64_t, int64_t>& weights, const std::vector<DecodingItem>& items) {
  int64_t sum = 0;
  std::unordered_set<int64_t> seen;
  for (const auto& it : items) {
    if (isBlank(it.Value) || !seen.insert(it.ElementID).second) continue;
    if (auto w = weights.find(it.ElementID); w != weights.end()) sum += w->second;
  }
  return sum;
}

int64_t countPatternItems(const std::vector<DecodingItem>& items) {
  int64_t n = 0;
  for (const auto& it : items)
    if (it.Source.find("Pattern") != std::string::npos && !isBlank(it.Value)) ++n;
  return n;
}

std::vector<DecodingItem> deduplicateItems(std::vector<DecodingItem> items) {
  // Sort positions rather than the heavy items themselves.
  std::vector<uint32_t> order(items.size());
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
    if (a.PatternID && *a.PatternID != *b.PatternID) return *a.PatternID < *b.PatternID;
    return false;
  });
  std::vector<DecodingItem> out;
  out.reserve(items.size() + 32);
  for (uint32_t i : order) {
    DecodingItem& it = items[i];
    if (!inDedupMultiValue(it.ElementID) && !out.empty() && out.back().ElementID == it.ElementID) continue;
    out.push_back(std::move(it));
  }
  return out;
}

// ---------------------------------------------------------------------------
// One pass

PassOutput VinService::decodeVinCore(int pass, std::string_view vin, int64_t modelYear, const WmiInfo* wmi) {
  PassOutput out;
  const std::string vinKey = buildKeys(vin);
  // One clock reading per pass keeps the order of undated items deterministic.
  const Timestamp now = std::chrono::system_clock::now();
  if (!wmi || wmi->ID == 0) {
    out.error = Error("wmi not found");
    out.returnCode = " 7 ";
    return out;
  }
  const std::string wmiCode = getVinWMI(vin);
  auto& items = out.items;
  items.reserve(64);

  // Patterns of the WMI's schemas for the year.
  auto rows = q_->Patterns(wmi->ID, modelYear);
  if (!rows) {
    out.error = rows.error();
    return out;
  }
  for (const PatternRow& p : **rows) {
    if (!patternMatches(p.keys, vinKey)) continue;
    if (p.weight) out.elementWeights[p.elementId] = *p.weight;
    DecodingItem d;
    d.DecodingID = pass;
    d.Source = p.formula ? "Formula Pattern" : "Pattern";
    d.CreatedOn = p.date.value_or(now);
    d.Priority = p.yearFrom;
    d.PatternID = p.id;
    d.Keys = p.keys;
    d.VinSchemaID = p.vinSchemaId;
    d.WmiID = wmi->ID;
    d.ElementID = p.elementId;
    d.AttributeID = p.attributeId;
    d.Value = p.formula ? extractValueFromKey(p.keys, vinKey) : "XXX";
    items.push_back(std::move(d));
  }

  // Engine model: the values its patterns imply.
  const DecodingItem* engine = nullptr;
  for (const auto& it : items) {
    if (it.ElementID != kElemEngineModel) continue;
    if (!engine || it.Priority > engine->Priority || (it.Priority == engine->Priority && it.CreatedOn > engine->CreatedOn))
      engine = &it;
  }
  if (engine && !engine->AttributeID.empty() && engine->AttributeID != "XXX") {
    DecodingItem src = *engine;  // items grows below
    if (auto erows = q_->EnginePatterns(src.AttributeID)) {
      for (const EngineRow& e : **erows) {
        DecodingItem d;
        d.DecodingID = pass;
        d.Source = "EngineModelPattern";
        if (e.updatedOn && !e.updatedOn->empty()) d.CreatedOn = parseDate(*e.updatedOn, now);
        else if (e.createdOn && !e.createdOn->empty()) d.CreatedOn = parseDate(*e.createdOn, now);
        else d.CreatedOn = now;
        d.Priority = 50;
        d.PatternID = src.PatternID;
        d.Keys = src.Keys;
        d.VinSchemaID = src.VinSchemaID;
        d.WmiID = src.WmiID;
        d.ElementID = e.elementId;
        d.AttributeID = e.attributeId;
        d.Value = "XXX";
        items.push_back(std::move(d));
      }
    }
  }

  // Facts of the WMI row and the year itself.
  if (wmi->VehicleTypeID)
    items.push_back(wmiItem(pass, "VehType", 100, kElemVehicleType, wmiCode, std::to_string(*wmi->VehicleTypeID),
                            wmi->ID, now));
  if (wmi->ManufacturerID) {
    std::string m = std::to_string(*wmi->ManufacturerID);
    items.push_back(wmiItem(pass, "Manuf. Name", 100, kElemManufacturer, wmiCode, m, wmi->ID, now));
    items.push_back(wmiItem(pass, "Manuf. Id", 100, kElemManufacturerId, wmiCode, m, wmi->ID, now));
  }
  if (modelYear > 0) {
    DecodingItem d;
    d.DecodingID = pass;
    d.Source = "ModelYear";
    d.CreatedOn = now;
    d.Priority = 100;
    d.Keys = std::to_string(modelYear);
    d.ElementID = kElemModelYear;
    d.AttributeID = d.Keys;
    d.Value = d.Keys;
    items.push_back(std::move(d));
  }

  items = deduplicateItems(std::move(items));

  // Make: from the model when only the model is known, else from the WMI.
  const DecodingItem* model = firstWithAttribute(items, kElemModel);
  const DecodingItem* make = firstWithAttribute(items, kElemMake);
  if (model && !make) {
    if (auto mk = q_->MakeOfModel(intOrZero(model->AttributeID)); mk && *mk)
      items.push_back(wmiItem(pass, "pattern - model", 1000, kElemMake, wmiCode, std::to_string(**mk), wmi->ID, now));
  } else if (!model && !make) {
    if (auto ids = q_->WmiMakes(wmi->ID)) {
      if ((*ids)->size() == 1)
        items.push_back(wmiItem(pass, "Make", -100, kElemMake, wmiCode, std::to_string((**ids)[0]), wmi->ID, now));
      else if (wmi->MakeID)
        items.push_back(wmiItem(pass, "Make", -100, kElemMake, wmiCode, std::to_string(*wmi->MakeID), wmi->ID, now));
    }
  }

  // Unit conversions of the values decoded so far.
  {
    const auto& conversions = GetConversions();
    std::vector<DecodingItem> made;
    for (const auto& d : items) {
      if (d.Value.empty() || d.Value == "XXX") continue;
      for (const Conversion& c : conversions) {
        if (c.FromElementID != d.ElementID) continue;
        if (hasElement(items, c.ToElementID) || hasElement(made, c.ToElementID)) continue;
        std::string v = evaluateFormula(c.Formula, d.Value, c.DataType);
        if (v.empty()) continue;
        DecodingItem n;
        n.DecodingID = pass;
        n.Source = fmt::format("Conversion {}", c.ID);
        n.CreatedOn = now;
        n.Priority = 100;
        n.PatternID = d.PatternID;
        n.Keys = d.Keys;
        n.VinSchemaID = d.VinSchemaID;
        n.WmiID = d.WmiID;
        n.ElementID = c.ToElementID;
        n.AttributeID = v;
        n.Value = std::move(v);
        made.push_back(std::move(n));
      }
    }
    for (auto& n : made) items.push_back(std::move(n));
  }

  // Vehicle specification schemas of the make, vehicle type, model and year.
  const DecodingItem* vtype = firstWithAttribute(items, kElemVehicleType);
  model = firstWithAttribute(items, kElemModel);
  if (vtype && model) {
    auto specs = q_->SpecPatterns(wmiCode, intOrZero(vtype->AttributeID), intOrZero(model->AttributeID), modelYear);
    if (specs) {
      std::map<int64_t, std::vector<const SpecRow*>> schemas;
      for (const SpecRow& s : **specs) schemas[s.schemaId].push_back(&s);
      for (const auto& [schemaId, patterns] : schemas) {
        bool applies = true;
        for (const SpecRow* s : patterns) {
          if (!s->isKey) continue;
          bool found = std::any_of(items.begin(), items.end(), [&](const DecodingItem& it) {
            return it.ElementID == s->elementId && it.AttributeID == s->attributeId;
          });
          if (!found) {
            applies = false;
            break;
          }
        }
        if (!applies) continue;
        for (const SpecRow* s : patterns) {
          if (s->isKey) continue;
          if (!inSpecMultiValue(s->elementId) && hasElement(items, s->elementId)) continue;
          DecodingItem d;
          d.DecodingID = pass;
          d.Source = "Vehicle Specs";
          d.CreatedOn = s->updatedOn ? parseDate(*s->updatedOn, now) : s->createdOn ? parseDate(*s->createdOn, now) : now;
          d.Priority = -100;
          d.ElementID = s->elementId;
          d.AttributeID = s->attributeId;
          d.Value = "XXX";
          d.ToBeQCed = s->tobeQCed && *s->tobeQCed == "1";
          items.push_back(std::move(d));
        }
      }
    }
  }

  // Defaults of the vehicle type for elements nothing else gave.
  if (wmi->VehicleTypeID) {
    if (auto defs = q_->Defaults(*wmi->VehicleTypeID)) {
      for (const DefaultRow& r : **defs) {
        if (hasElement(items, r.elementId)) continue;
        DecodingItem d;
        d.DecodingID = pass;
        d.Source = "Default";
        d.CreatedOn = now;
        d.Priority = 10;
        d.ElementID = r.elementId;
        d.AttributeID = r.value;
        d.Value = r.value;
        items.push_back(std::move(d));
      }
    }
  }

  // Error detection.
  DetectedErrors det = detectVinErrors(vin, modelYear, *wmi);
  for (int64_t code : det.codes) {
    DecodingItem d;
    d.DecodingID = pass;
    d.Source = "Corrections";
    d.CreatedOn = now;
    d.Priority = 999;
    d.ElementID = kElemErrorCode;
    d.AttributeID = std::to_string(code);
    d.Value = d.AttributeID;
    items.push_back(std::move(d));
  }
  if (!det.messages.empty()) {
    DecodingItem d;
    d.DecodingID = pass;
    d.Source = "Corrections";
    d.CreatedOn = now;
    d.Priority = 999;
    d.ElementID = kElemErrorText;
    for (size_t i = 0; i < det.messages.size(); ++i) {
      if (i) d.AttributeID += "; ";
      d.AttributeID += det.messages[i];
    }
    d.Value = d.AttributeID;
    items.push_back(std::move(d));
  }
  out.returnCode = std::move(det.codeText);
  out.correctedVin = std::move(det.correctedVin);
  return out;
}

// ---------------------------------------------------------------------------
// Error detection

ValidCharMap VinService::getValidCharsPerWmiYear(std::string_view wmi, int64_t year) {
  return *q_->ValidChars(std::string(wmi), year);
}

DetectedErrors VinService::detectVinErrors(std::string_view vin, int64_t modelYear, const WmiInfo& wmi) {
  DetectedErrors out;
  const bool light = isLightVehicle(wmi);
  char check = calculateCheckDigit(vin, light);
  if (check != '?' && (vin.size() < 9 || check != vin[8])) out.codes.push_back(1);

  auto valid = q_->ValidChars(getVinWMI(vin), modelYear);
  CharCheck cc = checkValidChars(vin, *valid, light);
  out.codes.insert(out.codes.end(), cc.codes.begin(), cc.codes.end());
  out.correctedVin = std::move(cc.correctedVin);
  if (out.codes.empty()) out.codes.push_back(0);

  out.codeText = " ";
  for (int64_t c : out.codes) out.codeText += fmt::format("{} ", c);
  for (int64_t c : out.codes)
    if (auto m = GetErrorMessage(c); !m.empty()) out.messages.push_back(std::move(m));
  return out;
}

// ---------------------------------------------------------------------------
// The result map

Result<std::string> VinService::getLookupValue(std::string_view table, std::string_view id) {
  if (table.empty()) return std::string(id);
  if (!isPlainWord(table)) return Fail("invalid table name");
  auto r = q_->LookupName(table, id);
  if (r && *r) return std::move(**r);
  return std::string(id);
}

struct VinService::Layout {
  struct Slot {
    const ElementInfo* element;
    const SpecialElement* special;
    int main;     // slot of the main key
    int sidecar;  // slot of the extra key, or -1
  };
  ResultMap::Keys keys;           // ascending
  std::vector<Slot> elements;     // in walk order (ascending element id)
  int vin = 0, possibleValues = 0, errorCode = 0, errorText = 0;
  int64_t maxElementId = 0;
};

void VinService::buildLayout() {
  auto l = std::make_unique<Layout>();
  std::set<std::string> keys = {"VIN", "PossibleValues", "ErrorCode", "ErrorText"};
  for (const auto& [id, e] : elementCache_) {
    if (e.Code.empty()) continue;
    const SpecialElement* special = specialElement(id);
    keys.insert(special && *special->mainKeyOverride ? special->mainKeyOverride : e.Code);
    if (special && *special->sidecarKey) keys.insert(special->sidecarKey);
    l->maxElementId = std::max(l->maxElementId, id);
  }
  auto sorted = std::make_shared<std::vector<std::string>>(keys.begin(), keys.end());
  l->keys = sorted;
  auto slot = [&](const std::string& k) {
    return static_cast<int>(std::lower_bound(sorted->begin(), sorted->end(), k) - sorted->begin());
  };
  for (const auto& [id, e] : elementCache_) {
    if (e.Code.empty()) continue;
    const SpecialElement* special = specialElement(id);
    Layout::Slot s{&e, special, slot(special && *special->mainKeyOverride ? special->mainKeyOverride : e.Code), -1};
    if (special && *special->sidecarKey) s.sidecar = slot(special->sidecarKey);
    l->elements.push_back(s);
  }
  l->vin = slot("VIN");
  l->possibleValues = slot("PossibleValues");
  l->errorCode = slot("ErrorCode");
  l->errorText = slot("ErrorText");
  layout_ = std::move(l);
}

VinDecodeResponse VinService::buildFlatResponse(std::string_view vin, const std::vector<DecodingItem>& items,
                                                const std::vector<int64_t>& errorCodes) {
  std::shared_lock lk(elementLock_);
  const Layout& l = *layout_;
  // Items by element (a later item of the same element replaces an earlier one).
  std::vector<const DecodingItem*> byElement(static_cast<size_t>(l.maxElementId + 1), nullptr);
  for (const auto& it : items)
    if (it.ElementID >= 0 && it.ElementID <= l.maxElementId) byElement[static_cast<size_t>(it.ElementID)] = &it;

  std::vector<std::string> values(l.keys->size());
  for (const Layout::Slot& s : l.elements) {
    const ElementInfo& e = *s.element;
    std::string raw;
    if (const DecodingItem* d = byElement[static_cast<size_t>(e.ID)]) {
      raw = (d->Value == "XXX" || d->Value.empty()) ? d->AttributeID : d->Value;
    }
    std::string value;
    if (!e.LookupTable.empty() && parseDecimalInt(raw)) {
      auto v = getLookupValue(e.LookupTable, raw);
      value = v ? std::move(*v) : raw;
    } else {
      value = raw;
    }
    values[static_cast<size_t>(s.main)] = s.special && s.special->mainUseRaw ? raw : value;
    if (s.sidecar >= 0) values[static_cast<size_t>(s.sidecar)] = s.special->sidecarUseRaw ? raw : value;
  }
  values[static_cast<size_t>(l.vin)] = std::string(vin);
  values[static_cast<size_t>(l.possibleValues)].clear();

  std::vector<int64_t> seen;
  std::string codes, texts;
  for (int64_t c : errorCodes) {
    if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
    seen.push_back(c);
    std::string code = std::to_string(c);
    auto t = getLookupValue("ErrorCode", code);
    std::string text = t ? std::move(*t) : code;
    std::string prefix = fmt::format("{} - ", c);
    if (!text.starts_with(prefix)) text = prefix + text;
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
