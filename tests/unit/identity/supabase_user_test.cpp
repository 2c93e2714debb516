#include "identity/supabase_user.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(SupabaseUser, BuildsStoredRecord) {
  struct Case {
    const char* user;
    const char* id;     // "" = refused
    const char* email;
    const char* record;  // expected stored record
  } cases[] = {
      {R"({"id":"u1","email":"a@b.c","role":"authenticated"})", "u1", "a@b.c",
       R"({"app_metadata":{},"email":"a@b.c","id":"u1","role":"authenticated","sub":"u1","user_metadata":{}})"},
      // an empty id falls back to sub
      {R"({"id":"","sub":"s1"})", "s1", "",
       R"({"app_metadata":{},"email":"","id":"","sub":"s1","user_metadata":{}})"},
      // a non-string email counts as none; existing metadata, even null, stays
      {R"({"id":"u2","email":7,"app_metadata":null,"user_metadata":{"x":1}})", "u2", "",
       R"({"app_metadata":null,"email":"","id":"u2","sub":"u2","user_metadata":{"x":1}})"},
      // sub is overwritten with the id
      {R"({"id":"u3","sub":"other"})", "u3", "",
       R"({"app_metadata":{},"email":"","id":"u3","sub":"u3","user_metadata":{}})"},
      {R"({"id":5,"sub":""})", "", "", ""},
      {R"({})", "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = BuildVerifiedUser(Json::parse(c.user));
    if (std::string(c.id).empty()) {
      ASSERT_FALSE(got) << c.user;
      EXPECT_EQ(got.error().text(), "missing user id");
      continue;
    }
    ASSERT_TRUE(got) << c.user;
    EXPECT_EQ(got->id, c.id);
    EXPECT_EQ(got->email, c.email);
    EXPECT_EQ(WriteJson(got->record), c.record);
  }
}

}  // namespace
}  // namespace tw
