/*
 * Table test of bearerToken: the scheme matches in any letter case, a space must follow it
 * directly, blanks around the token are trimmed, and a header with no token left gives nullopt.
 */
#include "identity/bearer.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(BearerToken, Header) {
  struct Case {
    std::string header;
    std::optional<std::string> want;
  } cases[] = {
      {"Bearer abc.def.ghi", "abc.def.ghi"},
      {"bearer tok", "tok"},
      {"BEARER tok", "tok"},
      {"Bearer    tok  ", "tok"},
      {"Bearer \t tok\r\n", "tok"},
      {"Bearer tok with spaces", "tok with spaces"},
      {"", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearer    ", std::nullopt},
      {"Bearer\ttok", std::nullopt},
      {" Bearer tok", std::nullopt},
      {"Basic dXNlcjpwYXNz", std::nullopt},
      {"Bearerx tok", std::nullopt},
      {"tok", std::nullopt},
  };
  // The brackets make blanks at either end of the header visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(bearerToken(c.header), c.want) << "[" << c.header << "]";
}

}  // namespace
}  // namespace tw
