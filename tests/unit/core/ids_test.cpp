/*
 * Checks the id helpers: name-based UUIDs against fixed values, random version 4 UUIDs, single and
 * batched, against a pattern, and random characters against their alphabet. Sets collect the
 * random results, so a repeated id shows up as a size that is too small.
 */
#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace tw::ids {
namespace {

const std::regex kV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Version and variant bits overwrite digest bits. For the empty name the digest groups 4b0d and
// 3255 become 5b0d and b255, and the digest's last four bytes are dropped.
TEST(Ids, UUIDFromNameIsSha1WithVersion5Bits) {
  EXPECT_EQ(UUIDFromName("abc"), "a9993e36-4706-516a-ba3e-25717850c26c");
  // SHA-1 of the empty text is da39a3ee5e6b4b0d3255bfef95601890afd80709.
  EXPECT_EQ(UUIDFromName(""), "da39a3ee-5e6b-5b0d-b255-bfef95601890");
}

TEST(Ids, RandomUUIDv4IsWellFormedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = RandomUUIDv4();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, kV4)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// 600 ids cross two refills of the buffer (256 ids each).
TEST(Ids, BatchStaysWellFormedAcrossRefills) {
  UUIDv4Batch batch;
  std::set<std::string> seen;
  for (int i = 0; i < 600; ++i) {
    auto id = batch.Next();
    ASSERT_TRUE(std::regex_match(id, kV4)) << i << " " << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 600u);
}

TEST(Ids, RandomCharDrawsOnlyFromTheAlphabetAndReachesAll) {
  // The second alphabet has 32 characters, so 2000 draws make missing one of them vanishingly
  // unlikely.
  for (std::string_view alphabet : {std::string_view("x"), std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ23456789")}) {
    std::set<char> seen;
    for (int i = 0; i < 2000; ++i) {
      auto c = RandomChar(alphabet);
      ASSERT_TRUE(c);
      ASSERT_NE(alphabet.find(*c), std::string_view::npos) << *c;
      seen.insert(*c);
    }
    EXPECT_EQ(seen.size(), alphabet.size());
  }
}

}  // namespace
}  // namespace tw::ids
