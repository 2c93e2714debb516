// PostgREST as the calling user: the anonymous key as apikey and the caller's own
// token as bearer, so row-level security decides. One client per request; calls
// have no time limit and are not bound to the incoming request.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "net/http_client.hpp"

namespace tw::supabase {

// "supabase %d: %s" answers; they also carry PostgrestErrorInfo (status, and the
// code when the body is a PostgREST error object).
inline constexpr ErrorIdentity ErrSupabaseStatus{"supabase error status"};
// The Content-Range of a HEAD count had no total.
inline constexpr ErrorIdentity ErrMissingCount{"missing Content-Range count"};

class UserSupabaseClient {
 public:
  UserSupabaseClient(std::string projectURL, std::string anonKey, std::string jwt,
                     std::shared_ptr<net::HttpClient> http);

  // path: below the project URL, "/rest/v1/..." with its query (see Query::Path).
  // The client must outlive the returned tasks; arguments are owned by them.
  Task<Result<Json>> Get(std::string path) const;
  // POST, Prefer return=representation; the answer decoded.
  Task<Result<Json>> PostJSON(std::string path, std::optional<Json> body) const;
  // The same request, answer discarded (no output record).
  Task<Status> PostJSONNoResult(std::string path, std::optional<Json> body) const;
  // PATCH, Prefer return=minimal.
  Task<Status> PatchJSON(std::string path, Json body) const;
  // POST /rest/v1/<table>?on_conflict=<columns>, merge-duplicates, return=minimal.
  Task<Status> PostUpsertMerge(std::string table, std::string conflictColumns, Json rows) const;
  // POST /rest/v1/rpc/<fn>.
  Task<Result<Json>> PostRPC(std::string fn, Json params) const;
  // HEAD with Prefer count=exact: the total of the Content-Range.
  Task<Result<std::int64_t>> HeadExactCount(std::string path) const;

  const std::string& base() const { return base_; }
  // Sent as X-Request-Id on every call; empty: none.
  void SetRequestId(std::string id) { requestId_ = std::move(id); }

 private:
  Task<Result<net::OutResponse>> send(std::string method, std::string path, std::optional<std::string> body,
                                      std::vector<net::Header> extra) const;

  std::string base_;
  std::string anonKey_;
  std::string jwt_;
  std::shared_ptr<net::HttpClient> http_;
  std::string requestId_;
};

UserSupabaseClient NewUserSupabaseClient(std::string projectURL, std::string anonKey, std::string jwt,
                                         std::shared_ptr<net::HttpClient> http);

// The total after the last "/" of a Content-Range value.
Result<std::int64_t> ParseContentRangeTotal(std::string_view contentRange);

}  // namespace tw::supabase
