/*
 * Table tests for ParseRedisURL, covering the parts it extracts and the addresses it refuses, plus
 * a check of the digest a RedisScript computes from its source.
 */
#include <gtest/gtest.h>

#include "net/redis_client.hpp"

namespace tw::net {
namespace {

TEST(RedisURL, Accepted) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* user;
    const char* password;
    int db;
  };
  // A missing port gives 6379 and a missing database gives 0. User info without a colon is the
  // password, not the user. The last "@" ends it, so ":a@b@h" means password "a@b" on host "h".
  // Percent escapes are decoded, and an IPv6 host loses its brackets.
  const Case cases[] = {
      {"redis://127.0.0.1", "127.0.0.1", 6379, "", "", 0},
      {"redis://cache.internal:6380/2", "cache.internal", 6380, "", "", 2},
      {"redis://:s3cret@127.0.0.1:7000/0", "127.0.0.1", 7000, "", "s3cret", 0},
      {"redis://app:p%40ss%3Aword@h:1/15", "h", 1, "app", "p@ss:word", 15},
      {"redis://lonepass@h", "h", 6379, "", "lonepass", 0},
      {"redis://[::1]:6390/3", "::1", 6390, "", "", 3},
      {"redis://:a@b@h/1", "h", 6379, "", "a@b", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = ParseRedisURL(c.url);
    ASSERT_TRUE(ep.has_value()) << ep.error().text();
    EXPECT_EQ(ep->Host, c.host);
    EXPECT_EQ(ep->Port, c.port);
    EXPECT_EQ(ep->User, c.user);
    EXPECT_EQ(ep->Password, c.password);
    EXPECT_EQ(ep->Database, c.db);
  }
}

TEST(RedisURL, RefusedWithoutRepeatingThePassword) {
  const char* cases[] = {
      "http://h:6379",   "rediss://:topsecret@h:6380", "redis://:topsecret@",    "redis://:topsecret@h:0",
      "redis://h:99999", "redis://:topsecret@h/x",     "redis://h:6379/0?ssl=1", "redis://:top%zzsecret@h",
      "redis://[::1",    "redis://h:",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    auto ep = ParseRedisURL(url);
    ASSERT_FALSE(ep.has_value());
    // Error texts may reach logs. Searching for "secret" rather than "topsecret" also catches the
    // tail of "top%zzsecret", whose escape is invalid.
    EXPECT_EQ(ep.error().text().find("secret"), std::string::npos);
  }
  // The refusal of the rediss scheme has to mention TLS, so the reader learns why.
  EXPECT_NE(ParseRedisURL("rediss://h").error().text().find("TLS"), std::string::npos);
}

TEST(RedisScript, NamedByItsSHA1) {
  // Known SHA-1 of "return 1".
  EXPECT_EQ(RedisScript("return 1").SHA1, "e0e1f9fabfc9d4800c877a703b823ac0578ff8db");
}

}  // namespace
}  // namespace tw::net
