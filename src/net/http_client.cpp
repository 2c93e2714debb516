/*
 * Linear header lookup in which the first duplicate wins.
 */
#include "net/http_client.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace tw::net {

// The result points into h.
const std::string* FindHeader(const std::vector<Header>& h, std::string_view name) {
  for (const auto& x : h)
    if (text::EqualFoldAscii(x.name, name)) return &x.value;
  return nullptr;
}

}  // namespace tw::net
