// The user guard: asks the Supabase authentication service who the bearer token
// belongs to, and gives the caller's identity or a 401 refusal.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "http/context.hpp"
#include "http/guard.hpp"
#include "net/http_client.hpp"

namespace tw {

struct SupabaseUserVerifier {
  std::string BaseURL;
  std::string AnonKey;
  // Absent: the process-wide default client.
  std::shared_ptr<net::HttpClient> Client;
  // Zero or negative: 5 seconds.
  std::chrono::milliseconds Timeout{0};
  // Checks of one token that arrive while a call for it is in flight wait for that
  // call's answer instead of making their own. Nothing is kept after the call ends.
  bool Share = false;
};

// The stored user record built from the service's answer: every member kept, then
// sub and email set, and empty app_metadata/user_metadata added when missing.
struct VerifiedUser {
  std::string id;
  std::string email;
  Json record;
};

// Steps 3 to 5 of verification on a decoded user object; "missing user id" when
// neither id nor sub is a non-empty string.
Result<VerifiedUser> BuildVerifiedUser(const Json& user);

// The remote call: GET <base>/auth/v1/user with the token and the key.
Task<Result<Json>> fetchUser(net::HttpClient& client, std::string_view baseURL, std::string_view anonKey,
                             std::string_view token, std::chrono::milliseconds timeout,
                             std::shared_ptr<net::CancelSignal> cancel);

// Why a user check failed, counted for the admin metrics; the answer never depends on it.
enum class UserCheckFailure {
  AuthUnreachable,
  AuthTimedOut,
  AnonKeyRefused,
  TokenRefused,
  UnreadableAnswer,
  AuthError,
  NoUserId,
  NotConfigured,
  Count_
};
inline constexpr ErrorIdentity ErrAuthNotConfigured{"supabase auth verifier is not configured"};
inline constexpr ErrorIdentity ErrAuthRefusedKey{"supabase auth refused the anonymous key"};
inline constexpr ErrorIdentity ErrAuthRefusedToken{"supabase auth refused the token"};
inline constexpr ErrorIdentity ErrAuthFailed{"supabase auth failed"};
inline constexpr ErrorIdentity ErrAuthUnreadable{"supabase auth answer unreadable"};
// The cause of a fetchUser failure; nullopt when the caller went away.
std::optional<UserCheckFailure> ClassifyUserCheckFailure(const Error& e);
std::string_view UserCheckFailureName(UserCheckFailure f);
// The cause class of a failed user check as the failure log names it ("auth
// service unreachable", ...); nullopt (the caller went away) has its own.
std::string_view UserCheckCause(std::optional<UserCheckFailure> f);
// The class logged when the request has no usable bearer token.
inline constexpr std::string_view kNoBearerCause = "no bearer token";
// Failures since the process started, by cause.
std::uint64_t UserCheckFailures(UserCheckFailure f);

// The user guard: the caller (facts.user) or a 401 refusal ("missing bearer token",
// "invalid bearer token", "missing user id"). defaultClient: used when v names none.
http::Guard<http::UserFact> SupabaseUserCheck(SupabaseUserVerifier v, std::shared_ptr<net::HttpClient> defaultClient);
// Its chain stage.
http::Handler RequireSupabaseUser(SupabaseUserVerifier v, std::shared_ptr<net::HttpClient> defaultClient);

}  // namespace tw
