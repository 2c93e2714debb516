/*
 * Converts run lists, cars and import flows between JSON and the program's structs. The array
 * writers append text directly, with appendCar as the one place that lists a car's fields. The
 * readers go through member, readString and readInt: an absent or null field keeps its default, a
 * wrong type is an error naming the field's path, and unknown fields of a record are ignored.
 * TW_TRY passes the first error up, so a caller gets either a whole struct or that error.
 */
#include "supabase/models.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

namespace tw::models {
namespace {

// The member for a record field: the exact name, else a case-insensitive match
// (mapping JSON is hand-written and "csvheader" means the same thing).
const Json* member(const Json& o, std::string_view name) {
  // The exact name goes first, so an object with both "csvHeader" and "csvheader" yields the
  // former. The pointer refers into o and is valid only as long as o is.
  auto it = o.find(name);
  if (it != o.end()) return &*it;
  for (auto i = o.begin(); i != o.end(); ++i)
    if (text::EqualFoldAscii(i.key(), name)) return &*i;
  return nullptr;
}

Status readString(const Json& o, std::string_view name, std::string& out, std::string_view where) {
  const Json* m = member(o, name);
  if (!m || m->is_null()) return {};
  // where is the path so far: a car whose vin is 12 gives "car.vin: expected a string, got
  // number".
  if (!m->is_string()) return Fail(fmt::format("{}.{}: expected a string, got {}", where, name, m->type_name()));
  out = m->get<std::string>();
  return {};
}

Status readInt(const Json& o, std::string_view name, std::int64_t& out, std::string_view where) {
  const Json* m = member(o, name);
  if (!m || m->is_null()) return {};
  if (m->is_number_integer()) {
    // The JSON library holds non-negative integers as unsigned 64-bit values. Without this check
    // 9223372036854775808 would turn negative in the conversion below.
    if (m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return Fail(fmt::format("{}.{}: number out of range", where, name));
    out = m->get<std::int64_t>();
    return {};
  }
  // A fraction such as 2015.0 and a quoted "2015" both end here; neither is converted.
  return Fail(fmt::format("{}.{}: expected an integer, got {}", where, name, m->type_name()));
}

Status expectObject(const Json& v, std::string_view where) {
  if (!v.is_object()) return Fail(fmt::format("{}: expected an object, got {}", where, v.type_name()));
  return {};
}

// Evaluates a Status once and returns from the enclosing function if it failed. The do/while makes
// it a single statement, so it also works in an if without braces.
#define TW_TRY(expr)                        \
  do {                                      \
    if (auto st_ = (expr); !st_) return Fail(st_.error()); \
  } while (0)

// The key is written unescaped, so it has to be a plain literal; quoting and escaping the value is
// left to AppendJsonString.
void appendMember(std::string& out, std::string_view key, std::string_view value) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
  AppendJsonString(out, value);
}

void appendMember(std::string& out, std::string_view key, std::int64_t value) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
  fmt::format_to(std::back_inserter(out), "{}", value);
}

// Empty strings and zeros are written too, so the objects of an array all have the same keys, as a
// PostgREST bulk insert expects.
void appendCar(std::string& out, const Car& c) {
  out.push_back('{');
  appendMember(out, "car_id", c.CarID);
  out.push_back(',');
  appendMember(out, "vin", c.VIN);
  out.push_back(',');
  appendMember(out, "make", c.Make);
  out.push_back(',');
  appendMember(out, "model", c.Model);
  out.push_back(',');
  appendMember(out, "year", c.Year);
  out.push_back(',');
  appendMember(out, "trim", c.Trim);
  out.push_back(',');
  appendMember(out, "exterior_color", c.ExteriorColor);
  out.push_back(',');
  appendMember(out, "odometer", c.Odometer);
  out.push_back(',');
  appendMember(out, "transmission", c.Transmission);
  out.push_back(',');
  appendMember(out, "engine", c.Engine);
  out.push_back(',');
  appendMember(out, "details", c.Details);
  out.push_back(',');
  appendMember(out, "body_style", c.BodyStyle);
  out.push_back(',');
  appendMember(out, "doors", c.Doors);
  out.push_back('}');
}

}  // namespace

OJson ToJson(const Runlist& r) {
  OJson o = OJson::object();
  // A run list not yet created has no id, and the key is then left out rather than sent as an
  // empty string.
  if (!r.RunlistID.empty()) o["runlist_id"] = r.RunlistID;
  o["auction_id"] = r.AuctionID;
  o["auction_date"] = r.AuctionDate;
  o["name"] = r.Name;
  o["status"] = r.Status;
  return o;
}

