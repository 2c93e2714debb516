/*
 * Trims the outer slashes of a requested path, checks it piece by piece, then admits it on an
 * exact match with the allowlist.
 */
#include "llm_gateway/path_allowlist.hpp"

#include <algorithm>

namespace tw::llm_gateway {

Result<std::string> SanitizeProxyPath(std::string_view raw) {
  // Slashes only; white space is part of the path and makes it unknown.
  while (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  if (raw.empty()) return Fail(ErrPathEmpty);
  std::string_view rest = raw;
  for (;;) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    // "/models/" passes as "models", but "chat//completions" has an empty piece and fails here, as
    // "models/.." does, before the list is consulted.
    if (piece.empty() || piece == "." || piece == "..") return Fail(ErrPathTraversal);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (std::ranges::find(AllowedProxyPaths, raw) == AllowedProxyPaths.end()) return Fail(ErrPathNotAllowed);
  return std::string(raw);
}

}  // namespace tw::llm_gateway
