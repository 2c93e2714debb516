/*
 * Reads the decoder's tables through parameterised statements and can keep the results in bounded
 * in-memory caches. A typical read builds a text key and hands memo a loader and a cost function;
 * memo answers from the cache, from a remembered permanent failure, or by running the loader.
 * ValidChars follows its own path, because it has a fallback query and returns a map even when
 * reads fail. A per-thread flag can forbid loading, in which case a lookup that finds nothing is
 * only recorded as missed.
 */
#include "vin/vin_queries.hpp"

#include <fmt/format.h>

#include "vin/vin_strings.hpp"

namespace tw::vin {

namespace {

const std::string kDescriptorSql = "SELECT ModelYear FROM \"dbo.VinDescriptor\" WHERE Descriptor = ?";

// The column order matters: Wmi reads columns 1 to 4 by index into a list of fields in this same
// order.
const std::string kWmiSql =
    "SELECT Id, ManufacturerId, MakeId, VehicleTypeId, TruckTypeId FROM \"dbo.Wmi\" WHERE Wmi = ?";

// An open-ended schema has no YearTo and is treated as running to 2999, so one starting in 2010
// with a NULL end matches 2015 but not 2009. The date is the update date, or the creation date
// when there was no update.
const std::string kPatternSql =
    "SELECT p.Id, p.Keys, p.ElementId, p.AttributeId, p.VinSchemaId, COALESCE(p.UpdatedOn, p.CreatedOn), "
    "e.weight, wvs.YearFrom "
    "FROM \"dbo.Pattern\" p "
    "JOIN \"dbo.Wmi_VinSchema\" wvs ON p.VinSchemaId = wvs.VinSchemaId "
    "JOIN \"dbo.Element\" e ON e.Id = p.ElementId "
    "WHERE wvs.WmiId = ? AND (? BETWEEN wvs.YearFrom AND COALESCE(wvs.YearTo, 2999))";

const std::string kEngineSql =
    "SELECT p.Id, p.ElementId, p.AttributeId, p.UpdatedOn, p.CreatedOn "
    "FROM \"dbo.EngineModelPattern\" p "
    "JOIN \"dbo.EngineModel\" em ON p.EngineModelId = em.Id "
    "WHERE em.Name = ?";

const std::string kMakeOfModelSql =
    "SELECT mk.Id "
    "FROM \"dbo.Make_Model\" mm "
    "JOIN \"dbo.Make\" mk ON mm.MakeId = mk.Id "
    "WHERE mm.ModelId = ?";

const std::string kWmiMakeSql =
    "SELECT t.Id "
    "FROM \"dbo.Wmi_Make\" wm "
    "JOIN \"dbo.Make\" t ON wm.MakeId = t.Id "
    "WHERE wm.WmiId = ?";

// The left join keeps schemas that have no year rows, and the last condition lets those apply to
// any year; a schema with year rows must list the year asked for. The joins can repeat a pattern,
// hence the distinct.
const std::string kSpecSql =
    "SELECT distinct vsp.vspecschemapatternid, vsp.ElementId, vsp.AttributeId, vsp.UpdatedOn, vsp.CreatedOn, "
    "vs.TobeQCed, vsp.IsKey, vs.id "
    "FROM \"dbo.VehicleSpecSchema\" vs "
    "JOIN \"dbo.VSpecSchemaPattern\" vsvp ON vs.id = vsvp.SchemaId "
    "JOIN \"dbo.VehicleSpecPattern\" vsp ON vsvp.Id = vsp.VSpecSchemaPatternId "
    "JOIN \"dbo.VehicleSpecSchema_Model\" vssm ON vssm.VehicleSpecSchemaId = vs.id "
    "LEFT JOIN \"dbo.VehicleSpecSchema_Year\" vssy ON vssy.VehicleSpecSchemaId = vs.id "
    "JOIN \"dbo.Wmi_Make\" wm ON wm.MakeId = vs.makeid "
    "JOIN \"dbo.Wmi\" w ON w.id = wm.WmiId "
    "WHERE w.Wmi = ? AND vs.VehicleTypeId = ? AND vssm.ModelId = ? "
    "AND (vssy.Year = ? OR vssy.Id IS NULL)";

const std::string kDefaultSql = "SELECT ElementId, DefaultValue FROM \"dbo.DefaultValue\" WHERE VehicleTypeId = ?";

const std::string kValidCharsSql = "SELECT Position, Char FROM \"dbo.WMIYearValidChars\" WHERE Wmi = ? AND Year = ?";

// The fallback source for ValidChars: the distinct pattern keys of a WMI code in a year, from
// which the allowed characters are derived.
const std::string kKeysSql =
    "SELECT distinct p.Keys "
    "FROM \"dbo.Pattern\" p "
    "JOIN \"dbo.Wmi_VinSchema\" wvs ON p.VinSchemaId = wvs.VinSchemaId "
    "JOIN \"dbo.Wmi\" w ON wvs.WmiId = w.Id "
    "WHERE w.Wmi = ? AND (? BETWEEN wvs.YearFrom AND COALESCE(wvs.YearTo, 2999))";

// A failed connection and a failed prepare both come back as a failed Result, so callers need a
// single check before binding.
Result<Query> prepare(VinDatabase& db, const std::string& sql) {
  auto c = db.Conn();
  if (!c) return Fail(c.error());
  return (*c)->Prepare(sql);
}

// Runs a statement and collects the rows `read` accepts; a failed step fails.
template <class T, class Read>
Result<Rows<T>> collect(Query& q, Read&& read) {
  // Rows gathered before a failed step are dropped with the error, so a caller gets the complete
  // read or none of it. A row for which read returns nullopt is left out without failing the rest.
  auto out = std::make_shared<std::vector<T>>();
  for (;;) {
    auto more = q.Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    if (auto row = read(q)) out->push_back(std::move(*row));
  }
  return Rows<T>(std::move(out));
}

// Estimated bytes of an optional text: its length plus a flat 32, or 0 when absent. Ten characters
// cost 42.
std::size_t strCost(const std::optional<std::string>& s) { return s ? s->size() + 32 : 0; }

}  // namespace

// Without caching the cache pointers stay null, which memo takes as the sign to load directly.
// With it, the budget is split in hundredths, and the shares below add up to 100, so a bigger
// share for one cache has to come out of another. The division comes first and rounds down: 1050
// bytes give 10 per part and 550 for patterns.
VinQueries::VinQueries(VinDatabase& db, bool cached, std::size_t cacheBytes) : db_(db), cached_(cached) {
  if (!cached) return;
  auto share = [&](std::size_t parts) { return cacheBytes / 100 * parts; };
  patterns_ = std::make_unique<BoundedCache<Rows<PatternRow>>>(share(55));
  validChars_ = std::make_unique<BoundedCache<std::shared_ptr<const ValidCharMap>>>(share(10));
  lookups_ = std::make_unique<BoundedCache<std::optional<std::string>>>(share(5));
  descriptors_ = std::make_unique<BoundedCache<std::optional<int64_t>>>(share(5));
  wmis_ = std::make_unique<BoundedCache<std::optional<WmiInfo>>>(share(4));
  makeOfModel_ = std::make_unique<BoundedCache<std::optional<int64_t>>>(share(3));
  errorWeights_ = std::make_unique<BoundedCache<std::optional<int64_t>>>(share(1));
  engines_ = std::make_unique<BoundedCache<Rows<EngineRow>>>(share(4));
  wmiMakes_ = std::make_unique<BoundedCache<Rows<int64_t>>>(share(3));
  specs_ = std::make_unique<BoundedCache<Rows<SpecRow>>>(share(7));
  defaults_ = std::make_unique<BoundedCache<Rows<DefaultRow>>>(share(3));
}

namespace {
// Returned by memo in memo-only mode when a key is absent. The missed flag is set along with it,
// so FromMemo drops whatever was built on this error.
constexpr ErrorIdentity ErrNotMemoised{"not in the memo"};
}  // namespace

// One state per thread, shared by all VinQueries objects used on that thread. Other threads keep
// loading normally while this one is in memo-only mode.
VinQueries::MemoOnly& VinQueries::memoOnly() {
  thread_local MemoOnly m;
  return m;
}

// In memo-only mode hits are held back in the thread's state; FromMemo adds them to the shared
// counter only if nothing was missed, so an abandoned run leaves the statistics untouched.
void VinQueries::countHit() {
  if (MemoOnly& m = memoOnly(); m.on)
    ++m.hits;
  else
    hits_.fetch_add(1, std::memory_order_relaxed);
}

// Tries the cache, then the remembered failure of this cache, then the loader. Absent results such
// as a nullopt are successful values and are cached like any other. No lock is taken here around
// load, so two threads missing the same key may both run it.
template <class V, class Load, class Cost>
Result<V> VinQueries::memo(BoundedCache<V>* cache, const std::string& key, Load&& load, Cost&& cost) {
  if (!cache) return load();  // FromMemo never runs without the memo
  if (auto hit = cache->Get(key)) {
    countHit();
    return std::move(*hit);
  }
  // A remembered failure counts as an answer. It is checked before the memo-only test so that such
  // a run can complete with it instead of being marked as missed.
  if (auto e = unavailable(cache)) {
    countHit();
    return Fail(std::move(*e));
  }
  // This has to precede the miss counter and load, since a memo-only run must neither touch the
  // database nor change the statistics.
  if (MemoOnly& m = memoOnly(); m.on) {
    m.missed = true;
    return Fail(ErrNotMemoised);
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  Result<V> r = load();
  // Only a success or an unpreparable statement is remembered. Any other error is returned but not
  // stored, so the next call for the key tries again.
  if (r)
    cache->Put(key, *r, cost(*r));
  else if (is(r.error(), ErrStatementUnavailable))
    markUnavailable(cache, r.error());
  return r;
}

// The atomic flag spares the usual case the mutex. Its acquire load pairs with the release store
// in markUnavailable, and the list itself is read only under the lock.
std::optional<Error> VinQueries::unavailable(const void* cache) const {
  if (!anyUnavailable_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lk(unavailableMu_);
  for (const auto& [c, e] : unavailable_)
    if (c == cache) return e;
  return std::nullopt;
}

// Several threads can fail on the same cache at once, so the list is searched under the lock first
// and keeps one entry per cache. The cache's address serves only as its identity and is not
// dereferenced.
void VinQueries::markUnavailable(const void* cache, const Error& e) {
  std::lock_guard lk(unavailableMu_);
  for (const auto& [c, _] : unavailable_)
    if (c == cache) return;
  unavailable_.emplace_back(cache, e);
  // Set after the entry is in place, so a thread that sees the flag will find the entry once it
  // has the lock.
  anyUnavailable_.store(true, std::memory_order_release);
}

// A missing row and an unreadable year both give nullopt, which is cached; a failed step is an
// error and is not taken for an unknown descriptor.
Result<std::optional<int64_t>> VinQueries::DescriptorYear(const std::string& descriptor) {
  return memo(
      descriptors_.get(), descriptor,
      [&]() -> Result<std::optional<int64_t>> {
        auto q = prepare(db_, kDescriptorSql);
        if (!q) return Fail(q.error());
        q->Bind(1, descriptor);
        auto more = q->Step();
        if (!more) return Fail(more.error());
        if (!*more) return std::optional<int64_t>{};
        auto y = q->Int(0);
        if (!y) return std::optional<int64_t>{};
        return std::optional<int64_t>{*y};
      },
      [](const auto&) { return std::size_t{16}; });
}

Result<std::optional<WmiInfo>> VinQueries::Wmi(const std::string& code) {
  return memo(
      wmis_.get(), code,
      [&]() -> Result<std::optional<WmiInfo>> {
        auto q = prepare(db_, kWmiSql);
        if (!q) return Fail(q.error());
        q->Bind(1, code);
        auto more = q->Step();
        if (!more) return Fail(more.error());
        if (!*more) return std::optional<WmiInfo>{};
        WmiInfo w;
        auto id = q->Int(0);
        // Unlike DescriptorYear, an unreadable column fails the whole read here, so a damaged row
        // is not mistaken for an unknown WMI.
        if (!id) return Fail(id.error());
        w.ID = *id;
        // Listed in the column order of kWmiSql: i = 0 reads column 1 into ManufacturerID, i = 3
        // reads column 4 into TruckTypeID. A NULL leaves the field empty.
        std::optional<int64_t>* dst[] = {&w.ManufacturerID, &w.MakeID, &w.VehicleTypeID, &w.TruckTypeID};
        for (int i = 0; i < 4; ++i) {
          auto v = q->OptInt(i + 1);
          if (!v) return Fail(v.error());
          *dst[i] = *v;
        }
        return std::optional<WmiInfo>{w};
      },
      [](const auto&) { return sizeof(WmiInfo); });
}

// Cached per WMI id and year, with keys such as "12/2015". The rows are shared and const, so a
// cache hit does not copy them.
Result<Rows<PatternRow>> VinQueries::Patterns(int64_t wmiId, int64_t year) {
  return memo(
      patterns_.get(), fmt::format("{}/{}", wmiId, year),
      [&]() -> Result<Rows<PatternRow>> {
        auto q = prepare(db_, kPatternSql);
        if (!q) return Fail(q.error());
        q->Bind(1, wmiId).Bind(2, year);
        return collect<PatternRow>(*q, [](Query& r) -> std::optional<PatternRow> {
          auto id = r.Int(0);
          auto keys = r.Text(1);
          auto el = r.Int(2);
          auto attr = r.OptText(3);
          auto schema = r.Int(4);
          auto date = r.OptText(5);
          auto weight = r.OptInt(6);
          auto from = r.Int(7);
          // These tests ask whether each column could be read, not whether it holds a value: a
          // NULL attribute, date or weight passes, and the row stays usable.
          if (!id || !keys || !el || !attr || !schema || !date || !weight || !from) return std::nullopt;
          PatternRow p;
          p.id = *id;
          p.keys = std::move(*keys);
          p.elementId = *el;
          p.attributeId = attr->value_or("");
          p.vinSchemaId = *schema;
          if (*date) p.date = parseDateText(**date);
          p.weight = *weight;
          p.yearFrom = *from;
          // Worked out once at load, so users of the cached rows need not search the key again.
          p.formula = p.keys.find('#') != std::string::npos;
          return p;
        });
      },
      [](const Rows<PatternRow>& rows) {
        // Counts string capacity rather than length, since the rows keep their spare room for as
        // long as they are cached.
        std::size_t n = sizeof(std::vector<PatternRow>);
        for (const auto& p : *rows) n += sizeof(PatternRow) + p.keys.capacity() + p.attributeId.capacity();
        return n;
      });
}

// Looks patterns up by the engine model's name. Both dates are handed on as optional text, so
// choosing and parsing them is left to the caller.
Result<Rows<EngineRow>> VinQueries::EnginePatterns(const std::string& engineModel) {
  return memo(
      engines_.get(), engineModel,
      [&]() -> Result<Rows<EngineRow>> {
        auto q = prepare(db_, kEngineSql);
        if (!q) return Fail(q.error());
        q->Bind(1, engineModel);
        return collect<EngineRow>(*q, [](Query& r) -> std::optional<EngineRow> {
          auto id = r.Int(0);
          auto el = r.Int(1);
          auto attr = r.Text(2);
          auto upd = r.OptText(3);
          auto cre = r.OptText(4);
          if (!id || !el || !attr || !upd || !cre) return std::nullopt;
          return EngineRow{*id, *el, std::move(*attr), std::move(*upd), std::move(*cre)};
        });
      },
      [](const Rows<EngineRow>& rows) {
        std::size_t n = 32;
        for (const auto& e : *rows) n += sizeof(EngineRow) + e.attributeId.size() + strCost(e.updatedOn) + strCost(e.createdOn);
        return n;
      });
}

// The statement sets no order, so if a model has several makes, the first row the database returns
// decides. An unreadable id gives nullopt and is cached.
Result<std::optional<int64_t>> VinQueries::MakeOfModel(int64_t modelId) {
  return memo(
      makeOfModel_.get(), std::to_string(modelId),
      [&]() -> Result<std::optional<int64_t>> {
        auto q = prepare(db_, kMakeOfModelSql);
        if (!q) return Fail(q.error());
        q->Bind(1, modelId);
        auto more = q->Step();
        if (!more) return Fail(more.error());
        if (!*more) return std::optional<int64_t>{};
        auto id = q->Int(0);
        if (!id) return std::optional<int64_t>{};
        return std::optional<int64_t>{*id};
      },
      [](const auto&) { return std::size_t{16}; });
}

// Returns every readable make id for the WMI, so the caller can tell a single make from several;
// no make gives an empty list, not an error.
Result<Rows<int64_t>> VinQueries::WmiMakes(int64_t wmiId) {
  return memo(
      wmiMakes_.get(), std::to_string(wmiId),
      [&]() -> Result<Rows<int64_t>> {
        auto q = prepare(db_, kWmiMakeSql);
        if (!q) return Fail(q.error());
        q->Bind(1, wmiId);
        return collect<int64_t>(*q, [](Query& r) -> std::optional<int64_t> {
          auto id = r.Int(0);
          if (!id) return std::nullopt;
          return *id;
        });
      },
      [](const Rows<int64_t>& rows) { return 32 + rows->size() * 8; });
}

// The result depends on all four arguments, so all four are in the cache key; leaving one out
// would serve rows meant for another vehicle.
Result<Rows<SpecRow>> VinQueries::SpecPatterns(const std::string& wmiCode, int64_t vehicleType, int64_t modelId,
                                               int64_t year) {
  auto load = [&]() -> Result<Rows<SpecRow>> {
    auto q = prepare(db_, kSpecSql);
    if (!q) return Fail(q.error());
    q->Bind(1, wmiCode).Bind(2, vehicleType).Bind(3, modelId).Bind(4, year);
    return collect<SpecRow>(*q, [](Query& r) -> std::optional<SpecRow> {
      auto id = r.Int(0);
      auto el = r.Int(1);
      auto attr = r.Text(2);
      auto upd = r.OptText(3);
      auto cre = r.OptText(4);
      auto qc = r.OptText(5);
      auto key = r.OptInt(6);
      auto schema = r.Int(7);
      if (!id || !el || !attr || !upd || !cre || !qc || !key || !schema) return std::nullopt;
      // A row is a key row only when IsKey is present and exactly 1; NULL and other numbers give
      // false.
      return SpecRow{*id, *el, std::move(*attr), std::move(*upd), std::move(*cre), std::move(*qc),
                     *key && **key == 1, *schema};
    });
  };
  auto cost = [](const Rows<SpecRow>& rows) {
    std::size_t n = 32;
    for (const auto& s : *rows)
      n += sizeof(SpecRow) + s.attributeId.size() + strCost(s.updatedOn) + strCost(s.createdOn) + strCost(s.tobeQCed);
    return n;
  };
  auto r = memo(specs_.get(), fmt::format("{}/{}/{}/{}", wmiCode, vehicleType, modelId, year), load, cost);
  return r;
}

// A vehicle type without defaults gives an empty list, which is cached too, so it is not queried
// again while the entry stays.
Result<Rows<DefaultRow>> VinQueries::Defaults(int64_t vehicleType) {
  return memo(
      defaults_.get(), std::to_string(vehicleType),
      [&]() -> Result<Rows<DefaultRow>> {
        auto q = prepare(db_, kDefaultSql);
        if (!q) return Fail(q.error());
        q->Bind(1, vehicleType);
        return collect<DefaultRow>(*q, [](Query& r) -> std::optional<DefaultRow> {
          auto el = r.Int(0);
          auto v = r.Text(1);
          if (!el || !v) return std::nullopt;
          return DefaultRow{*el, std::move(*v)};
        });
      },
      [](const Rows<DefaultRow>& rows) {
        std::size_t n = 32;
        for (const auto& d : *rows) n += sizeof(DefaultRow) + d.value.size();
        return n;
      });
}

// Keeps its own cache handling instead of using memo, because whether a result may be stored
// depends on what happened during the load. Its lookups therefore do not count as hits or misses.
std::shared_ptr<const ValidCharMap> VinQueries::ValidChars(const std::string& wmiCode, int64_t year) {
  // Only outcomes that cannot change are kept: a step that failed mid-way may
  // succeed next time, a statement the file cannot prepare never will.
  bool stable = true;
  // Each path returns a map, possibly empty, so the result can be dereferenced below without a
  // check. It also clears stable through the captured reference, which is why stable is tested
  // only after the load.
  auto load = [&]() -> Result<std::shared_ptr<const ValidCharMap>> {
    auto m = std::make_shared<ValidCharMap>();
    bool fromTable = false;
    if (auto q = prepare(db_, kValidCharsSql)) {
      q->Bind(1, wmiCode).Bind(2, year);
      bool anyRow = false, failed = false;
      for (;;) {
        auto more = q->Step();
        if (!more) {
          failed = true;
          stable = false;
          break;
        }
        if (!*more) break;
        anyRow = true;
        auto pos = q->Int(0);
        auto ch = q->Text(1);
        if (!pos || !ch || ch->empty()) continue;
        // Checked before the narrowing cast, which would otherwise turn an out-of-range position
        // into a different one.
        if (*pos < INT32_MIN || *pos > INT32_MAX) continue;
        (*m)[static_cast<int>(*pos)].push_back((*ch)[0]);
      }
      // One returned row is enough to make the table the source, even if that row was skipped as
      // unreadable; no rows or a failed step leads to the pattern keys.
      fromTable = anyRow && !failed;
    } else if (!is(q.error(), ErrStatementUnavailable)) {
      stable = false;
    }
    if (!fromTable) {
      // A failed table read may have left some positions behind, and they must not mix with those
      // taken from the keys.
      m->clear();
      auto q = prepare(db_, kKeysSql);
      if (!q) {
        if (!is(q.error(), ErrStatementUnavailable)) stable = false;
        return std::shared_ptr<const ValidCharMap>(m);
      }
      q->Bind(1, wmiCode).Bind(2, year);
      for (;;) {
        auto more = q->Step();
        if (!more) {
          // A failed read gives the empty map.
          stable = false;
          m->clear();
          break;
        }
        if (!*more) break;
        auto key = q->Text(0);
        if (!key) continue;
        // Different keys can allow different characters at one position, so they are joined: "AB"
        // and "BC" give "ABBC", and the duplicates are removed after the loop.
        for (auto& [pos, chars] : extractValidCharsFromKey(*key)) (*m)[pos] += chars;
      }
    }
    dedupValidChars(*m);
    return std::shared_ptr<const ValidCharMap>(m);
  };
  std::string key = fmt::format("{}/{}", wmiCode, year);
  if (validChars_) {
    if (auto hit = validChars_->Get(key)) return *hit;
  }
  // This function has no error to return, so a memo-only miss yields a shared empty map. The
  // missed flag keeps FromMemo from passing on a result based on it.
  if (MemoOnly& mo = memoOnly(); mo.on) {
    mo.missed = true;
    static const auto kNone = std::make_shared<const ValidCharMap>();
    return kNone;
  }
  auto m = *load();
  // A map from an interrupted read is still returned to this caller, but storing it would repeat
  // the gap for later ones.
  if (validChars_ && stable) {
    std::size_t n = 64;
    for (const auto& [pos, chars] : *m) n += 48 + chars.size();
    validChars_->Put(key, m, n);
  }
  return m;
}

// The trailing comma keeps lists apart: codes 1 and 3 give "1,3,", while 13 gives "13,". Order
// counts, so 3 and 1 make a separate entry with the same sum.
Result<std::optional<int64_t>> VinQueries::ErrorWeight(const std::vector<int64_t>& codes) {
  std::string key;
  for (auto c : codes) key += fmt::format("{},", c);
  return memo(
      errorWeights_.get(), key,
      [&]() -> Result<std::optional<int64_t>> {
        std::string sql = "SELECT SUM(weight) FROM \"dbo.ErrorCode\" WHERE Id IN (";
        for (size_t i = 0; i < codes.size(); ++i) sql += i ? ",?" : "?";
        sql += ")";
        auto q = prepare(db_, sql);
        if (!q) return Fail(q.error());
        // Parameters are numbered from 1, whereas result columns are read from 0.
        for (size_t i = 0; i < codes.size(); ++i) q->Bind(static_cast<int>(i + 1), codes[i]);
        auto more = q->Step();
        if (!more) return Fail(more.error());
        if (!*more) return std::optional<int64_t>{};
        // SUM over no matching codes still yields one row, holding NULL, which becomes nullopt.
        auto v = q->OptInt(0);
        if (!v) return Fail(v.error());
        return *v;
      },
      [](const auto&) { return std::size_t{16}; });
}

// The zero byte separates table and id, so table "AB" with id "C" cannot share a key with table
// "A" and id "BC". The table name goes into the statement text because a name cannot be a bound
// parameter; the id is bound.
Result<std::optional<std::string>> VinQueries::LookupName(std::string_view table, std::string_view id) {
  std::string key;
  key.reserve(table.size() + 1 + id.size());
  key.append(table).push_back('\0');
  key.append(id);
  auto load = [&]() -> Result<std::optional<std::string>> {
    auto q = prepare(db_, fmt::format("SELECT Name FROM \"dbo.{}\" WHERE Id = ?", table));
    // One cache serves all lookup tables, so an unavailable table has to become an ordinary empty
    // value here. Passed on as an error, it would make memo mark the whole cache, and lookups in
    // other tables that are not yet cached would fail as well.
    if (!q) {
      // A table the file lacks answers like a missing row, for good.
      if (is(q.error(), ErrStatementUnavailable)) return std::optional<std::string>{};
      return Fail(q.error());
    }
    q->Bind(1, id);
    auto more = q->Step();
    if (!more) return Fail(more.error());
    if (!*more) return std::optional<std::string>{};
    auto name = q->Text(0);
    if (!name) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(*name)};
  };
  // The extra 16 gives absent names a cost too, so cached misses also use up the budget.
  return memo(lookups_.get(), key, load, [](const std::optional<std::string>& v) { return strCost(v) + 16; });
}

// The caches exist only when cached_ is set, so the test must come before any of them is used. A
// new cache has to be added to this sum and to the one in CacheBytes.
std::size_t VinQueries::CacheEntries() const {
  if (!cached_) return 0;
  return descriptors_->Size() + makeOfModel_->Size() + errorWeights_->Size() + wmis_->Size() + patterns_->Size() +
         engines_->Size() + wmiMakes_->Size() + specs_->Size() + defaults_->Size() + validChars_->Size() +
         lookups_->Size();
}

// Adds up the estimates given when entries were stored, not measured memory.
std::size_t VinQueries::CacheBytes() const {
  if (!cached_) return 0;
  return descriptors_->Cost() + makeOfModel_->Cost() + errorWeights_->Cost() + wmis_->Cost() + patterns_->Cost() +
         engines_->Cost() + wmiMakes_->Cost() + specs_->Cost() + defaults_->Cost() + validChars_->Cost() +
         lookups_->Cost();
}

}  // namespace tw::vin