OJson ToJson(const Car& c) {
  std::string text;
  // Going through the text keeps the field list in appendCar alone, at the cost of a parse.
  appendCar(text, c);
  return OJson::parse(text);
}

std::string CarsJson(const std::vector<Car>& cars) {
  std::string out;
  // An estimate to avoid regrowth, not a limit: 500 cars reserve 128,002 bytes, the 2 being for
  // the brackets.
  out.reserve(cars.size() * 256 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < cars.size(); ++i) {
    if (i) out.push_back(',');
    appendCar(out, cars[i]);
  }
  out.push_back(']');
  return out;
}

std::string RunlistCarsJson(const std::vector<RunlistCar>& links) {
  std::string out;
  out.reserve(links.size() * 100 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('{');
    appendMember(out, "runlist_id", links[i].RunlistID);
    out.push_back(',');
    appendMember(out, "car_id", links[i].CarID);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

Result<ImportFlowConfig> ImportFlowConfigFromJson(const Json& v) {
  ImportFlowConfig cfg;
  // A null flow is an empty one: buildMappingActions then yields no actions and the cars get only
  // their ids.
  if (v.is_null()) return cfg;
  TW_TRY(expectObject(v, "flow_json"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    ImportFieldMapping m;
    std::string where = "flow_json." + it.key();
    // A null entry keeps its key with a default mapping.
    if (!it->is_null()) {
      TW_TRY(expectObject(*it, where));
      TW_TRY(readString(*it, "csvHeader", m.CSVHeader, where));
      TW_TRY(readInt(*it, "columnIndex", m.ColumnIndex, where));
    }
    // Keys are not checked against the setters here; buildMappingActions skips those it does not
    // know.
    cfg[it.key()] = std::move(m);
  }
  return cfg;
}

Result<ImportFlow> ImportFlowFromJson(const Json& v) {
  TW_TRY(expectObject(v, "import flow"));
  ImportFlow f;
  TW_TRY(readString(v, "import_flow_id", f.ImportFlowID, "import flow"));
  TW_TRY(readString(v, "flow_name", f.FlowName, "import flow"));
  if (const Json* fj = member(v, "flow_json")) {
    // Checked by hand because TW_TRY would discard the parsed value. An absent flow_json leaves
    // the same empty config as a null one.
    auto cfg = ImportFlowConfigFromJson(*fj);
    if (!cfg) return Fail(cfg.error());
    f.FlowJSON = std::move(*cfg);
  }
  return f;
}

Result<Runlist> RunlistFromJson(const Json& v) {
  TW_TRY(expectObject(v, "runlist"));
  // No field is required: an empty object gives a default Runlist, and only a wrong type fails.
  Runlist r;
  TW_TRY(readString(v, "runlist_id", r.RunlistID, "runlist"));
  TW_TRY(readString(v, "auction_id", r.AuctionID, "runlist"));
  TW_TRY(readString(v, "auction_date", r.AuctionDate, "runlist"));
  TW_TRY(readString(v, "name", r.Name, "runlist"));
  TW_TRY(readString(v, "status", r.Status, "runlist"));
  return r;
}

Result<Car> CarFromJson(const Json& v) {
  TW_TRY(expectObject(v, "car"));
  // Reads the keys that appendCar writes, so a new member needs a line in both to survive the way
  // there and back.
  Car c;
  TW_TRY(readString(v, "car_id", c.CarID, "car"));
  TW_TRY(readString(v, "vin", c.VIN, "car"));
  TW_TRY(readString(v, "make", c.Make, "car"));
  TW_TRY(readString(v, "model", c.Model, "car"));
  TW_TRY(readInt(v, "year", c.Year, "car"));
  TW_TRY(readString(v, "trim", c.Trim, "car"));
  TW_TRY(readString(v, "exterior_color", c.ExteriorColor, "car"));
  TW_TRY(readInt(v, "odometer", c.Odometer, "car"));
  TW_TRY(readString(v, "transmission", c.Transmission, "car"));
  TW_TRY(readString(v, "engine", c.Engine, "car"));
  TW_TRY(readString(v, "details", c.Details, "car"));
  TW_TRY(readString(v, "body_style", c.BodyStyle, "car"));
  TW_TRY(readInt(v, "doors", c.Doors, "car"));
  return c;
}

}  // namespace tw::models
