/*
 * Cuts an Authorization value at its first space and returns a trimmed copy of the rest, so the
 * token does not depend on the header's storage.
 */
#include "identity/bearer.hpp"
#include "core/text.hpp"

namespace tw {

std::optional<std::string> bearerToken(std::string_view header) {
  if (header.empty()) return std::nullopt;
  size_t sp = header.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  if (!text::EqualFoldAscii(header.substr(0, sp), "Bearer")) return std::nullopt;
  std::string_view token = header.substr(sp + 1);
  while (!token.empty() && text::IsAsciiSpace(token.front())) token.remove_prefix(1);
  while (!token.empty() && text::IsAsciiSpace(token.back())) token.remove_suffix(1);
  // A value such as "Bearer   " trims to nothing.
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace tw
