/*
 * Turns the table of route rows into one OpenAPI 3.1 document. Builder walks the rows once:
 * operation() describes a row's parameters, body and answers, and the request records and answer
 * shapes it meets are added to the shared schemas_, which the operations point at by $ref. The
 * answers a row states itself are merged by status with those that follow from its guards, its
 * body kind and its absent-feature reply. The collected tags and schemas go into the document
 * after the rows have filled them. The text for the server's own table is rendered on first use
 * and then kept.
 */
#include "app/openapi.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>

#include "ai/tenant_scope.hpp"
#include "http/bind.hpp"
#include "http/context.hpp"
#include "llm_gateway/path_allowlist.hpp"

namespace tw::app {
namespace {

using http::ShapeType;

// Both names are written into $ref links while the rows are walked; addErrorSchemas() stores the
// schemas behind them afterwards under these same constants, so a link and its target cannot drift
// apart.
constexpr std::string_view kErrorSchema = "ErrorAnswer";
constexpr std::string_view kDisabledSchema = "FeatureDisabled";

std::string ref(std::string_view schema) { return "#/components/schemas/" + std::string(schema); }

OJson refTo(std::string_view schema) { return OJson{{"$ref", ref(schema)}}; }

// Types for the members of answer shapes and query parameters. None of them names null, because
// shapeSchema() adds it where a member is nullable. Any gives the empty schema, which accepts
// whatever value comes.
OJson typeOf(ShapeType t) {
  switch (t) {
    case ShapeType::String: return OJson{{"type", "string"}};
    case ShapeType::Integer: return OJson{{"type", "integer"}};
    case ShapeType::Number: return OJson{{"type", "number"}};
    case ShapeType::Bool: return OJson{{"type", "boolean"}};
    case ShapeType::Object: return OJson{{"type", "object"}};
    case ShapeType::Array: return OJson{{"type", "array"}};
    case ShapeType::File: return OJson{{"type", "string"}, {"format", "binary"}};
    case ShapeType::Any: return OJson::object();
  }
  return OJson::object();
}

// Types for the members of request records. Unlike the shape version, every type here except Any
// admits null, e.g. Int64 gives ["integer", "null"] with format int64.
OJson typeOf(http::FieldType t) {
  switch (t) {
    case http::FieldType::String: return OJson{{"type", {"string", "null"}}};
    case http::FieldType::Int64: return OJson{{"type", {"integer", "null"}}, {"format", "int64"}};
    case http::FieldType::Float64: return OJson{{"type", {"number", "null"}}};
    case http::FieldType::Bool: return OJson{{"type", {"boolean", "null"}}};
    case http::FieldType::OptionalBool:
      return OJson{{"type", {"boolean", "null"}}, {"description", "absent or null: not given (not the same as false)"}};
    case http::FieldType::Object: return OJson{{"type", {"object", "null"}}};
    case http::FieldType::Array: return OJson{{"type", {"array", "null"}}};
    case http::FieldType::StringArray:
      return OJson{{"type", {"array", "null"}}, {"items", {{"type", {"string", "null"}}}}};
    case http::FieldType::Any: return OJson::object();
  }
  return OJson::object();
}

// The answers every row gets from its mechanics: its guards, its body and the
// reply of its absent feature.
struct DerivedAnswer {
  // Several entries of one row may share a status; responses() merges them into one answer.
  int status;
  std::string description;
  std::string_view schema;  // kErrorSchema or kDisabledSchema
  std::vector<OJson> examples;
};

OJson errorBody(std::string_view text) { return OJson{{"error", text}}; }

// Texts typed out here do not follow a change in the guard that sends them, while those taken from
// the ai and llm_gateway constants do. A new Guard value needs its own case, or its rows get no
// answers derived from it.
std::vector<DerivedAnswer> guardAnswers(Guard g) {
  switch (g) {
    case Guard::User:
      return {{401, "The authentication service did not accept the bearer token", kErrorSchema,
               {errorBody("missing bearer token"), errorBody("invalid bearer token"), errorBody("missing user id")}}};
    case Guard::LocalToken:
      return {{401, "The bearer token is not a valid Supabase access token", kErrorSchema,
               {errorBody("missing bearer token"),
                errorBody("token is malformed: token contains an invalid number of segments"),
                errorBody("token signature is invalid: signature is invalid"),
                errorBody("token has invalid claims: token is expired"), errorBody("wrong audience"),
                errorBody("missing sub")}}};
    case Guard::UserJWT: return {{401, "No caller token at hand", kErrorSchema, {errorBody("missing user JWT")}}};
    case Guard::TenantScope:
      return {{401, "No caller id", kErrorSchema, {errorBody("missing user id")}},
              {412, "The caller cannot act for a tenant and dealership yet", kErrorSchema,
               {errorBody(ai::kNoWorkspace), errorBody(ai::kNoDealership)}},
              {500, "The server's Supabase settings are incomplete, or the scope lookup failed", kErrorSchema,
               {errorBody("SUPABASE_ANON_KEY is not configured")}}};
    case Guard::GatewayAdmission:
      return {{400, "The body names a model off OPENROUTER_ALLOWED_MODELS", kErrorSchema,
               {errorBody("model_not_allowed")}},
              {401, "The token carries no user", kErrorSchema, {errorBody("missing user")}},
              {404, "The path is not an allowed OpenRouter path", kErrorSchema,
               {errorBody(llm_gateway::ErrPathEmpty.text), errorBody(llm_gateway::ErrPathTraversal.text),
                errorBody(llm_gateway::ErrPathNotAllowed.text)}},
              {503, "The gateway is switched off or has no key", kErrorSchema,
               {errorBody("openrouter_proxy_disabled"), errorBody("openrouter_proxy_unconfigured")}}};
    case Guard::Quota:
      return {{429, "A daily quota is used up (Retry-After says for how long)", kErrorSchema,
               {errorBody("global_daily_limit"), errorBody("user_daily_limit"),
                errorBody("global_daily_token_limit"), errorBody("global_daily_cost_limit"),
                errorBody("user_daily_token_limit"), errorBody("user_daily_cost_limit")}}};
  }
  return {};
}

// The binder's own texts for an empty body, a missing required member and a
// member of the wrong type.
std::vector<OJson> bindFailures(const http::RecordSpec& spec) {
  // The examples come from running the real binder on bodies made to fail, so they stay true to
  // its wording without being copied here.
  std::vector<std::string> bodies{"", "{}"};
  if (!spec.fields.empty()) {
    const auto& f = spec.fields.front();
    // The probe for a wrong type uses the first member only: a string member is sent the number 1,
    // a member of another type the string "text".
    const bool wantsString = f.type == http::FieldType::String;
    bodies.push_back(WriteJson(Json{{std::string(f.json), wantsString ? Json(1) : Json("text")}}));
  }
  std::vector<OJson> out;
  for (const auto& b : bodies) {
    auto r = http::BindJSON(b, spec);
    // A probe the binder accepts gives no example, as "{}" may for a record without required
    // members.
    if (!r) out.push_back(errorBody(r.error().text()));
  }
  return out;
}

// Lists the answers in the order a request meets them: guards in row order, then the body, then
// the absent feature. Duplicates are left in, since responses() folds them together.
std::vector<DerivedAnswer> derivedAnswers(const RouteRow& row) {
  std::vector<DerivedAnswer> out;
  for (Guard g : row.guards)
    for (auto& a : guardAnswers(g)) out.push_back(std::move(a));
  // A Json row whose operation has no request record gets no 400 from here, because there is
  // nothing to bind against.
  if (row.body == BodyKind::Json && row.request()) {
    out.push_back({400, "The body is not a JSON object of the request's shape", kErrorSchema,
                   bindFailures(*row.request())});
  }
  // RawRelay is left out on purpose of this branch: the relay row declares a 413 of its own, with
  // the gateway's text.
  if (row.body == BodyKind::Json || row.body == BodyKind::Multipart)
    out.push_back({413, "The body is larger than the server's limit", kErrorSchema,
                   {errorBody(http::ErrBodyTooLarge.text)}});
  // The example repeats the row's own code and message, the same pair that RegisterRoutes() gives
  // to the live 503 reply.
  if (row.unavailable) {
    out.push_back({503, "The feature is not available in this server's configuration", kDisabledSchema,
                   {OJson{{"code", row.unavailable->code},
                          {"error", "feature_disabled"},
                          {"message", row.unavailable->message}}}});
  }
  return out;
}

// Holds what the operations share while one document is built. Build() moves schemas_ out at the
// end, so a Builder serves for a single call.
class Builder {
 public:
  OJson Build(const std::vector<RouteRow>& rows) {
    OJson paths = OJson::object();
    std::vector<std::string> outside;
    for (const auto& row : rows) {
      // The added slash makes the prefix match a whole segment: "/v1/health" is taken,
      // "/v1x/health" would not be.
      if (!row.path.starts_with(std::string(kApiPrefix) + "/")) {
        outside.emplace_back(row.path);
        continue;
      }
      addTag(row.doc.tag);
      // The prefix is cut off because the document's server address already stands for it:
      // "/v1/vin/decode/:vin" is listed as "/vin/decode/{vin}".
      auto [path, params] = pathOf(row.path.substr(kApiPrefix.size()));
      // Rows with the same path and different methods land in the same item. The reference stays
      // valid while it is used, since operation() adds to schemas_ and not to paths.
      OJson& item = paths[path];
      // OpenAPI has no entry for "any method", so the row is written out once for each of the
      // eight methods a path item can hold. CONNECT has no place there.
      if (row.method == "ANY") {
        for (std::string_view m : {"get", "put", "post", "delete", "options", "head", "patch", "trace"})
          item[std::string(m)] = operation(row, m, params);
      } else {
        std::string m(row.method);
        // Path item keys are lower case in OpenAPI, while the rows spell methods in capitals. The
        // unsigned char parameter keeps tolower() away from negative values, for which it is
        // undefined.
        std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
        item[m] = operation(row, m, params);
      }
    }

    std::string about =
        "Every route of the server's public listener. The routes with a lock need a Supabase access token: press "
        "Authorize and paste the token (without \"Bearer \"). \"Try it out\" calls this server below /v1.";
    // The words in brackets are fixed, so they suit the browser's route; another row outside the
    // prefix would be described the same way.
    for (const auto& p : outside) about += " Not listed here: " + p + " (this browser and its documents).";

    // Runs after the rows and assigns outright, so a record or shape that used one of the two
    // error names would be replaced here.
    addErrorSchemas();
    OJson doc;
    doc["openapi"] = "3.1.0";
    doc["info"] = {{"title", "TW Backend API"}, {"version", "1.0"}, {"description", about}};
    doc["servers"] = OJson::array({{{"url", kApiPrefix}, {"description", "this server"}}});
    doc["tags"] = tags_;
    doc["paths"] = std::move(paths);
    // schemas_ is complete only now, as the operations above were what filled it; moving it leaves
    // the Builder spent.
    doc["components"] = {
        {"securitySchemes",
         {{"bearerAuth",
           {{"type", "http"},
            {"scheme", "bearer"},
            {"bearerFormat", "JWT"},
            {"description", "A Supabase access token of a user of the project (make token prints one)."}}}}},
        {"schemas", std::move(schemas_)}};
    return doc;
  }

