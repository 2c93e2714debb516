/*
 * Decodes a VIN by running one pass per candidate model year, ranking the passes and shaping the
 * front one into the response. DecodeVin drives this: it settles the manufacturer record and the
 * years first, since every pass needs both, then measures each pass with the helpers at the end.
 * Lookups go through the shared q_, while the catalog and layout stay fixed after construction.
 * ValidateDatabase is separate and checks a database before a service is built on it.
 */
#include "vin/vin_service.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "vin/vin_pass.hpp"
#include "vin/vin_strings.hpp"

namespace tw::vin {

namespace {

// A pass's standing: fewer and lighter errors, then more weight and pattern
// matches, then the later year.
struct PassResult {
  // Moved out of the pass output, but only after the weight and pattern measures have read it
  // there.
  std::vector<DecodingItem> items;
  int64_t modelYear = 0;
  std::vector<int64_t> errorCodes;
  int64_t errorWeight = 0, elementsWeight = 0, patternCount = 0;
};

Result<WmiInfo> lookupWmi(VinQueries& q, const std::string& code) {
  auto r = q.Wmi(code);
  if (!r) return Fail(r.error().Wrap(fmt::format("failed to lookup WMI {}", code)));
  if (!*r) return Fail(fmt::format("WMI code {} not found in database", code));
  return **r;
}

}  // namespace

Status ValidateDatabase(VinDatabase& db) {
  static const char* const kRequired[] = {"dbo.Wmi",           "dbo.Element",    "dbo.Pattern",  "dbo.Wmi_VinSchema",
                                          "dbo.VinDescriptor", "dbo.Conversion", "dbo.ErrorCode"};
  // Opened once for all tables but tested inside the loop, so a connection error is worded as a
  // failure to check the first table.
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

// The catalog must be loaded before db is moved into the constructor. The constructor is private,
// so make_shared can't be used here.
std::shared_ptr<VinService> VinService::New(std::shared_ptr<VinDatabase> db, VinServiceOptions opt) {
  VinCatalog catalog;
  if (auto st = LoadCatalog(*db, catalog); !st) Logf("Failed to load VIN service caches: {}", st.error().text());
  return std::shared_ptr<VinService>(new VinService(std::move(db), std::move(catalog), opt));
}

// Relies on the member declaration order: layout_ reads catalog_ and q_ refers to *db_, so both
// must be initialised first. The parameters are already moved from at that point, hence the
// members are used.
VinService::VinService(std::shared_ptr<VinDatabase> db, VinCatalog catalog, VinServiceOptions opt)
    : db_(std::move(db)),
      catalog_(std::move(catalog)),
      layout_(catalog_.elements),
      q_(*db_, opt.cacheQueries, opt.cacheBytes) {}

CacheStats VinService::QueryCacheStats() const {
  return {q_.CacheEntries(), q_.CacheBytes(), q_.CacheHits(), q_.CacheMisses()};
}

// No codes, a failed query and an empty sum all count as 0, so a lookup problem doesn't stop the
// decode.
int64_t ErrorWeight(VinQueries& q, const std::vector<int64_t>& codes) {
  if (codes.empty()) return 0;
  auto r = q.ErrorWeight(codes);
  if (!r || !*r) return 0;
  return **r;
}

Result<VinDecodeResponse> VinService::DecodeVin(std::string_view vinIn, std::optional<int64_t> modelYear) {
  // Trimmed and upper-cased before the length test, so surrounding blanks don't count towards the
  // 17.
  std::string vin = text::ToUpperAscii(text::TrimUnicodeSpaceLoose(vinIn));
  if (vin.size() != 17) return Fail("VIN must be 17 characters");
  const int thisYear = currentYear();

  std::optional<int64_t> knownYear;
  // A failed query, a missing year or one outside 1980 to two years ahead is ignored, and the year
  // is then found by the other routes below.
  if (auto y = q_.DescriptorYear(getVinDescriptor(vin)); y && *y && **y >= 1980 && **y <= thisYear + 2)
    knownYear = **y;

  std::string wmiCode = getVinWMI(vin);
  auto wmi = lookupWmi(q_, wmiCode);
  if (!wmi) return Fail(wmi.error().Wrap(fmt::format("failed to lookup WMI {}", wmiCode)));

  std::vector<int64_t> years;
  // A year stored for the descriptor beats the caller's year, which in turn beats the one read
  // from the VIN.
  if (knownYear) {
    years = {*knownYear};
  } else if (modelYear) {
    years = {*modelYear};
  } else {
    auto my = decodeVinModelYear(vin, wmi->VehicleTypeID, wmi->TruckTypeID, thisYear);
    if (my.year > 0) {
      years = {my.year};
    } else if (my.year < 0) {
      // A negative year marks an ambiguous letter: -2015 makes the candidates 2015 and 1985.
      int64_t r = -static_cast<int64_t>(my.year);
      years = {r};
      if (r - 30 >= 1980) years.push_back(r - 30);
    }
  }
  if (years.empty()) return Fail("unable to determine model year");
  // Can empty the list: a caller's year of 1850 is dropped here, no pass runs, and the call ends
  // with "no decoding results".
  years = uniqueYears(years, thisYear);

  std::vector<PassResult> passes;
  for (size_t i = 0; i < years.size(); ++i) {
    int pass = static_cast<int>(i + 1);
    PassOutput out = RunPass(q_, catalog_, vin, years[i], *wmi, std::chrono::system_clock::now());
    // A failed pass is only logged; whatever it produced is still measured and ranked.
    if (out.error) Logf("decode pass {} failed: {}", pass, out.error->text());
    PassResult p;
    // Happens only when the descriptor's year overrode the caller's, such as 2015 against 2014.
    // The blanks keep 12 a token of its own beside the codes already there.
    if (modelYear && years[i] != *modelYear) out.returnCode += " 12 ";
    p.modelYear = years[i];
    p.errorCodes = parseErrorCodes(out.returnCode);
    p.errorWeight = ErrorWeight(q_, p.errorCodes);
    p.elementsWeight = sumElementWeights(out.elementWeights, out.items);
    p.patternCount = countPatternItems(out.items);
    p.items = std::move(out.items);
    passes.push_back(std::move(p));
  }
  if (passes.empty()) return Fail("no decoding results");

  std::stable_sort(passes.begin(), passes.end(), [](const PassResult& a, const PassResult& b) {
    if (a.errorWeight != b.errorWeight) return a.errorWeight > b.errorWeight;
    // Reached only on equal error weights. The years are distinct after uniqueYears, so the last
    // comparison settles any remaining tie.
    if (a.elementsWeight != b.elementsWeight) return a.elementsWeight > b.elementsWeight;
    if (a.patternCount != b.patternCount) return a.patternCount > b.patternCount;
    return a.modelYear > b.modelYear;
  });
  const PassResult& best = passes.front();
  return BuildFlatResponse(layout_, q_, vin, best.items, best.errorCodes);
}

// Splits on blanks and drops tokens that are not whole integers: " 6 x 12 " gives {6, 12}.
// Repeated codes are kept; BuildFlatResponse removes them for display.
std::vector<int64_t> parseErrorCodes(std::string_view rc) {
  std::vector<int64_t> out;
  size_t i = 0;
  auto space = text::IsAsciiSpace;
  while (i < rc.size()) {
    while (i < rc.size() && space(rc[i])) ++i;
    size_t start = i;
    while (i < rc.size() && !space(rc[i])) ++i;
    if (i > start)
      if (auto v = parseDecimalInt(rc.substr(start, i - start))) out.push_back(*v);
  }
  return out;
}

// Keeps the first occurrence of each year, so the candidates stay in their given order.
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
    // The blank test comes first so that a blank item doesn't mark its element as seen; a later
    // filled item of that element still counts, once.
    if (text::IsUnicodeBlankLoose(it.Value) || !seen.insert(it.ElementID).second) continue;
    if (auto w = weights.find(it.ElementID); w != weights.end()) sum += w->second;
  }
  return sum;
}

// Unlike the weight sum, this counts repeated items of one element each time.
int64_t countPatternItems(const std::vector<DecodingItem>& items) {
  int64_t n = 0;
  for (const auto& it : items)
    if (it.Source.find("Pattern") != std::string::npos && !text::IsUnicodeBlankLoose(it.Value)) ++n;
  return n;
}

}  // namespace tw::vin
