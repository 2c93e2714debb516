// The local token guard of the LLM gateway: checks the caller's Supabase access
// token with the project's JWT secret (HS256) or, for ES256/RS256 tokens that name
// a kid, with the project's public keys, without asking the authentication service.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/context.hpp"
#include "http/guard.hpp"

namespace tw {

class JwkSource;
class VerifiedTokens;

// Seconds since the Unix epoch; tests replace it.
using UnixClock = std::function<std::int64_t()>;

// The guard gives the caller: id (sub), email (when a string), the token as
// received and the claim set unchanged; or refuses with 401 and {"error":
// "missing bearer token" | the verifier's message | "wrong audience" | "missing
// sub"}. An empty secret refuses every HS256 token (signature invalid). Without a
// key source (null) every token takes the HS256 path. RequireSupabaseJWT is its
// chain stage.
http::Handler RequireSupabaseJWT(std::string secret, UnixClock now = {});
http::Handler RequireSupabaseJWT(std::string secret, std::shared_ptr<JwkSource> keys, UnixClock now = {});
// The same, remembering verified tokens in `verified` (null: none): a token seen
// before is not verified again until its exp, unless the key that verified it is no
// longer the one the key set holds for its kid. The answers are the same either way.
http::Handler RequireSupabaseJWT(std::string secret, std::shared_ptr<JwkSource> keys,
                                 std::shared_ptr<VerifiedTokens> verified, UnixClock now = {});
http::Guard<http::UserFact> SupabaseJWTCheck(std::string secret, std::shared_ptr<JwkSource> keys,
                                             std::shared_ptr<VerifiedTokens> verified, UnixClock now = {});

}  // namespace tw