 private:
  void addTag(std::string_view tag) {
    // insert() reports false for a tag seen before, so tags keep the order in which the rows first
    // use them.
    if (tag.empty() || !tagSet_.insert(std::string(tag)).second) return;
    tags_.push_back({{"name", tag}});
  }

  // ":name" and "*name" become "{name}".
  static std::pair<std::string, std::vector<std::string>> pathOf(std::string_view p) {
    std::string out;
    std::vector<std::string> params;
    std::size_t i = 0;
    // Each turn takes one segment with its leading slash; searching from i + 1 steps over that
    // slash. For "/cars/:id" the segments are "/cars", copied as it is, and "/:id", whose
    // substr(2) is "id" and which becomes "/{id}".
    while (i < p.size()) {
      std::size_t next = p.find('/', i + 1);
      if (next == std::string_view::npos) next = p.size();
      std::string_view seg = p.substr(i, next - i);  // with its leading "/"
      if (seg.size() > 1 && (seg[1] == ':' || seg[1] == '*')) {
        std::string name(seg.substr(2));
        out += "/{" + name + "}";
        params.push_back(name);
      } else {
        out += seg;
      }
      i = next;
    }
    return {out, params};
  }

  // The name "id" is used by both photo route families, so the row's full path decides which note
  // fits. A name unknown here gives an empty note, and operation() then leaves the description
  // out.
  static std::string_view pathParamNote(std::string_view name, std::string_view path) {
    if (name == "vin") return "the Vehicle Identification Number, 17 characters";
    if (name == "id") return path.find("/inventory/") != std::string_view::npos ? "the inventory car's id"
                                                                                 : "the inspection's id";
    if (name == "proxyPath") return "the OpenRouter API path, e.g. chat/completions or models; may contain slashes";
    return "";
  }

