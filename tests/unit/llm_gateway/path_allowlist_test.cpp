/*
 * Runs a table of raw paths through SanitizeProxyPath and checks either the cleaned path or the
 * error. Slashes at both ends are dropped, but an empty, "." or ".." segment inside the path is
 * reported as traversal rather than as an unlisted path. What remains must match a listed path
 * exactly, so a prefix, other case or a blank gets it refused.
 */
#include "llm_gateway/path_allowlist.hpp"

#include <gtest/gtest.h>

namespace tw::llm_gateway {
namespace {

TEST(SanitizeProxyPath, AllowsOnlyTheListedPaths) {
  struct Case {
    std::string_view raw;
    std::string_view want;           // when allowed
    const ErrorIdentity* err;        // when refused
  } cases[] = {
      {"/chat/completions", "chat/completions", nullptr},
      {"/chat/completions/", "chat/completions", nullptr},
      {"///models//", "models", nullptr},
      {"completions", "completions", nullptr},
      {"v1/chat/completions", "", &ErrPathNotAllowed},
      {"Chat/Completions", "", &ErrPathNotAllowed},
      {"/embeddings", "", &ErrPathNotAllowed},
      {"/chat", "", &ErrPathNotAllowed},
      {" models", "", &ErrPathNotAllowed},  // white space is not trimmed
      {"models ", "", &ErrPathNotAllowed},
      {"chat//completions", "", &ErrPathTraversal},
      {"./models", "", &ErrPathTraversal},
      {"../models", "", &ErrPathTraversal},
      {"/chat/../models", "", &ErrPathTraversal},
      {"chat/./completions", "", &ErrPathTraversal},
      {"", "", &ErrPathEmpty},
      {"/", "", &ErrPathEmpty},
      {"////", "", &ErrPathEmpty},
  };
  for (const auto& c : cases) {
    auto got = SanitizeProxyPath(c.raw);
    if (!c.err) {
      // Stops the test here, since reading *got below is undefined when it holds an error.
      ASSERT_TRUE(got) << c.raw << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.raw;
    } else {
      ASSERT_FALSE(got) << c.raw;
      EXPECT_TRUE(is(got.error(), *c.err)) << c.raw << ": " << got.error().text();
      // The text must equal the identity's own, with no detail added.
      EXPECT_EQ(got.error().text(), c.err->text) << c.raw;
    }
  }
}

}  // namespace
}  // namespace tw::llm_gateway
