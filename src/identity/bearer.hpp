#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// The token of an "Authorization: Bearer <token>" header value: the scheme word in
// any letter case, one space, then the token with surrounding white space removed.
// nullopt for an empty header, another scheme, or an empty token.
std::optional<std::string> bearerToken(std::string_view authorizationHeader);

}  // namespace tw