  OJson operation(const RouteRow& row, std::string_view method, const std::vector<std::string>& pathParams) {
    OJson op;
    op["tags"] = OJson::array();
    if (!row.doc.tag.empty()) op["tags"].push_back(row.doc.tag);
    op["summary"] = row.summary;
    if (!row.doc.description.empty()) op["description"] = row.doc.description;
    // Operation ids must be unique in a document. Method and path make them so: GET on
    // "/vin/decode/:vin" gives "get_vin_decode__vin", the slash and the colon each becoming an
    // underscore. The method also keeps the eight operations of an ANY row apart.
    std::string id(method);
    for (char c : row.path.substr(kApiPrefix.size()))
      id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    op["operationId"] = id;

    OJson params = OJson::array();
    for (const auto& name : pathParams) {
      // OpenAPI demands required: true for a path parameter.
      OJson p{{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}};
      if (auto note = pathParamNote(name, row.path); !note.empty()) p["description"] = note;
      params.push_back(std::move(p));
    }
    for (const auto& q : row.doc.query) {
      OJson p{{"name", q.name}, {"in", "query"}, {"required", q.required}, {"schema", typeOf(q.type)}};
      if (!q.description.empty()) p["description"] = q.description;
      params.push_back(std::move(p));
    }
    if (!params.empty()) op["parameters"] = std::move(params);

    // requestBody() answers JSON null for "no body", and the member is then omitted rather than
    // written as null.
    if (auto body = requestBody(row); !body.is_null()) op["requestBody"] = std::move(body);
    op["responses"] = responses(row);
    // These two guards are the ones that check the bearer token itself; the others come after them
    // in the rows and need no lock of their own. An empty security list marks an operation open to
    // callers without a token.
    bool guarded = std::any_of(row.guards.begin(), row.guards.end(),
                               [](Guard g) { return g == Guard::User || g == Guard::LocalToken; });
    op["security"] = guarded ? OJson::array({{{"bearerAuth", OJson::array()}}}) : OJson::array();
    return op;
  }

