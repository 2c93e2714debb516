#include "identity/supabase_user.hpp"

#include <array>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "http/middleware.hpp"
#include "identity/bearer.hpp"
#include "core/text.hpp"

namespace tw {
namespace {

bool nonEmptyString(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

std::array<metrics::Counter, static_cast<std::size_t>(UserCheckFailure::Count_)> gFailures;

void countFailure(std::optional<UserCheckFailure> f) {
  if (f) gFailures[static_cast<std::size_t>(*f)].Inc();
}

// The hosted API gateway refuses a wrong or missing project key with these
// messages before the token is looked at.
bool keyRefused(std::string_view body) {
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return false;
  auto it = j.find("message");
  if (it == j.end() || !it->is_string()) return false;
  const auto& m = it->get_ref<const std::string&>();
  return m == "Invalid API key" || m == "No API key found in request";
}

// One line per failed check when the request has an id (failure logging on);
// the class only, never the token or the key.
void logFailure(const http::Context& ctx, std::string_view cause) {
  if (!ctx.requestId().empty())
    Logf("auth: user check failed: {} (request {})", cause, http::OneLogLine(ctx.requestId()));
}

}  // namespace

std::optional<UserCheckFailure> ClassifyUserCheckFailure(const Error& e) {
  if (e.Is(ErrAuthNotConfigured)) return UserCheckFailure::NotConfigured;
  if (e.Is(ErrAuthRefusedKey)) return UserCheckFailure::AnonKeyRefused;
  if (e.Is(ErrAuthRefusedToken)) return UserCheckFailure::TokenRefused;
  if (e.Is(ErrAuthUnreadable)) return UserCheckFailure::UnreadableAnswer;
  if (e.Is(ErrAuthFailed)) return UserCheckFailure::AuthError;
  if (e.Is(net::ErrCanceled)) return std::nullopt;
  if (e.Is(net::ErrDeadlineExceeded)) return UserCheckFailure::AuthTimedOut;
  return UserCheckFailure::AuthUnreachable;
}

std::string_view UserCheckFailureName(UserCheckFailure f) {
  switch (f) {
    case UserCheckFailure::AuthUnreachable: return "auth_unreachable";
    case UserCheckFailure::AuthTimedOut: return "auth_timeout";
    case UserCheckFailure::AnonKeyRefused: return "anon_key_refused";
    case UserCheckFailure::TokenRefused: return "token_refused";
    case UserCheckFailure::UnreadableAnswer: return "unreadable_answer";
    case UserCheckFailure::AuthError: return "auth_error";
    case UserCheckFailure::NoUserId: return "no_user_id";
    case UserCheckFailure::NotConfigured: return "not_configured";
    case UserCheckFailure::Count_: break;
  }
  return "unknown";
}

std::string_view UserCheckCause(std::optional<UserCheckFailure> f) {
  if (!f) return "client went away";
  switch (*f) {
    case UserCheckFailure::AuthUnreachable: return "auth service unreachable";
    case UserCheckFailure::AuthTimedOut: return "auth service timed out";
    case UserCheckFailure::AnonKeyRefused: return "auth service refused the anonymous key";
    case UserCheckFailure::TokenRefused: return "auth service refused the token";
    // A user object without an id is as useless as one that does not parse.
    case UserCheckFailure::UnreadableAnswer:
    case UserCheckFailure::NoUserId: return "auth service answered something unreadable";
    case UserCheckFailure::AuthError: return "auth service answered an error status";
    case UserCheckFailure::NotConfigured: return "auth service not configured";
    case UserCheckFailure::Count_: break;
  }
  return "unknown";
}

std::uint64_t UserCheckFailures(UserCheckFailure f) { return gFailures[static_cast<std::size_t>(f)].Value(); }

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
  if (baseURL.empty() || anonKey.empty()) co_return Fail(ErrAuthNotConfigured);
  net::OutRequest req;
  req.method = "GET";
  req.url = std::string(baseURL) + "/auth/v1/user";
  req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  req.headers.push_back({"apikey", std::string(anonKey)});
  req.timeout = timeout;
  req.cancel = std::move(cancel);
  auto res = co_await client.Do(std::move(req));
  if (!res) co_return Fail(res.error().Wrap("supabase auth request failed"));
  if (res->status < 200 || res->status > 299)
    co_return Fail(Error(fmt::format("supabase auth returned {}", res->status))
                       .Mark(res->status < 400 || res->status > 499 ? ErrAuthFailed
                             : keyRefused(res->body)                ? ErrAuthRefusedKey
                                                                    : ErrAuthRefusedToken));
  Json body = Json::parse(res->body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    co_return Fail(Error(ErrAuthUnreadable, "decode supabase user: not a JSON object"));
  co_return body;
}

http::Handler RequireSupabaseUser(SupabaseUserVerifier v, std::shared_ptr<net::HttpClient> defaultClient) {
  std::string base(text::TrimAsciiSpace(v.BaseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string key(text::TrimAsciiSpace(v.AnonKey));
  auto client = v.Client ? v.Client : std::move(defaultClient);
  auto timeout = v.Timeout.count() > 0 ? v.Timeout : std::chrono::milliseconds(5000);
  return [base = std::move(base), key = std::move(key), client, timeout](http::Context& ctx) -> Task<void> {
    auto token = bearerToken(ctx.Header("Authorization"));
    if (!token) {
      logFailure(ctx, kNoBearerCause);
      ctx.StopChain();
      co_await ctx.SendError(401, "missing bearer token");
      co_return;
    }
    auto user = co_await fetchUser(*client, base, key, *token, timeout, ctx.CancelSignal());
    if (!user) {
      auto cause = ClassifyUserCheckFailure(user.error());
      countFailure(cause);
      logFailure(ctx, UserCheckCause(cause));
      ctx.StopChain();
      co_await ctx.SendError(401, "invalid bearer token");
      co_return;
    }
    auto verified = BuildVerifiedUser(*user);
    if (!verified) {
      countFailure(UserCheckFailure::NoUserId);
      logFailure(ctx, UserCheckCause(UserCheckFailure::NoUserId));
      ctx.StopChain();
      co_await ctx.SendError(401, verified.error().text());
      co_return;
    }
    ctx.facts.user.id = std::move(verified->id);
    ctx.facts.user.email = std::move(verified->email);
    ctx.facts.user.jwt = std::move(*token);
    ctx.facts.user.claims = std::move(verified->record);
    ctx.facts.user.set = true;
    co_await ctx.Next();
  };
}

}  // namespace tw
