/*
 * Sends PostgREST requests over a shared HTTP client and turns the answers into JSON, a bare
 * status or a row count. The public calls differ in method, Prefer header and what they keep of
 * the answer. They all go through send, PostRPC by way of PostJSON, and send adds the credentials
 * and turns a transport failure or an error status into an Error. The request id has to be set
 * before a call that should carry it, because send reads the member while building the headers.
 */
#include "supabase/user_supabase.hpp"

#include <charconv>
#include <fmt/format.h>

#include "net/url.hpp"
#include "supabase/postgrest.hpp"
#include "core/text.hpp"

namespace tw::supabase {
namespace {

// Builds the message from the raw answer, for example "supabase 409: {...}", then copies onto it
// the two violation marks and the detail found in pe, so callers can test with Is instead of
// searching the text.
Error statusError(int status, const std::string& body) {
  // The text keeps the whole body; the parsed object rides along for callers
  // that act on a code.
  Error pe = PostgrestError(status, body);
  Error e(ErrSupabaseStatus, fmt::format("supabase {}: {}", status, body));
  if (pe.Is(ErrUniqueViolation)) e = e.Mark(ErrUniqueViolation);
  if (pe.Is(ErrForeignKeyViolation)) e = e.Mark(ErrForeignKeyViolation);
  // The detail is copied into its own shared object because pe ends with this function.
  if (auto* info = PostgrestInfo(pe)) e = e.WithDetail(std::make_shared<PostgrestErrorInfo>(*info));
  return e;
}

std::vector<net::Header> jsonHeaders(const char* prefer) {
  return {{"Content-Type", "application/json"}, {"Prefer", prefer}};
}

Result<Json> decode(const std::string& body) {
  // An answer without a body becomes JSON null, not a parse failure, so a call that returns
  // nothing still succeeds.
  if (body.empty()) return Json(nullptr);
  // With exceptions switched off, the parser reports bad input as a discarded value, which has to
  // be checked before use.
  Json v = Json::parse(body, nullptr, false);
  if (v.is_discarded()) return Fail("decode supabase answer: invalid JSON");
  return v;
}

}  // namespace

// Strips every trailing slash from the project URL, because send joins base_ and path as plain
// text and paths bring their own leading slash.
UserSupabaseClient::UserSupabaseClient(std::string projectURL, std::string anonKey, std::string jwt,
                                       std::shared_ptr<net::HttpClient> http)
    : anonKey_(std::move(anonKey)), jwt_(std::move(jwt)), http_(std::move(http)) {
  while (!projectURL.empty() && projectURL.back() == '/') projectURL.pop_back();
  base_ = std::move(projectURL);
}

UserSupabaseClient NewUserSupabaseClient(std::string projectURL, std::string anonKey, std::string jwt,
                                         std::shared_ptr<net::HttpClient> http) {
  return UserSupabaseClient(std::move(projectURL), std::move(anonKey), std::move(jwt), std::move(http));
}

Task<Result<net::OutResponse>> UserSupabaseClient::send(std::string method, std::string path,
                                                        std::optional<std::string> body,
                                                        std::vector<net::Header> extra) const {
  net::OutRequest req;
  req.method = std::move(method);
  req.url = base_ + path;
  req.headers = {{"apikey", anonKey_}, {"Authorization", "Bearer " + jwt_}};
  for (auto& h : extra) req.headers.push_back(std::move(h));
  if (!requestId_.empty()) req.headers.push_back({"X-Request-Id", requestId_});
  // Without a value the request's body is left untouched; an engaged but empty string still counts
  // as a body.
  if (body) req.body = std::move(*body);
  auto res = co_await http_->Do(std::move(req));
  if (!res) co_return Fail(res.error());
  // Only 400 and above is an error here; any lower status goes back to the caller as it came.
  if (res->status >= 400) co_return Fail(statusError(res->status, res->body));
  co_return std::move(*res);
}

Task<Result<Json>> UserSupabaseClient::Get(std::string path) const {
  auto res = co_await send("GET", std::move(path), std::nullopt, std::vector<net::Header>{});
  if (!res) co_return Fail(res.error());
  co_return decode(res->body);
}

// A missing body sends none at all, while a Json holding null is still written out as the body.
Task<Result<Json>> UserSupabaseClient::PostJSON(std::string path, std::optional<Json> body) const {
  std::optional<std::string> text;
  if (body) text = WriteJson(*body);
  auto res = co_await send("POST", std::move(path), std::move(text), jsonHeaders("return=representation"));
  if (!res) co_return Fail(res.error());
  co_return decode(res->body);
}

// The answer is never decoded, so a body that is not valid JSON does not fail this call as it
// would PostJSON.
Task<Status> UserSupabaseClient::PostJSONNoResult(std::string path, std::optional<Json> body) const {
  std::optional<std::string> text;
  if (body) text = WriteJson(*body);
  auto res = co_await send("POST", std::move(path), std::move(text), jsonHeaders("return=representation"));
  if (!res) co_return Fail(res.error());
  co_return Status{};
}

Task<Status> UserSupabaseClient::PatchJSON(std::string path, Json body) const {
  auto res = co_await send("PATCH", std::move(path), WriteJson(body), jsonHeaders("return=minimal"));
  if (!res) co_return Fail(res.error());
  co_return Status{};
}

// With merge-duplicates, PostgREST updates a row that matches an existing one on the conflict
// columns instead of reporting a unique violation.
Task<Status> UserSupabaseClient::PostUpsertMerge(std::string table, std::string conflictColumns, Json rows) const {
  std::string path = "/rest/v1/" + net::PathEscape(table) + "?on_conflict=" + text::EscapeUnreserved(conflictColumns);
  auto res = co_await send("POST", std::move(path), WriteJson(rows),
                           jsonHeaders("resolution=merge-duplicates,return=minimal"));
  if (!res) co_return Fail(res.error());
  co_return Status{};
}

Task<Result<Json>> UserSupabaseClient::PostRPC(std::string fn, Json params) const {
  std::string path = "/rest/v1/rpc/" + net::PathEscape(fn);
  auto res = co_await PostJSON(std::move(path), std::move(params));
  co_return res;
}

Task<Result<std::int64_t>> UserSupabaseClient::HeadExactCount(std::string path) const {
  std::vector<net::Header> extra{{"Prefer", "count=exact"}};
  auto res = co_await send("HEAD", std::move(path), std::nullopt, std::move(extra));
  if (!res) co_return Fail(res.error());
  // A missing header is passed on as an empty view, so it ends in the same ErrMissingCount as a
  // header without a total.
  const std::string* cr = res->Find("Content-Range");
  co_return ParseContentRangeTotal(cr ? std::string_view(*cr) : std::string_view{});
}

Result<std::int64_t> ParseContentRangeTotal(std::string_view cr) {
  auto slash = cr.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == cr.size())
    return Fail(Error(ErrMissingCount, "missing Content-Range count in " + QuoteText(cr)));
  std::string_view total = cr.substr(slash + 1);
  std::string_view digits = total;
  // std::from_chars takes no leading plus, so one is removed by hand; "+-5" is emptied here
  // because the minus would otherwise be accepted.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') digits = {};  // one sign only
  }
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be consumed. On overflow from_chars still moves p past all the digits, so
  // twenty nines pass this test and get the range message below, while the same digits followed by
  // a letter stop here.
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size())
    return Fail(fmt::format("parse Content-Range {}: invalid integer {}", QuoteText(cr), QuoteText(total)));
  if (ec == std::errc::result_out_of_range)
    return Fail(fmt::format("parse Content-Range {}: integer out of range {}", QuoteText(cr), QuoteText(total)));
  return n;
}

}  // namespace tw::supabase
