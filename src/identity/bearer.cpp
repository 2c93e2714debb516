#include "identity/bearer.hpp"

namespace tw {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> bearerToken(std::string_view header) {
  if (header.empty()) return std::nullopt;
  size_t sp = header.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  if (!equalsIgnoreCase(header.substr(0, sp), "Bearer")) return std::nullopt;
  std::string_view token = header.substr(sp + 1);
  while (!token.empty() && isSpace(token.front())) token.remove_prefix(1);
  while (!token.empty() && isSpace(token.back())) token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace tw
