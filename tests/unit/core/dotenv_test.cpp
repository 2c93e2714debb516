/*
 * Checks how .env text is parsed into entries and how a .env file is loaded into the process
 * environment. Two tables feed strings to ParseDotEnv, one comparing the entries it returns, the
 * other the exact error text with its line number. The LoadDotEnvTest fixture writes real files to
 * a temporary directory, calls LoadDotEnv and reads the outcome back through getenv. Those tests
 * share the process environment, so the fixture unsets its variables before and after each one.
 */
#include "core/dotenv.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tw {
namespace {

// Entries keep the order of the text and repeats are not merged: "A=1\nA=2" gives two pairs for A.
// A "#" starts a comment only after white space, so "A=value#not-comment" keeps it all while "A= #
// only comment" is empty.
TEST(ParseDotEnv, Values) {
  struct Case {
    std::string in;
    DotEnvEntries want;
  } cases[] = {
      {"", {}},
      {"\n\n  \n# only a comment\n   # indented comment\n", {}},
      {"A=1\nB=two", {{"A", "1"}, {"B", "two"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=", {{"A", ""}}},
      {"  A  =  spaced value  \t", {{"A", "spaced value"}}},
      {"export A=1\nexport\tB=2", {{"A", "1"}, {"B", "2"}}},
      {"export=1", {{"export", "1"}}},
      {"exported=1", {{"exported", "1"}}},
      {"A=value # comment", {{"A", "value"}}},
      {"A=value#not-comment", {{"A", "value#not-comment"}}},
      {"A=#hash", {{"A", "#hash"}}},
      {"A= # only comment", {{"A", ""}}},
      {"A=a=b=c", {{"A", "a=b=c"}}},
      {"A=$HOME/${X}", {{"A", "$HOME/${X}"}}},
      {"A='single # kept \\n $X'", {{"A", "single # kept \\n $X"}}},
      {"A=\"d \\\"q\\\" \\\\ \\n\\t\\$ \\q\"", {{"A", "d \"q\" \\ \n\t$ \\q"}}},
      {"A=\"line1\nline2\"\nB=3", {{"A", "line1\nline2"}, {"B", "3"}}},
      {"A='multi\nline'", {{"A", "multi\nline"}}},
      {"A=\"x\" # trailing comment", {{"A", "x"}}},
      {"A=\" padded \"", {{"A", " padded "}}},
      {"A=\"\"", {{"A", ""}}},
      {"A=un\"quoted'", {{"A", "un\"quoted'"}}},
      {"A.b-c_D9=1", {{"A.b-c_D9", "1"}}},
      {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
      {"\xEF\xBB\xBF" "A=1", {{"A", "1"}}},
      {"A=1\r", {{"A", "1"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseDotEnv(c.in);
    // The assertion leaves the test on failure, so *got below is reached only when there is a
    // value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseDotEnv, MalformedLinesNameTheirLine) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"A=1\nNOEQUALS\n", "line 2: expected \"=\" after the variable name"},
      {"A=1\n\n=value", "line 3: expected a variable name"},
      {"9A=1", "line 1: expected a variable name"},
      {"A B=1", "line 1: expected \"=\" after the variable name"},
      {"A=1\nB=\"open\nstill open", "line 2: unterminated quoted value"},
      {"B='open", "line 1: unterminated quoted value"},
      {"A=\"x\nx\" tail", "line 2: unexpected text after the closing quote"},
      {"A='it''s'", "line 1: unexpected text after the closing quote"},
      {"export\n", "line 1: expected \"=\" after the variable name"},
      {"export \n", "line 1: expected a variable name"},
      {std::string("A=\"nul\0\"", 8), "line 1: NUL byte in value"},
      {"A-\xff=1", "line 1: expected \"=\" after the variable name"},
  };
  for (const auto& c : cases) {
    auto got = ParseDotEnv(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().text(), c.want) << c.in;
  }
}

// Works in a fresh directory and clears the variables it touches.
class LoadDotEnvTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tw-dotenv-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A value inherited from the shell would win over the file and change the results.
    for (auto n : kNames) ::unsetenv(n);
  }
  void TearDown() override {
    for (auto n : kNames) ::unsetenv(n);
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& text) {
    auto path = (dir_ / ".env").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller loads it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Keeps unset (nullopt) apart from set but empty (""), a difference the tests below depend on.
  static std::optional<std::string> env(const char* name) {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  // A variable that a new test loads must be added here, or it leaks into later tests of the same
  // process.
  static constexpr const char* kNames[] = {"TW_DOTENV_NEW", "TW_DOTENV_SET", "TW_DOTENV_EMPTY", "TW_DOTENV_TWICE"};
  std::filesystem::path dir_;
};

TEST_F(LoadDotEnvTest, EnvironmentWinsEvenWhenEmpty) {
  ::setenv("TW_DOTENV_SET", "from-env", 1);
  ::setenv("TW_DOTENV_EMPTY", "", 1);
  // TW_DOTENV_TWICE must end as "last", so a value set earlier by the same load does not block a
  // later line; only one present before the load does.
  auto path = write(
      "TW_DOTENV_NEW=from-file\nTW_DOTENV_SET=from-file\nTW_DOTENV_EMPTY=from-file\n"
      "TW_DOTENV_TWICE=first\nTW_DOTENV_TWICE=last\n");
  ASSERT_TRUE(LoadDotEnv(path).has_value());
  EXPECT_EQ(env("TW_DOTENV_NEW"), "from-file");
  EXPECT_EQ(env("TW_DOTENV_SET"), "from-env");
  EXPECT_EQ(env("TW_DOTENV_EMPTY"), "");
  EXPECT_EQ(env("TW_DOTENV_TWICE"), "last");
}

TEST_F(LoadDotEnvTest, FailuresSetNothing) {
  EXPECT_FALSE(LoadDotEnv((dir_ / "missing.env").string()).has_value());
  EXPECT_FALSE(LoadDotEnv(dir_.string()).has_value());  // a directory cannot be read

  // The first line is valid on its own, so finding TW_DOTENV_NEW unset afterwards shows that a bad
  // later line stops the whole file from being applied.
  auto path = write("TW_DOTENV_NEW=1\nnot a line\n");
  auto st = LoadDotEnv(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), path + ": line 2: expected \"=\" after the variable name");
  EXPECT_EQ(env("TW_DOTENV_NEW"), std::nullopt);
}

}  // namespace
}  // namespace tw
