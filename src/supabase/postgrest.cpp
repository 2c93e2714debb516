/*
 * Turns chained builder calls into a PostgREST request and its answer into JSON or an Error. Query
 * gathers raw parameters, Prefer items and a range; Builder adds the method and body;
 * PostgrestClient::Build encodes all of it into one outbound request, which Execute sends and
 * whose status it judges. Values stay unencoded until QueryString runs, so callers must not encode
 * them beforehand. The quoting helpers deal with PostgREST's own list syntax, a separate layer
 * beneath the percent-encoding.
 */
#include "supabase/postgrest.hpp"

#include <fmt/format.h>

#include "net/url.hpp"
#include "core/text.hpp"

namespace tw::supabase {
namespace {

// Characters that make PostgREST read an in-list item differently when bare.
bool needsQuotes(std::string_view v) {
  if (v.empty()) return true;  // bare, an empty item would read as an empty list
  for (unsigned char c : v) {
    switch (c) {
      case ',': case '.': case ':': case '(': case ')': case '"': case '\\':
      case ' ': case '\t': case '\n': case '\r': case '\f': case '\v':
        return true;
      default:
        break;
    }
  }
  return false;
}

// Missing and null members both read as "". Any other non-string is returned as its JSON text, so
// a numeric code 404 becomes "404" instead of throwing from get.
std::string stringMember(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// The result is a view into the caller's bytes and has to be copied before they go away.
std::string_view trimmedBody(std::string_view b) {
  while (!b.empty() && (b.back() == '\n' || b.back() == '\r' || b.back() == ' ')) b.remove_suffix(1);
  constexpr std::size_t kMax = 1024;  // an HTML error page must not fill the answer
  return b.size() > kMax ? b.substr(0, kMax) : b;
}

}  // namespace

// The backslash goes in before the character it escapes: a"b becomes "a\"b", while abc stays bare.
std::string QuoteInListItem(std::string_view v) {
  if (!needsQuotes(v)) return std::string(v);
  std::string out;
  out.reserve(v.size() + 2);
  out.push_back('"');
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps UTF-8 intact: as negative signed chars, bytes from 0x80 up
  // would pass the c < 0x20 test and be escaped. Byte 0x01 comes out as \x01.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// ---- errors ----

Error PostgrestError(int status, std::string_view body) {
  auto info = std::make_shared<PostgrestErrorInfo>();
  info->status = status;
  bool decoded = false;
  // With exceptions off, a body that is not JSON gives a discarded value, which is no object and
  // so falls through to the raw-body text.
  Json obj = Json::parse(body, nullptr, false);
  if (obj.is_object()) {
    info->code = stringMember(obj, "code");
    info->message = stringMember(obj, "message");
    info->details = stringMember(obj, "details");
    info->hint = stringMember(obj, "hint");
    // An object with neither code nor message counts as undecoded: status 502 with {"error":"x"}
    // reads 502: {"error":"x"}.
    decoded = !info->code.empty() || !info->message.empty();
  }
  std::string text;
  if (decoded) {
    text = fmt::format("{}: {}", info->code.empty() ? std::to_string(status) : info->code, info->message);
  } else {
    info->message = std::string(trimmedBody(body));
    text = fmt::format("{}: {}", status, info->message);
  }
  Error e = Error(ErrPostgrest, std::move(text));
  // The identity's text doubles as the code to match, so rewording ErrUniqueViolation or
  // ErrForeignKeyViolation would stop the marking.
  if (info->code == ErrUniqueViolation.text) e = e.Mark(ErrUniqueViolation);
  if (info->code == ErrForeignKeyViolation.text) e = e.Mark(ErrForeignKeyViolation);
  // Moving info has to come last, since the checks above still read its code.
  return e.WithDetail(std::move(info));
}

const PostgrestErrorInfo* PostgrestInfo(const Error& e) { return e.Detail<PostgrestErrorInfo>(); }

// The view points into the error's detail, so it must not outlive that detail.
std::string_view PostgrestCode(const Error& e) {
  auto* i = PostgrestInfo(e);
  return i ? std::string_view(i->code) : std::string_view{};
}

// ---- Query ----

Query& Query::Select(std::string_view columns) { return Param("select", columns); }

// Column id, op eq and operand 5 give id=eq.5. A second filter on the same column is added beside
// the first, and PostgREST requires both to hold.
Query& Query::Filter(std::string_view column, std::string_view op, std::string_view operand) {
  std::string v;
  v.reserve(op.size() + 1 + operand.size());
  v.append(op).push_back('.');
  v.append(operand);
  params_.emplace_back(std::string(column), std::move(v));
  return *this;
}

// Values a and b,c give in.(a,"b,c"). No values give in.(), which matches no row.
Query& Query::In(std::string_view column, const std::vector<std::string>& values) {
  std::string list = "(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) list.push_back(',');
    list += QuoteInListItem(values[i]);
  }
  list.push_back(')');
  return Filter(column, "in", list);
}

Query& Query::OrderBy(std::string_view column, Order dir) {
  std::string item = std::string(column) + (dir == Order::Ascending ? ".asc" : ".desc");
  // Ordering by name, then by id descending, ends as name.asc,id.desc; the first column has the
  // highest rank.
  for (auto& [k, v] : params_) {
    if (k == "order") {  // one order parameter, columns in call order
      v += "," + item;
      return *this;
    }
  }
  return Param("order", item);
}

Query& Query::Limit(std::int64_t n) { return Param("limit", std::to_string(n)); }
Query& Query::Offset(std::int64_t n) { return Param("offset", std::to_string(n)); }

// A later call replaces the earlier range. Page(200, 100) arrives here as 200 and 299.
Query& Query::Range(std::int64_t from, std::int64_t to) {
  range_.emplace(from, to);
  return *this;
}

Query& Query::Prefer(std::string_view item) {
  prefer_.emplace_back(item);
  return *this;
}

// Appends without looking for the key, as repeated filters need; a second limit or select is
// therefore sent along with the first, not instead of it.
Query& Query::Param(std::string_view key, std::string_view value) {
  params_.emplace_back(std::string(key), std::string(value));
  return *this;
}

// Encoding each key and value apart keeps an & or = inside a value from starting a new pair.
std::string Query::QueryString() const {
  std::string out;
  for (const auto& [k, v] : params_) {
    if (!out.empty()) out.push_back('&');
    out += text::EscapeUnreserved(k);
    out.push_back('=');
    out += text::EscapeUnreserved(v);
  }
  return out;
}

// Build applies the same table and rpc/ rules to its own base, so a change to the path form
// belongs in both.
std::string Query::Path() const {
  std::string p = "/rest/v1/" + net::PathEscape(table_);
  // rpc/<fn> keeps its slash
  if (table_.starts_with("rpc/")) p = "/rest/v1/rpc/" + net::PathEscape(std::string_view(table_).substr(4));
  if (auto q = QueryString(); !q.empty()) p += "?" + q;
  return p;
}

std::vector<net::Header> Query::Headers() const {
  std::vector<net::Header> h;
  if (!prefer_.empty()) {
    std::string v;
    for (const auto& p : prefer_) {
      if (!v.empty()) v.push_back(',');
      v += p;
    }
    h.push_back({"Prefer", std::move(v)});
  }
  if (range_) {
    h.push_back({"Range-Unit", "items"});
    h.push_back({"Range", fmt::format("{}-{}", range_->first, range_->second)});
  }
  return h;
}

// ---- Builder ----

Builder& Builder::Select(std::string_view columns) {
  // The verb called last sets the method, so calling this after Insert would turn the write into a
  // read.
  req_.method = "GET";
  req_.query.Select(columns);
  return *this;
}

Builder& Builder::Insert(const Json& value) { return InsertRaw(WriteJson(value)); }

// The text is sent unparsed, so it must already be valid JSON; an array inserts all its rows in
// one request. Without return=representation PostgREST sends no rows back, and Execute would yield
// null.
Builder& Builder::InsertRaw(std::string jsonText) {
  req_.method = "POST";
  req_.body = std::move(jsonText);
  req_.query.Prefer("return=representation");
  return *this;
}

Builder& Builder::Upsert(const Json& value, std::string_view onConflict) {
  req_.method = "POST";
  req_.body = WriteJson(value);
  req_.query.Prefer("return=representation");
  req_.query.Prefer("resolution=merge-duplicates");
  // Without on_conflict PostgREST merges on the primary key.
  if (!onConflict.empty()) req_.query.OnConflict(onConflict);
  return *this;
}

Builder& Builder::Update(const Json& patch) {
  req_.method = "PATCH";
  req_.body = WriteJson(patch);
  req_.query.Prefer("return=representation");
  return *this;
}

// Asks for no representation, so success normally yields null. The filters alone limit what is
// deleted: without one the request addresses the whole table. The same holds for Update.
Builder& Builder::Delete() {
  req_.method = "DELETE";
  req_.body.reset();
  return *this;
}

// Only the request is copied; the client is held by plain pointer and must live until the task has
// finished.
Task<Result<Json>> Builder::Execute() const { return client_->Execute(req_); }

// ---- PostgrestClient ----

bool IsOpaqueApiKey(std::string_view key) {
  return key.starts_with("sb_publishable_") || key.starts_with("sb_secret_");
}

PostgrestClient::PostgrestClient(std::string projectURL, std::string key, std::shared_ptr<net::HttpClient> http)
    : key_(std::move(key)), http_(std::move(http)) {
  while (!projectURL.empty() && projectURL.back() == '/') projectURL.pop_back();
  base_ = projectURL + "/rest/v1/";
}

net::OutRequest PostgrestClient::Build(const Request& req) const {
  net::OutRequest out;
  out.method = req.method;
  const std::string& t = req.query.table();
  out.url = base_;
  if (t.starts_with("rpc/")) out.url += "rpc/" + net::PathEscape(std::string_view(t).substr(4));
  else out.url += net::PathEscape(t);
  if (auto q = req.query.QueryString(); !q.empty()) out.url += "?" + q;
  // PostgREST takes the schema from Accept-Profile on reads and from Content-Profile on writes;
  // sending both spares a choice by method.
  out.headers = {
      {"Accept", "application/json"},
      {"Content-Type", "application/json"},
      {"Accept-Profile", "public"},
      {"Content-Profile", "public"},
      {"apikey", key_},
  };
  // Publishable and secret keys are not JWTs: they go only in apikey, and the
  // gateway acts with the key's role.
  if (!IsOpaqueApiKey(key_)) out.headers.push_back({"Authorization", "Bearer " + key_});
  for (auto& h : req.query.Headers()) out.headers.push_back(std::move(h));
  if (req.body) out.body = *req.body;
  out.cancel = req.cancel;
  out.timeout = req.timeout;
  return out;
}

// The request is taken by value so that the coroutine owns it across its suspension.
Task<Result<Json>> PostgrestClient::Execute(Request req) const {
  net::OutRequest out = Build(req);
  auto res = co_await http_->Do(std::move(out));
  if (!res) co_return Fail(res.error());
  // The whole 2xx range passes, including the 206 PostgREST may give for a partial range.
  if (res->status < 200 || res->status > 299) co_return Fail(PostgrestError(res->status, res->body));
  // This must precede the parse, which would reject an empty body as invalid JSON.
  if (res->status == 204 || res->body.empty()) co_return Json(nullptr);
  Json v = Json::parse(res->body, nullptr, false);
  if (v.is_discarded()) co_return Fail("decode PostgREST answer: invalid JSON");
  co_return v;
}

}  // namespace tw::supabase
