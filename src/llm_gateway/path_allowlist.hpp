// Which OpenRouter API paths the gateway lets a client reach at all.
#pragma once
#include <array>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tw::llm_gateway {

// Exact, case-sensitive, without leading or trailing "/".
inline constexpr std::array<std::string_view, 3> AllowedProxyPaths = {"chat/completions", "completions", "models"};

inline constexpr ErrorIdentity ErrPathEmpty{"path empty"};
inline constexpr ErrorIdentity ErrPathTraversal{"path traversal"};
inline constexpr ErrorIdentity ErrPathNotAllowed{"path not allowed"};

// The route's rest-of-path value without its outer slashes, when it names an
// allowed path; otherwise one of the three path errors.
Result<std::string> SanitizeProxyPath(std::string_view raw);

}  // namespace tw::llm_gateway
