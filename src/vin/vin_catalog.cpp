/*
 * Fills the catalog from three tables over the calling thread's connection, one loader per table.
 * Each loader steps through its query until the rows end, and tells a failed step, which ends the
 * load, from a single unreadable row, which it passes over. LoadCatalog runs them in a fixed order
 * and stops at the first failure. It adds to out without clearing it, so it expects an empty
 * catalog.
 */
#include "vin/vin_catalog.hpp"

#include "core/log.hpp"

namespace tw::vin {
namespace {

// A row is kept only if all seven columns convert, even though just three are stored. LookupTable,
// DataType, GroupName, Code and Weight may be NULL; Id and Name may not. If an id occurs twice,
// the later row replaces the earlier one.
Status loadElements(Connection& conn, std::map<int64_t, ElementInfo>& out) {
  // Every column is read so that a malformed row is refused as a whole.
  auto q = conn.Prepare("SELECT Id, Name, LookupTable, DataType, GroupName, Code, Weight FROM \"dbo.Element\"");
  if (!q) return Fail(q.error().Wrap("failed to load elements"));
  for (;;) {
    auto more = q->Step();
    if (!more) return Fail(more.error().Wrap("failed to load elements"));
    if (!*more) return {};
    auto id = q->Int(0);
    auto name = q->Text(1);
    auto lookup = q->OptText(2);
    auto dataType = q->OptText(3);
    auto group = q->OptText(4);
    auto code = q->OptText(5);
    auto weight = q->OptInt(6);
    // Picks the first failing column in select order, so one bad row writes one log line.
    const Error* bad = !id ? &id.error() : !name ? &name.error() : !lookup ? &lookup.error()
                     : !dataType ? &dataType.error() : !group ? &group.error() : !code ? &code.error()
                     : !weight ? &weight.error() : nullptr;
    if (bad) {
      Logf("Error scanning element: {}", bad->text());
      continue;
    }
    // A NULL lookup table or code becomes an empty string, so the two cannot be told apart later.
    out[*id] = ElementInfo{*id, lookup->value_or(""), code->value_or("")};
  }
}

// The inner join drops a conversion whose target element does not exist, and supplies the target's
// data type. None of the five columns may be NULL, so a target without a DataType loses its
// conversion too.
Status loadConversions(Connection& conn, std::vector<Conversion>& out) {
  auto q = conn.Prepare(
      "SELECT c.Id, c.FromElementId, c.ToElementId, c.Formula, e.DataType FROM \"dbo.Conversion\" c "
      "JOIN \"dbo.Element\" e ON c.ToElementId = e.Id");
  if (!q) return Fail(q.error().Wrap("failed to load conversions"));
  for (;;) {
    auto more = q->Step();
    if (!more) return Fail(more.error().Wrap("failed to load conversions"));
    if (!*more) return {};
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
    out.push_back(Conversion{*id, *from, *to, *formula, *dataType});
  }
}

Status loadErrorTexts(Connection& conn, std::unordered_map<int64_t, std::string>& out) {
  auto q = conn.Prepare("SELECT Id, Name FROM \"dbo.ErrorCode\"");
  if (!q) return Fail(q.error().Wrap("failed to load error codes"));
  for (;;) {
    auto more = q->Step();
    if (!more) return Fail(more.error().Wrap("failed to load error codes"));
    if (!*more) return {};
    auto id = q->Int(0);
    auto name = q->Text(1);
    // A row with a NULL id or name is passed over without a log line, and ErrorText then finds no
    // text from it.
    if (!id || !name) continue;
    out[*id] = std::move(*name);
  }
}

}  // namespace

std::string VinCatalog::ErrorText(int64_t id) const {
  auto it = errorTexts.find(id);
  return it == errorTexts.end() ? std::string() : it->second;
}

Status LoadCatalog(VinDatabase& db, VinCatalog& out) {
  auto conn = db.Conn();
  if (!conn) return Fail(conn.error().Wrap("failed to load elements"));
  if (auto st = loadElements(**conn, out.elements); !st) return st;
  if (auto st = loadConversions(**conn, out.conversions); !st) return st;
  return loadErrorTexts(**conn, out.errorTexts);
}

}  // namespace tw::vin
