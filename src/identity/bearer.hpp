#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tw {

// The identity guards' refusals, all answered 401: no bearer token, and a token
// the check refused (its text the reason: the verifier's message, "missing sub",
// "invalid bearer token", ...).
inline constexpr ErrorIdentity ErrNoBearerToken{"missing bearer token", 401};
inline constexpr ErrorIdentity ErrBearerRefused{"invalid bearer token", 401};

// The token of an "Authorization: Bearer <token>" header value: the scheme word in
// any letter case, one space, then the token with surrounding white space removed.
// nullopt for an empty header, another scheme, or an empty token.
std::optional<std::string> bearerToken(std::string_view authorizationHeader);

}  // namespace tw
