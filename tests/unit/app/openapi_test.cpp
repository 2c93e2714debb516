/*
 * Checks the OpenAPI document that BuildOpenApiDocument makes from route rows: against the shipped
 * table, against a small table written here, and against the decoders the shipped rows carry. The
 * helpers at the top put a row into the document's terms and read error texts back out of a
 * response's examples. The decoder test runs the other way: it makes JSON bodies from a request
 * schema and feeds them to the row's decoder, so a schema and a decoder that drift apart fail. The
 * last test ties the served text to the same builder.
 */
#include "app/openapi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "app/routes.hpp"

namespace tw::app {
namespace {

std::string docPath(std::string_view rowPath) {
  std::string out;
  std::string_view p = rowPath.substr(kApiPrefix.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    // A colon or star opens a parameter when it comes right after a slash; elsewhere in a segment
    // it is copied as it stands. The i > 0 test keeps p[i - 1] in range.
    if ((p[i] == ':' || p[i] == '*') && i > 0 && p[i - 1] == '/') {
      std::size_t end = p.find('/', i);
      if (end == std::string_view::npos) end = p.size();
      out += "{" + std::string(p.substr(i + 1, end - i - 1)) + "}";
      // The loop's ++i then lands on end, so the slash after the segment is copied by the other
      // branch. In "/:id/x" the name starts at i = 1 and end is 4; i becomes 3, then 4.
      i = end - 1;
    } else {
      out += p[i];
    }
  }
  return out;
}

// Gives the keys to look for under a path. OpenAPI writes them in lower case, while the rows use
// upper case, and "ANY" stands for eight of them.
std::vector<std::string> methodsOf(std::string_view m) {
  if (m == "ANY") return {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
  std::string s(m);
  // Taking unsigned char matters: tolower is undefined for a negative char value.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return {s};
}

// Every "$ref" in the document names a schema it defines.
void expectRefsResolve(const OJson& doc) {
  const OJson& schemas = doc["components"]["schemas"];
  // A std::function because the lambda calls itself, which needs a name with a known type. It
  // returns void, as ASSERT_TRUE requires.
  std::function<void(const OJson&)> walk = [&](const OJson& v) {
    if (v.is_object()) {
      if (auto it = v.find("$ref"); it != v.end()) {
        std::string r = it->get<std::string>();
        const std::string prefix = "#/components/schemas/";
        // A failed ASSERT leaves this one call of walk, so the object's own members are skipped
        // while the rest of the document is still visited.
        ASSERT_TRUE(r.starts_with(prefix)) << r;
        EXPECT_TRUE(schemas.contains(r.substr(prefix.size()))) << "dangling " << r;
      }
      for (const auto& [k, e] : v.items()) walk(e);
    } else if (v.is_array()) {
      for (const auto& e : v) walk(e);
    }
  };
  walk(doc);
}

// Collects the "error" text of each JSON example of a response. Examples without that member are
// skipped, and a response without examples gives an empty list, which makes the caller's has()
// check fail.
std::vector<std::string> exampleErrors(const OJson& response) {
  std::vector<std::string> out;
  const OJson& media = response["content"]["application/json"];
  if (!media.contains("examples")) return out;
  for (const auto& [name, ex] : media["examples"].items())
    if (ex["value"].contains("error")) out.push_back(ex["value"]["error"].get<std::string>());
  return out;
}

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(OpenApi, EveryRouteRowIsAnOperationWithItsGuardBodyAndAnswers) {
  const OJson doc = BuildOpenApiDocument(Routes());
  ASSERT_EQ(doc["openapi"], "3.1.0");
  // The server URL already carries "/v1", and clients join it with the path key, which is why
  // docPath strips the prefix.
  ASSERT_EQ(doc["servers"], OJson::parse(R"([{"url":"/v1","description":"this server"}])"));
  const std::string about = doc["info"]["description"].get<std::string>();

  for (const RouteRow& row : Routes()) {
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.path));
    if (!row.path.starts_with("/v1/")) {
      // Outside the server URL: named in the description instead.
      EXPECT_NE(about.find(row.path), std::string::npos);
      continue;
    }
    const std::string path = docPath(row.path);
    // ASSERT rather than EXPECT: the lines below index into this entry, and the document is const,
    // so [] could not add a missing key.
    ASSERT_TRUE(doc["paths"].contains(path)) << path;
    // An "ANY" row goes through the whole set of checks once for each of its eight methods.
    for (const auto& m : methodsOf(row.method)) {
      SCOPED_TRACE(m);
      ASSERT_TRUE(doc["paths"][path].contains(m));
      const OJson& op = doc["paths"][path][m];
      EXPECT_EQ(op["summary"], row.summary);
      ASSERT_FALSE(op["tags"].empty());

      // Both guards count as taking a bearer token; a row with neither must come out as open.
      const bool guarded = std::any_of(row.guards.begin(), row.guards.end(),
                                       [](Guard g) { return g == Guard::User || g == Guard::LocalToken; });
      // An open operation has to state an empty array, so leaving the "security" key out would
      // fail as well.
      EXPECT_EQ(op["security"], guarded ? OJson::parse(R"([{"bearerAuth":[]}])") : OJson::array());
      const OJson& responses = op["responses"];
      if (guarded) {
        ASSERT_TRUE(responses.contains("401"));
        EXPECT_TRUE(has(exampleErrors(responses["401"]), "missing bearer token"));
      }

      // Path parameters: every one of the path, required.
      for (std::size_t at = path.find('{'); at != std::string::npos; at = path.find('{', at + 1)) {
        // In "/probe/{id}/items/{rest}" the first brace is at 7 and its partner at 10, so the name
        // is the 10 - 7 - 1 = 2 characters from 8: "id".
        std::string name = path.substr(at + 1, path.find('}', at) - at - 1);
        ASSERT_TRUE(op.contains("parameters"));
        // Name and place are matched together, because OpenAPI lets a query and a path parameter
        // share a name.
        auto it = std::find_if(op["parameters"].begin(), op["parameters"].end(),
                               [&](const OJson& p) { return p["name"] == name && p["in"] == "path"; });
        ASSERT_NE(it, op["parameters"].end()) << name;
        EXPECT_EQ((*it)["required"], true);
      }
      for (const auto& q : row.doc.query) {
        auto it = std::find_if(op["parameters"].begin(), op["parameters"].end(),
                               [&](const OJson& p) { return p["name"] == q.name && p["in"] == "query"; });
        EXPECT_NE(it, op["parameters"].end()) << q.name;
      }

      switch (row.body) {
        case BodyKind::None: EXPECT_FALSE(op.contains("requestBody")); break;
        case BodyKind::Json: {
          // Stops before the pointer is used: a JSON row has to declare a record.
          ASSERT_NE(row.request(), nullptr);
          const OJson& media = op["requestBody"]["content"]["application/json"];
          EXPECT_EQ(media["schema"]["$ref"], "#/components/schemas/" + std::string(row.request()->name));
          const OJson& schema = doc["components"]["schemas"][std::string(row.request()->name)];
          for (const auto& f : row.request()->fields) {
            EXPECT_TRUE(schema["properties"].contains(std::string(f.json))) << f.json;
            // The "required" key may be absent when no field needs it, hence the contains test
            // first. The comparison below works both ways: an optional field that is listed fails
            // too.
            const bool listed = schema.contains("required") &&
                                std::find(schema["required"].begin(), schema["required"].end(), f.json) !=
                                    schema["required"].end();
            EXPECT_EQ(listed, f.required) << f.json;
          }
          ASSERT_TRUE(responses.contains("400"));
          EXPECT_TRUE(has(exampleErrors(responses["400"]), "EOF"));
          EXPECT_TRUE(responses.contains("413"));
          break;
        }
        case BodyKind::Multipart: {
          EXPECT_TRUE(op["requestBody"]["content"].contains("multipart/form-data"));
          // The form its handler declares: every part and field, the required ones listed.
          ASSERT_NE(row.form(), nullptr);
          const OJson& schema = op["requestBody"]["content"]["multipart/form-data"]["schema"];
          for (const auto& m : row.form()->members) {
            EXPECT_TRUE(schema["properties"].contains(std::string(m.json))) << m.json;
            // Kept in a local because value() returns a new array, and the begin and end used
            // below must belong to the same one.
            const OJson req = schema.value("required", OJson::array());
            EXPECT_EQ(std::find(req.begin(), req.end(), m.json) != req.end(), m.always) << m.json;
          }
          EXPECT_TRUE(responses.contains("413"));
          break;
        }
        case BodyKind::RawRelay: EXPECT_EQ(op["requestBody"]["required"], false); break;
      }

      // The 503 example is filed under the answer's own code, and its whole value is compared, so
      // an additional member would fail too.
      if (row.unavailable) {
        ASSERT_TRUE(responses.contains("503"));
        const OJson& examples = responses["503"]["content"]["application/json"]["examples"];
        ASSERT_TRUE(examples.contains(std::string(row.unavailable->code)));
        EXPECT_EQ(examples[std::string(row.unavailable->code)]["value"],
                  (OJson{{"code", row.unavailable->code},
                         {"error", "feature_disabled"},
                         {"message", row.unavailable->message}}));
      }
      // Looks for each text among the examples of its status instead of comparing lists, since
      // several answers, and the guard's own 401 texts, can share one status.
      for (const auto& a : row.doc.answers) {
        const std::string status = std::to_string(a.status);
        ASSERT_TRUE(responses.contains(status)) << status;
        for (auto text : a.errors) EXPECT_TRUE(has(exampleErrors(responses[status]), text)) << text;
      }
    }
  }
  expectRefsResolve(doc);
}

// Static, so the returned reference stays valid after the call. Name sets the last flag and Count
// leaves it out, which is why the schema's required list is expected to be just ["name"].
const http::RecordSpec& probeRecord() {
  static const http::RecordSpec spec{"ProbeInput",
                                     {{"Name", "name", http::FieldType::String, true},
                                      {"Count", "count", http::FieldType::Int64}}};
  return spec;
}

// Uses rows found in no shipped table, so the expected values can come from nowhere but the rows
// themselves.
TEST(OpenApi, BuiltFromRowsNotFromAList) {
  // Declared before answer, which takes its address for the items member.
  static const http::Shape inner{"ProbeItem", "", {{"label", http::ShapeType::String}}};
  // The two flags say whether a member is always present and whether it may be null: note has
  // false, true and comes out optional and nullable; items has true, false and is required; id
  // leaves both out and is required.
  static const http::Shape answer{
      "ProbeAnswer",
      "",
      {{"id", http::ShapeType::String},
       {"note", http::ShapeType::String, "", false, true},
       {"items", http::ShapeType::Array, "", true, false, &inner}}};
  const std::vector<RouteRow> rows{
      {"POST", "/v1/probe/:id/items/*rest", "Probe", {Guard::User}, BodyKind::Json,
       Unavailable{"probe_off", "Probe is off."}, RouteHandler{nullptr, probeRecord, nullptr},
       RouteDoc{"probe",
                "",
                {{200, "ok", &answer},
                 {409, "conflict", nullptr, {"first conflict"}},
                 {409, "also conflict", nullptr, {"second conflict"}}},
                {{"year", http::ShapeType::Integer}}}},
      {"ANY", "/v1/relay/*rest", "Relay", {Guard::LocalToken}, BodyKind::RawRelay, std::nullopt, nullptr,
       RouteDoc{"relay"}},
      {"GET", "/outside/*any", "Outside", {}, BodyKind::None, std::nullopt, nullptr, RouteDoc{"x"}},
  };
  const OJson doc = BuildOpenApiDocument(rows);

  ASSERT_EQ(doc["paths"].size(), 2u);
  const OJson& op = doc["paths"]["/probe/{id}/items/{rest}"]["post"];
  EXPECT_EQ(op["tags"], OJson::array({"probe"}));
  EXPECT_EQ(op["parameters"].size(), 3u);  // id, rest, year
  EXPECT_EQ(op["parameters"][2]["schema"]["type"], "integer");

  // Answers of one status share one response, with every text as an example.
  const auto conflicts = exampleErrors(op["responses"]["409"]);
  EXPECT_TRUE(has(conflicts, "first conflict"));
  EXPECT_TRUE(has(conflicts, "second conflict"));

  // The binder's own texts for an empty body, a missing member and a wrong type.
  const auto bind = exampleErrors(op["responses"]["400"]);
  EXPECT_TRUE(has(bind, "EOF"));
  EXPECT_TRUE(has(bind, "Key: 'ProbeInput.Name' Error:Field validation for 'Name' failed on the 'required' tag"));
  EXPECT_TRUE(has(bind, "json: cannot unmarshal number into Go struct field ProbeInput.name of type string"));
  EXPECT_TRUE(has(exampleErrors(op["responses"]["413"]), "http: request body too large"));

  // The 200 and the nested shapes are schemas; members always present are required.
  const OJson& schemas = doc["components"]["schemas"];
  EXPECT_EQ(op["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/ProbeAnswer");
  // An exact array, so the order of declaration counts as well as the names.
  EXPECT_EQ(schemas["ProbeAnswer"]["required"], OJson::parse(R"(["id","items"])"));
  EXPECT_EQ(schemas["ProbeAnswer"]["properties"]["note"]["type"], OJson::parse(R"(["string","null"])"));
  EXPECT_EQ(schemas["ProbeAnswer"]["properties"]["items"]["items"]["$ref"], "#/components/schemas/ProbeItem");
  EXPECT_EQ(schemas["ProbeInput"]["required"], OJson::parse(R"(["name"])"));

  // ANY is every method OpenAPI can name; the local-token guard is the bearer scheme too.
  const OJson& relay = doc["paths"]["/relay/{rest}"];
  // Counts the keys of the path entry, so anything beside the eight methods would fail here too.
  EXPECT_EQ(relay.size(), 8u);
  EXPECT_EQ(relay["patch"]["security"], OJson::parse(R"([{"bearerAuth":[]}])"));
  EXPECT_TRUE(has(exampleErrors(relay["get"]["responses"]["401"]), "wrong audience"));
  EXPECT_FALSE(relay["get"]["responses"].contains("503"));  // no unavailable answer: absent instead

  EXPECT_NE(doc["info"]["description"].get<std::string>().find("/outside/*any"), std::string::npos);
  expectRefsResolve(doc);
}

// ---- the document's request schemas against the routes' decoders ----

// One value of each kind a member's schema allows, as the document states it:
// arrays hold one item of each kind their items allow, objects every property.
std::vector<OJson> valuesOf(const OJson& schema) {
  std::vector<OJson> out;
  // Alternatives are expanded in turn and a "type" beside them is not read.
  if (schema.contains("oneOf")) {
    for (const auto& alt : schema["oneOf"])
      for (auto& v : valuesOf(alt)) out.push_back(std::move(v));
    return out;
  }
  if (!schema.contains("type")) return out;
  // "type" may be one name or an array of names; wrapping the single name lets one loop serve
  // both.
  const OJson types = schema["type"].is_array() ? schema["type"] : OJson::array({schema["type"]});
  for (const auto& t : types) {
    if (t == "string") out.push_back("x");
    if (t == "integer") out.push_back(7);
    // A number member has to take a fraction and a whole value, so both are tried.
    if (t == "number") out.insert(out.end(), {OJson(2.5), OJson(7)});
    if (t == "boolean") out.insert(out.end(), {OJson(true), OJson(false)});
    if (t == "null") out.push_back(nullptr);
    if (t == "array") {
      OJson a = OJson::array();
      // One array holds all the item values: items of type ["string","null"] give ["x", null].
      if (schema.contains("items"))
        for (auto& v : valuesOf(schema["items"])) a.push_back(std::move(v));
      out.push_back(std::move(a));
    }
    if (t == "object") {
      OJson o = OJson::object();
      // Each property takes its first value, which keeps the result to one object; a property that
      // yields no value is left out.
      if (schema.contains("properties"))
        for (const auto& [k, p] : schema["properties"].items())
          if (auto vs = valuesOf(p); !vs.empty()) o[k] = vs.front();
      out.push_back(std::move(o));
    }
  }
  return out;
}

// The JSON kinds a schema's "type" refuses, one value each.
std::vector<OJson> wrongKinds(const OJson& schema) {
  // Reads "type" directly, so callers must skip members that have none. Null is not among the
  // values tried.
  const OJson types = schema["type"].is_array() ? schema["type"] : OJson::array({schema["type"]});
  auto allows = [&](std::string_view t) { return std::find(types.begin(), types.end(), t) != types.end(); };
  std::vector<OJson> out;
  if (!allows("string")) out.push_back("x");
  // An integer member accepts 7 but must refuse 2.5, so the two numbers have separate conditions.
  if (!allows("integer") && !allows("number")) out.push_back(7);
  if (!allows("number")) out.push_back(2.5);
  if (!allows("boolean")) out.push_back(true);
  if (!allows("array")) out.push_back(OJson::array({1}));
  if (!allows("object")) out.push_back(OJson{{"a", 1}});
  return out;
}

// Names a value as the decoder's error text does: "bool" where the schema says "boolean", and
// "number" for whole values and fractions alike.
std::string kindName(const OJson& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  return "object";
}

// For each JSON row, starts from the smallest valid body and changes one member at a time: values
// the schema allows must decode, while a missing required member, an overlong array or a wrong
// kind must be refused with the expected text.
TEST(OpenApi, EveryJsonRowsSchemaIsWhatItsDecoderAccepts) {
  const OJson doc = BuildOpenApiDocument(Routes());
  int rows = 0;
  for (const RouteRow& row : Routes()) {
    if (row.body != BodyKind::Json) continue;
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.path));
    ASSERT_NE(row.request(), nullptr);
    ASSERT_NE(row.handler.decodes, nullptr);
    ++rows;
    const std::string record(row.request()->name);
    const OJson& schema = doc["components"]["schemas"][record];
    const OJson& props = schema["properties"];
    const OJson required = schema.value("required", OJson::array());
    auto accepts = [&](const OJson& body) {
      auto st = row.handler.decodes(WriteJson(Json::parse(body.dump())));
      // gtest evaluates the streamed message on failure alone, so st.error() is not reached when
      // decoding succeeds.
      EXPECT_TRUE(st) << body.dump() << ": " << st.error().text();
    };
    auto refuses = [&](const OJson& body, std::string_view text) {
      auto st = row.handler.decodes(WriteJson(Json::parse(body.dump())));
      ASSERT_FALSE(st) << body.dump();
      EXPECT_TRUE(st.error().text().starts_with(text)) << body.dump() << ": " << st.error().text();
    };

    // Every required member with a value of its schema; nothing else.
    OJson base = OJson::object();
    for (const auto& name : required) {
      auto vs = valuesOf(props[name.get<std::string>()]);
      ASSERT_FALSE(vs.empty()) << name;
      base[name.get<std::string>()] = vs.front();
    }
    // This body has to pass first: those below differ from it in one member, so a later refusal
    // points at that member.
    accepts(base);
    for (const auto& [name, member] : props.items()) {
      SCOPED_TRACE(name);
      // A type the document states: a member without one documents nothing.
      ASSERT_TRUE(member.contains("type") || member.contains("oneOf")) << member.dump();
      const bool isRequired = std::find(required.begin(), required.end(), name) != required.end();
      for (const auto& v : valuesOf(member)) {
        // A required member's type can still list null; that value is left out here.
        if (isRequired && v.is_null()) continue;
        OJson body = base;
        body[name] = v;
        accepts(body);
      }
      if (isRequired) {
        OJson body = base;
        body.erase(name);
        // The expected text stops after the record because the next part is the field's own name,
        // such as Name, while the schema knows just the JSON name.
        refuses(body, "Key: '" + record + ".");
      }
      // An array's bound: as many items as it states pass, one more is refused
      // by count before any item is read.
      if (member.contains("maxItems")) {
        const std::size_t max = member["maxItems"].get<std::size_t>();
        auto vs = valuesOf(member["items"]);
        ASSERT_FALSE(vs.empty());
        OJson body = base;
        body[name] = OJson::array();
        // Cycles through the sample values, so with two of them and a bound of 5 the picks are 0,
        // 1, 0, 1, 0.
        for (std::size_t i = 0; i < max; ++i) body[name].push_back(vs[i % vs.size()]);
        accepts(body);
        body[name].push_back(OJson::array({1}));  // an item no reader takes
        refuses(body, fmt::format("{} holds {} items; at most {} are allowed", name, max + 1, max));
      }
      // A oneOf member has no single "type", which wrongKinds needs.
      if (!member.contains("type")) continue;
      for (const auto& wrong : wrongKinds(member)) {
        OJson body = base;
        body[name] = wrong;
        refuses(body, "json: cannot unmarshal " + kindName(wrong) + " into Go struct field " + record + "." + name);
      }
    }
  }
  // Without this, a table with no JSON rows would pass without checking anything.
  EXPECT_GT(rows, 0);
}

TEST(OpenApi, ServedTextIsTheBuiltDocument) {
  // Compares parsed values, so the spacing of the served text does not matter.
  EXPECT_EQ(OJson::parse(OpenApiDocument()), BuildOpenApiDocument(Routes()));
}

}  // namespace
}  // namespace tw::app
