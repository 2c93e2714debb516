/*
 * Verifies a bearer token by asking the authentication service for its user, then turns the answer
 * into a user fact. SupabaseUserCheck prepares the settings once and returns the guard, which
 * calls fetchUser directly or through sharedFetch. With sharing on, concurrent requests with the
 * same token wait for one call, coordinated by a mutex and a map of running calls. Failures are
 * classified, counted in process-wide counters and logged, while the client gets a plain refusal.
 * BuildVerifiedUser brings a good answer into the shape of a claim set.
 */
#include "identity/supabase_user.hpp"

#include <array>
#include <mutex>
#include <unordered_map>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "http/middleware.hpp"
#include "identity/bearer.hpp"
#include "core/text.hpp"
#include "net/event.hpp"

namespace tw {
namespace {

bool nonEmptyString(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Indexed by the enum value. Count_ only gives the size and is not a valid index.
std::array<metrics::Counter, static_cast<std::size_t>(UserCheckFailure::Count_)> gFailures;

// A null class means that the client went away, which is not counted as a failed check.
void countFailure(std::optional<UserCheckFailure> f) {
  if (f) gFailures[static_cast<std::size_t>(*f)].Inc();
}

// The hosted API gateway refuses a wrong or missing project key with these
// messages before the token is looked at.
bool keyRefused(std::string_view body) {
  // A body that is not JSON parses to a discarded value, which is not an object and so gives
  // false. The messages must match exactly; any other text leaves the blame on the token.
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

// The calls in flight of one guard, by token (the guard's key is fixed).
struct SharedCall {
  // All three fields are guarded by SharedCalls::mu, and result means nothing until done is true.
  bool done = false;
  Result<Json> result = Fail("");
  std::vector<std::shared_ptr<net::Event>> waiters;
};
// The map holds running calls only. A finished call is removed, so the next request with that
// token asks the service again; this is not a cache.
struct SharedCalls {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<SharedCall>> inFlight;
};

// Owned copies, because the detached call may outlive the request that started it.
struct CheckTarget {
  std::shared_ptr<net::HttpClient> client;
  std::string base, key;
  std::chrono::milliseconds timeout;
};

// Runs on its own signal, so a caller going away does not cancel it for the others;
// it ends within the call's timeout.
Task<void> runSharedCall(std::shared_ptr<SharedCalls> calls, std::shared_ptr<SharedCall> call, CheckTarget target,
                         std::string token, std::string requestId) {
  auto signal = std::make_shared<net::CancelSignal>();
  // The shared call carries the request id of the request that started it; those that join later
  // do not appear in it.
  signal->SetRequestId(std::move(requestId));
  // fetchUser takes views and a client reference; they point into this coroutine's own parameters,
  // which live until it ends.
  auto res = co_await fetchUser(*target.client, target.base, target.key, token, target.timeout, signal);
  std::vector<std::shared_ptr<net::Event>> wake;
  {
    std::lock_guard lk(calls->mu);
    // Result, done flag and removal change under one lock, so a new request either joins before
    // the result is set or finds no entry and starts its own call.
    call->result = std::move(res);
    call->done = true;
    wake.swap(call->waiters);
    // Compares the call itself, so that only its own entry is removed and never another call under
    // the same token.
    if (auto it = calls->inFlight.find(token); it != calls->inFlight.end() && it->second == call)
      calls->inFlight.erase(it);
  }
  // Events are set after the lock is released, since each woken waiter takes the same mutex next.
  for (auto& w : wake) w->Set();
}

// Joins the call in flight for the token or starts one; leaves early (canceled)
// when this request's client goes away.
Task<Result<Json>> sharedFetch(std::shared_ptr<SharedCalls> calls, CheckTarget target, std::string token,
                               std::shared_ptr<net::CancelSignal> cancel) {
  // One event per request serves both the end of the call and this client's cancellation.
  auto wake = std::make_shared<net::Event>();
  std::shared_ptr<SharedCall> call;
  bool start = false;
  {
    std::lock_guard lk(calls->mu);
    // operator[] inserts a null pointer for an unknown token, which marks this request as the
    // starter. The reference is used only under the lock; call keeps its own share.
    auto& slot = calls->inFlight[token];
    if (!slot) {
      slot = std::make_shared<SharedCall>();
      start = true;
    }
    call = slot;
    // Registered under the same lock as the lookup, so the call cannot finish unnoticed in
    // between.
    call->waiters.push_back(wake);
  }
  if (start) {
    auto ex = co_await asio::this_coro::executor;
    std::string requestId = cancel ? cancel->RequestId() : std::string();
    auto task = runSharedCall(calls, call, std::move(target), token, std::move(requestId));
    // Detached, so the call does not depend on this coroutine; its outcome arrives through call
    // and the waiters.
    asio::co_spawn(ex, std::move(task), asio::detached);
  }
  // The callback holds its own share of the event. The id 0 is a filler, as nothing is
  // disconnected without a signal.
  std::size_t slotId = cancel ? cancel->Connect([wake] { wake->Set(); }) : 0;
  Result<Json> out = Fail("");
  for (;;) {
    co_await wake->Wait();
    // Taken after the wait and released at the end of each pass, so the mutex is never held while
    // the coroutine is suspended.
    std::lock_guard lk(calls->mu);
    // A wake does not say its cause. The result is tested first, so a finished call wins over a
    // cancellation that arrives at the same time; if neither holds, the loop waits again.
    if (call->done) {
      // Copied, not moved, because other waiters read the same result.
      out = call->result;
      break;
    }
    if (cancel && cancel->Emitted()) {
      // Only this request leaves; the call goes on for the others.
      std::erase(call->waiters, wake);
      out = Fail(net::ErrCanceled);
      break;
    }
  }
  if (cancel) cancel->Disconnect(slotId);
  co_return out;
}

}  // namespace

// The first match wins, and whatever matches nothing counts as unreachable. NoUserId does not come
// from here: the guard reports it when the answer arrived but held no id.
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

// There is no default label, so a compiler can warn when a new enumerator lacks a name.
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

// Wording for the log. Two classes share one text here, but their counters stay apart.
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

// An empty id falls through to sub: {"id":"","sub":"u1"} gives u1. With neither, the user is
// refused.
Result<VerifiedUser> BuildVerifiedUser(const Json& user) {
  VerifiedUser out;
  if (nonEmptyString(user, "id")) out.id = user["id"].get<std::string>();
  else if (nonEmptyString(user, "sub")) out.id = user["sub"].get<std::string>();
  else return Fail("missing user id");
  if (auto it = user.find("email"); it != user.end() && it->is_string()) out.email = it->get<std::string>();
  out.record = user;
  // The record is made to agree with the chosen values: {"id":"a","sub":"b"} ends with sub "a",
  // and an email that is not a string becomes empty.
  out.record["sub"] = out.id;
  out.record["email"] = out.email;
  // Only an absent key gets an empty object; a present value is kept, even null.
  if (!out.record.contains("app_metadata")) out.record["app_metadata"] = Json::object();
  if (!out.record.contains("user_metadata")) out.record["user_metadata"] = Json::object();
  return out;
}

// The client and the views are borrowed across the suspension, so the caller must keep them alive
// until the task completes.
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
  // Statuses outside 400 to 499 mean that the service failed; within that range the body tells a
  // refused key from a refused token. So 503 is ErrAuthFailed, and 401 with "Invalid API key" is
  // ErrAuthRefusedKey.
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

// Settings are cleaned once, not per request: trailing slashes go because fetchUser appends a path
// that starts with one, and a zero or negative timeout becomes 5000 ms.
http::Guard<http::UserFact> SupabaseUserCheck(SupabaseUserVerifier v, std::shared_ptr<net::HttpClient> defaultClient) {
  std::string base(text::TrimAsciiSpace(v.BaseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string key(text::TrimAsciiSpace(v.AnonKey));
  auto client = v.Client ? v.Client : std::move(defaultClient);
  auto timeout = v.Timeout.count() > 0 ? v.Timeout : std::chrono::milliseconds(5000);
  // Each guard has its own map, so a token is never joined to a call made with another guard's
  // key. Copies of the guard share it through the pointer.
  auto shared = v.Share ? std::make_shared<SharedCalls>() : nullptr;
  return [base = std::move(base), key = std::move(key), client, timeout,
          shared](http::Context& ctx) -> Task<Result<http::UserFact>> {
    auto token = bearerToken(ctx.Header("Authorization"));
    if (!token) {
      // A missing token is logged but not counted, as the service was never asked.
      logFailure(ctx, kNoBearerCause);
      co_return Fail(ErrNoBearerToken);
    }
    Result<Json> user = Fail("");
    if (shared) {
      CheckTarget target{client, base, key, timeout};
      user = co_await sharedFetch(shared, std::move(target), *token, ctx.CancelSignal());
    } else {
      user = co_await fetchUser(*client, base, key, *token, timeout, ctx.CancelSignal());
    }
    if (!user) {
      // The cause goes to the counter and the log only; the client sees the bare refusal.
      auto cause = ClassifyUserCheckFailure(user.error());
      countFailure(cause);
      logFailure(ctx, UserCheckCause(cause));
      co_return Fail(ErrBearerRefused);
    }
    auto verified = BuildVerifiedUser(*user);
    if (!verified) {
      countFailure(UserCheckFailure::NoUserId);
      logFailure(ctx, UserCheckCause(UserCheckFailure::NoUserId));
      // Here the message "missing user id" does travel with the refusal.
      co_return Fail(Error(ErrBearerRefused, verified.error().text()));
    }
    co_return http::UserFact{std::move(verified->id), std::move(verified->email), std::move(*token),
                             std::move(verified->record), true};
  };
}

http::Handler RequireSupabaseUser(SupabaseUserVerifier v, std::shared_ptr<net::HttpClient> defaultClient) {
  return http::GuardStage(SupabaseUserCheck(std::move(v), std::move(defaultClient)));
}

}  // namespace tw
