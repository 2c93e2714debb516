// The PostgREST request builder shared by the user-scoped client and the
// service-role repository: filters, in-lists, ordering, limits, Range paging and
// Prefer headers, and PostgREST error answers turned into Errors.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "net/http_client.hpp"

namespace tw::supabase {

// Any error answer of PostgREST (status 300 and above).
inline constexpr ErrorIdentity ErrPostgrest{"postgrest error answer"};
// PostgreSQL error codes callers act on, marked on the error when the answer carries them.
inline constexpr ErrorIdentity ErrUniqueViolation{"23505"};
inline constexpr ErrorIdentity ErrForeignKeyViolation{"23503"};

// The PostgREST error object and the answer's status.
struct PostgrestErrorInfo : ErrorDetail {
  int status = 0;
  std::string code;
  std::string message;
  std::string details;
  std::string hint;
};

// An error answer as an Error: text "code: message" (the status stands in for a
// missing code; a body that is no error object gives "status: body").
Error PostgrestError(int status, std::string_view body);
// Status and error object of an error that came from a PostgREST answer, or null.
const PostgrestErrorInfo* PostgrestInfo(const Error& e);
// The PostgreSQL/PostgREST code of such an error, or "".
std::string_view PostgrestCode(const Error& e);

// One item of an in.(...) list: bare when harmless, else in double quotes with
// '"' and '\' escaped by a backslash, so no value can change the list.
std::string QuoteInListItem(std::string_view v);

enum class Order { Ascending, Descending };

// The table (or "rpc/<fn>") and query of one request, plus its Prefer and Range
// headers. Keys and values are kept raw and encoded on output.
class Query {
 public:
  Query() = default;
  explicit Query(std::string table) : table_(std::move(table)) {}

  // select=<columns>; the column list as given ("*", "id,name").
  Query& Select(std::string_view columns);
  // Operators whose operand PostgREST takes literally: never quoted.
  Query& Eq(std::string_view column, std::string_view value) { return Filter(column, "eq", value); }
  Query& Neq(std::string_view column, std::string_view value) { return Filter(column, "neq", value); }
  // value: "null", "true", "false" or "unknown".
  Query& Is(std::string_view column, std::string_view value) { return Filter(column, "is", value); }
  // '*' (or '%') is the wildcard.
  Query& Ilike(std::string_view column, std::string_view pattern) { return Filter(column, "ilike", pattern); }
  Query& In(std::string_view column, const std::vector<std::string>& values);
  // column=<op>.<operand>, the operand verbatim.
  Query& Filter(std::string_view column, std::string_view op, std::string_view operand);
  Query& OrderBy(std::string_view column, Order dir = Order::Ascending);
  Query& Limit(std::int64_t n);
  Query& Offset(std::int64_t n);
  // Rows from..to (inclusive), as Range-Unit/Range headers.
  Query& Range(std::int64_t from, std::int64_t to);
  // count rows from start: Range start-(start+count-1).
  Query& Page(std::int64_t start, std::int64_t count) { return Range(start, start + count - 1); }
  // One Prefer item ("return=representation", "count=exact", ...); items are joined by ",".
  Query& Prefer(std::string_view item);
  Query& OnConflict(std::string_view columns) { return Param("on_conflict", columns); }
  Query& Param(std::string_view key, std::string_view value);

  const std::string& table() const { return table_; }
  // "k=v&..." with keys and values percent-encoded; "" without parameters.
  std::string QueryString() const;
  // "/rest/v1/<table>[?query]": the path form the user-scoped client takes.
  std::string Path() const;
  // Prefer, Range-Unit and Range, when set.
  std::vector<net::Header> Headers() const;

 private:
  std::string table_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::string> prefer_;
  std::optional<std::pair<std::int64_t, std::int64_t>> range_;
};

// One request of the service-role database client.
struct Request {
  std::string method = "GET";
  Query query;
  // JSON text; absent for reads and deletes.
  std::optional<std::string> body;
  // Bound to the caller's request when given.
  std::shared_ptr<net::CancelSignal> cancel;
  // The call's time limit; zero: none of its own.
  std::chrono::milliseconds timeout{0};
};

class PostgrestClient;

// The hosted client's query-builder shape: From(table), one verb, filters, Execute.
class Builder {
 public:
  Builder(const PostgrestClient& client, std::string table) : client_(&client), req_{"GET", Query(std::move(table)), {}, {}, {}} {}

  // GET with select=<columns>.
  Builder& Select(std::string_view columns);
  // POST, Prefer return=representation.
  Builder& Insert(const Json& value);
  Builder& InsertRaw(std::string jsonText);
  // POST, Prefer return=representation,resolution=merge-duplicates.
  Builder& Upsert(const Json& value, std::string_view onConflict = {});
  // PATCH, Prefer return=representation.
  Builder& Update(const Json& patch);
  Builder& Delete();

  Builder& Eq(std::string_view c, std::string_view v) { req_.query.Eq(c, v); return *this; }
  Builder& Neq(std::string_view c, std::string_view v) { req_.query.Neq(c, v); return *this; }
  Builder& Is(std::string_view c, std::string_view v) { req_.query.Is(c, v); return *this; }
  Builder& Ilike(std::string_view c, std::string_view p) { req_.query.Ilike(c, p); return *this; }
  Builder& In(std::string_view c, const std::vector<std::string>& v) { req_.query.In(c, v); return *this; }
  Builder& OrderBy(std::string_view c, Order d = Order::Ascending) { req_.query.OrderBy(c, d); return *this; }
  Builder& Limit(std::int64_t n) { req_.query.Limit(n); return *this; }
  Builder& Range(std::int64_t from, std::int64_t to) { req_.query.Range(from, to); return *this; }
  Builder& Page(std::int64_t start, std::int64_t count) { req_.query.Page(start, count); return *this; }
  Builder& Prefer(std::string_view item) { req_.query.Prefer(item); return *this; }
  Builder& WithCancel(std::shared_ptr<net::CancelSignal> c) { req_.cancel = std::move(c); return *this; }
  Builder& WithTimeout(std::chrono::milliseconds t) { req_.timeout = t; return *this; }

  const Request& request() const { return req_; }
  // The answer's JSON (null for 204 or an empty body). The builder may end
  // before the returned task runs: the request is copied into it.
  Task<Result<Json>> Execute() const;

 private:
  const PostgrestClient* client_;
  Request req_;
};

// A publishable (sb_publishable_...) or secret (sb_secret_...) key: not a JWT, so
// sent only as apikey, never as a bearer credential.
bool IsOpaqueApiKey(std::string_view key);

// The service-role (or any fixed-key) database client: base "<project>/rest/v1/",
// every request with the key as apikey and, for a JWT-shaped (legacy) key, as
// bearer credential too.
class PostgrestClient {
 public:
  PostgrestClient(std::string projectURL, std::string key, std::shared_ptr<net::HttpClient> http);

  Builder From(std::string table) const { return Builder(*this, std::move(table)); }
  // Runs one request: 2xx other than 204 decoded as JSON, 204 or no body gives
  // null, any other status the PostgREST error.
  Task<Result<Json>> Execute(Request req) const;
  // The outbound request Execute sends (exposed for tests).
  net::OutRequest Build(const Request& req) const;

  const std::string& BaseURL() const { return base_; }

 private:
  std::string base_;
  std::string key_;
  std::shared_ptr<net::HttpClient> http_;
};

// Go-style %q of a text: double-quoted with backslash escapes.
std::string QuoteText(std::string_view s);

}  // namespace tw::supabase