  // Describing a Json body also registers its record in schemas_, so the $ref returned here has a
  // target.
  OJson requestBody(const RouteRow& row) {
    switch (row.body) {
      case BodyKind::None: return nullptr;
      case BodyKind::Json: {
        const http::RecordSpec* record = row.request();
        if (!record) return nullptr;
        addRecord(*record);
        return {{"required", true}, {"content", {{"application/json", {{"schema", refTo(record->name)}}}}}};
      }
      case BodyKind::Multipart: {
        // A form's schema is written in place instead of being registered, though shapes nested in
        // it still go to schemas_. A multipart row without a form falls back to a plain object.
        OJson schema = row.form() ? shapeSchema(*row.form()) : OJson{{"type", "object"}};
        return {{"required", true}, {"content", {{"multipart/form-data", {{"schema", std::move(schema)}}}}}};
      }
      case BodyKind::RawRelay:
        return {{"required", false},
                {"description", "Passed on unread to OpenRouter (an OpenAI-style request); none for GET and HEAD."},
                {"content", {{"application/json", {{"schema", OJson::object()}}}}}};
    }
    return nullptr;
  }

  // Every answer of the row, grouped by status: the row's own and the derived ones.
  OJson responses(const RouteRow& row) {
    // Collects what the answers of one status say, since OpenAPI allows a single response per
    // status. The tenant rows, for example, get a 401 from User and another from TenantScope.
    struct Group {
      std::vector<std::string> descriptions;
      std::vector<OJson> schemas;
      OJson examples = OJson::object();
    };
    std::map<int, Group> byStatus;
    auto addSchema = [](Group& g, OJson s) {
      // Dropping equal schemas keeps two failures that both use ErrorAnswer from turning into a
      // oneOf with the same branch twice.
      if (std::find(g.schemas.begin(), g.schemas.end(), s) == g.schemas.end()) g.schemas.push_back(std::move(s));
    };
    auto addDescription = [](Group& g, std::string d) {
      if (!d.empty() && std::find(g.descriptions.begin(), g.descriptions.end(), d) == g.descriptions.end())
        g.descriptions.push_back(std::move(d));
    };
    auto addExample = [](Group& g, const OJson& value) {
      // The example's name is its error text, but code wins when present, because the disabled
      // replies share the error "feature_disabled" and differ in code.
      std::string name = value.contains("error") ? value["error"].get<std::string>() : "example";
      if (value.contains("code")) name = value["code"].get<std::string>();
      // 57 characters and three dots make 60, the longest name before a number is added.
      if (name.size() > 60) name = name.substr(0, 57) + "...";
      // Compared by value, not by name, so "missing user id" sent by two guards appears once.
      for (const auto& [k, v] : g.examples.items())
        if (v["value"] == value) return;
      std::string key = name;
      // Reached when different values share a name, e.g. two long texts with the same first 57
      // characters; the second gets " (2)".
      for (int n = 2; g.examples.contains(key); ++n) key = name + " (" + std::to_string(n) + ")";
      g.examples[key] = {{"value", value}};
    };

    // The row's own answers go first, so their descriptions and examples stand before the derived
    // ones. An answer with a shape is a success body, and its errors list is not read.
    for (const auto& a : row.doc.answers) {
      Group& g = byStatus[a.status];
      addDescription(g, std::string(a.description));
      if (a.shape) {
        addSchema(g, refTo(registerShape(*a.shape)));
      } else {
        addSchema(g, refTo(kErrorSchema));
        for (auto text : a.errors) addExample(g, errorBody(text));
      }
    }
    for (auto& d : derivedAnswers(row)) {
      Group& g = byStatus[d.status];
      addDescription(g, d.description);
      addSchema(g, refTo(d.schema));
      for (const auto& e : d.examples) addExample(g, e);
    }

    OJson out = OJson::object();
    for (auto& [status, g] : byStatus) {
      std::string description;
      for (const auto& d : g.descriptions) description += (description.empty() ? "" : "; ") + d;
      OJson media;
      // Each group has at least one schema, as both loops above add one with every answer. The 503
      // of the embeddings computation has two, ErrorAnswer and FeatureDisabled, and so becomes a
      // oneOf.
      media["schema"] = g.schemas.size() == 1 ? g.schemas.front() : OJson{{"oneOf", g.schemas}};
      if (!g.examples.empty()) media["examples"] = std::move(g.examples);
      // A response must have a description in OpenAPI, hence the stand-by word when none was
      // given.
      OJson r{{"description", description.empty() ? std::string("Answer") : description},
              {"content", {{"application/json", std::move(media)}}}};
      if (status == 429)
        r["headers"] = {{"Retry-After",
                         {{"description", "seconds until the quota opens again"}, {"schema", {{"type", "integer"}}}}}};
      out[std::to_string(status)] = std::move(r);
    }
    return out;
  }

