/*
 * Table tests for the URL helpers that escape text, build query strings and shorten a URL for a
 * log line. The query and path escapers run over the same inputs, so each row shows where they
 * differ. The query builders are then checked on joining and escaping, and the log form on what it
 * leaves out.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace tw::net {
namespace {

// The NUL case passes its length, 4, because a plain literal would end at the NUL byte.
TEST(Url, Escapes) {
  struct Case {
    std::string in, query, path;
  } cases[] = {
      {"plain-_.~AZaz09", "plain-_.~AZaz09", "plain-_.~AZaz09"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"k=v&x+y", "k%3Dv%26x%2By", "k=v&x+y"},
      {"a:b@c$;,", "a%3Ab%40c%24%3B%2C", "a:b@c$%3B%2C"},
      {"100%", "100%25", "100%25"},
      {"caf\xc3\xa9", "caf%C3%A9", "caf%C3%A9"},
      {std::string("nul\0", 4), "nul%00", "nul%00"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
  }
}

TEST(Url, BuildsQueries) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://h/p", "http://h/p?q=a+b%26c"},
      {"http://h/p?", "http://h/p?q=a+b%26c"},
      {"http://h/p?x=1", "http://h/p?x=1&q=a+b%26c"},
      {"http://h/p?x=1&", "http://h/p?x=1&q=a+b%26c"},
  };
  // Each case is copied because AppendQuery changes its first argument in place.
  for (auto c : cases) {
    AppendQuery(c.url, "q", "a b&c");
    EXPECT_EQ(c.url, c.want);
  }
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"a", "x y"}, {"e@", ""}}), "b=2&a=x+y&e%40=");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(Url, ForLogDropsSecrets) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://h.example/v1/models?key=SECRET#frag", "https://h.example/v1/models"},
      {"https://user:pw@h.example:8443/p?q", "https://h.example:8443/p"},
      {"http://h.example", "http://h.example"},
      {"http://a@b@h.example/x@y", "http://h.example/x@y"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlForLog(c.in), c.want);
}

}  // namespace
}  // namespace tw::net
