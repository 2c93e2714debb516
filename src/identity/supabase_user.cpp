#include "identity/supabase_user.hpp"

#include "identity/bearer.hpp"

namespace tw {
namespace {

std::string trimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool nonEmptyString(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

Result<VerifiedUser> BuildVerifiedUser(const Json& user) {
  VerifiedUser out;
  if (nonEmptyString(user, "id")) out.id = user["id"].get<std::string>();
  else if (nonEmptyString(user, "sub")) out.id = user["sub"].get<std::string>();
  else return Fail("missing user id");
  if (auto it = user.find("email"); it != user.end() && it->is_string()) out.email = it->get<std::string>();
  out.record = user;
  out.record["sub"] = out.id;
  out.record["email"] = out.email;
  if (!out.record.contains("app_metadata")) out.record["app_metadata"] = Json::object();
  if (!out.record.contains("user_metadata")) out.record["user_metadata"] = Json::object();
  return out;
}

Task<Result<Json>> fetchUser(net::HttpClient& client, std::string_view baseURL, std::string_view anonKey,
                             std::string_view token, std::chrono::milliseconds timeout,
                             std::shared_ptr<net::CancelSignal> cancel) {
  if (baseURL.empty() || anonKey.empty()) co_return Fail("supabase auth verifier is not configured");
  net::OutRequest req;
  req.method = "GET";
  req.url = std::string(baseURL) + "/auth/v1/user";
  req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  req.headers.push_back({"apikey", std::string(anonKey)});
  req.timeout = timeout;
  req.cancel = std::move(cancel);
  auto res = co_await client.Do(std::move(req));
  if (!res) co_return Fail(res.error().Wrap("supabase auth request failed"));
  if (res->status < 200 || res->status > 299) co_return Fail(fmt::format("supabase auth returned {}", res->status));
  Json body = Json::parse(res->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) co_return Fail("decode supabase user: not a JSON object");
  co_return body;
}

http::Handler RequireSupabaseUser(SupabaseUserVerifier v, std::shared_ptr<net::HttpClient> defaultClient) {
  std::string base = trimSpace(v.BaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string key = trimSpace(v.AnonKey);
  auto client = v.Client ? v.Client : std::move(defaultClient);
  auto timeout = v.Timeout.count() > 0 ? v.Timeout : std::chrono::milliseconds(5000);
  return [base = std::move(base), key = std::move(key), client, timeout](http::Context& ctx) -> Task<void> {
    auto token = bearerToken(ctx.Header("Authorization"));
    if (!token) {
      ctx.Abort();
      co_await ctx.SendError(401, "missing bearer token");
      co_return;
    }
    auto user = co_await fetchUser(*client, base, key, *token, timeout, ctx.CancelSignal());
    if (!user) {
      ctx.Abort();
      co_await ctx.SendError(401, "invalid bearer token");
      co_return;
    }
    auto verified = BuildVerifiedUser(*user);
    if (!verified) {
      ctx.Abort();
      co_await ctx.SendError(401, verified.error().text());
      co_return;
    }
    ctx.identity.userID = std::move(verified->id);
    ctx.identity.userEmail = std::move(verified->email);
    ctx.identity.userJWT = std::move(*token);
    ctx.identity.userClaims = std::move(verified->record);
    ctx.identity.set = true;
    co_await ctx.Next();
  };
}

}  // namespace tw