  void addRecord(const http::RecordSpec& spec) {
    std::string name(spec.name);
    // The first record under a name wins; a different one with the same name would be ignored, so
    // record names must be unique, also against shape names.
    if (schemas_.contains(name)) return;
    OJson props = OJson::object();
    OJson required = OJson::array();
    for (const auto& f : spec.fields) {
      OJson p = typeOf(f.type);
      // The member's own schema text is laid over the derived type and replaces keys of the same
      // name. It must be valid JSON, because parse() throws otherwise and the document is not
      // built.
      if (!f.schema.empty()) p.update(OJson::parse(f.schema));
      if (f.maxItems) p["maxItems"] = f.maxItems;
      props[std::string(f.json)] = std::move(p);
      if (f.required) {
        // Replaces a description the member's schema text may have brought.
        props[std::string(f.json)]["description"] = "required: present and not empty";
        required.push_back(f.json);
      }
    }
    OJson s{{"type", "object"}, {"properties", std::move(props)}};
    if (!required.empty()) s["required"] = std::move(required);
    schemas_[name] = std::move(s);
  }

  std::string_view registerShape(const http::Shape& shape) {
    std::string name(shape.name);
    if (!schemas_.contains(name)) {
      // With the name already present, a shape that leads back to itself gets a $ref instead of
      // endless recursion.
      schemas_[name] = nullptr;  // placeholder: shapes may refer to each other
      // The right side is evaluated first, so shapes it registers cannot disturb the slot looked
      // up on the left.
      schemas_[name] = shapeSchema(shape);
    }
    return shape.name;
  }

