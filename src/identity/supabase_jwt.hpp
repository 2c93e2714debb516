// The local token guard of the LLM gateway: checks the caller's Supabase access
// token with the project's JWT secret, without asking the authentication service.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "http/context.hpp"

namespace tw {

// Seconds since the Unix epoch; tests replace it.
using UnixClock = std::function<std::int64_t()>;

// Sets userID (sub), userEmail (email when a string), userJWT (the token as
// received) and userClaims (the claim set unchanged), or stops with 401 and
// {"error": "missing bearer token" | the verifier's message | "wrong audience" |
// "missing sub"}. An empty secret refuses every token (signature invalid).
http::Handler RequireSupabaseJWT(std::string secret, UnixClock now = {});

}  // namespace tw
