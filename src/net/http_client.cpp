#include "net/http_client.hpp"

#include <algorithm>

namespace tw::net {

const std::string* FindHeader(const std::vector<Header>& h, std::string_view name) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (const auto& x : h) {
    if (std::ranges::equal(x.name, name, [&](char a, char b) { return lower(a) == lower(b); }))
      return &x.value;
  }
  return nullptr;
}

}  // namespace tw::net