  OJson shapeSchema(const http::Shape& shape) {
    OJson props = OJson::object();
    OJson required = OJson::array();
    for (const auto& m : shape.members) {
      OJson p;
      if (m.type == ShapeType::Object && m.of) {
        p = refTo(registerShape(*m.of));
        // A $ref has no type of its own to widen, so null is offered as a second oneOf branch.
        if (m.nullable) p = OJson{{"oneOf", {p, {{"type", "null"}}}}};
      } else {
        p = typeOf(m.type);
        if (m.type == ShapeType::Array) p["items"] = m.of ? refTo(registerShape(*m.of)) : typeOf(m.items);
        // A nullable integer becomes ["integer", "null"]. Any has no type member and accepts null
        // as it stands.
        if (m.nullable && p.contains("type")) p["type"] = {p["type"], "null"};
      }
      if (!m.description.empty()) p["description"] = m.description;
      props[std::string(m.json)] = std::move(p);
      // Required means the member is present; it may still be null when it is also nullable.
      if (m.always) required.push_back(m.json);
    }
    OJson s{{"type", "object"}};
    if (!shape.description.empty()) s["description"] = shape.description;
    s["properties"] = std::move(props);
    if (!required.empty()) s["required"] = std::move(required);
    return s;
  }

  void addErrorSchemas() {
    schemas_[std::string(kErrorSchema)] = {
        {"type", "object"},
        {"description", "Every failure the server answers itself: one member, the error's text."},
        {"properties", {{"error", {{"type", "string"}}}}},
        {"required", {"error"}}};
    schemas_[std::string(kDisabledSchema)] = {
        {"type", "object"},
        {"description", "The fixed answer of a route whose feature this server was started without."},
        {"properties",
         {{"code", {{"type", "string"}}}, {"error", {{"const", "feature_disabled"}}}, {"message", {{"type", "string"}}}}},
        {"required", {"code", "error", "message"}}};
  }

  OJson tags_ = OJson::array();
  std::set<std::string> tagSet_;
  OJson schemas_ = OJson::object();
};

}  // namespace

OJson BuildOpenApiDocument(const std::vector<RouteRow>& rows) { return Builder().Build(rows); }

std::string_view OpenApiDocument() {
  // Built from the table alone, so the text is the same whichever features this server was started
  // with. The static string keeps the returned view valid.
  static const std::string text = BuildOpenApiDocument(Routes()).dump(2);
  return text;
}

}  // namespace tw::app
