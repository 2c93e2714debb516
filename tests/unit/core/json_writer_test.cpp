/*
 * Checks the JSON text produced for strings, numbers and whole documents. The first two tests
 * append single values to a string, and the last one serialises trees whose key order depends on
 * the JSON type used.
 */
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tw {
namespace {

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"back\\slash", R"("back\\slash")"},
      {"sep\u2028\u2029end", R"("sep\u2028\u2029end")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x97", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x97\""},
      {"bad\xff" "byte", R"("bad\ufffdbyte")"},
      {"trunc\xe2\x82", R"("trunc\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

// Plain decimals are used from 1e-6 up to below 1e21, and exponents outside that range have at
// least two digits, as in 1e-07.
TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},       {1.0, "1"},          {-2.5, "-2.5"},           {0.1, "0.1"},
      {1e-6, "0.000001"}, {1e-7, "1e-07"},   {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},        {1e21, "1e+21"},         {-1.5e-9, "-1.5e-09"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonNumber(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
  std::string nan;
  AppendJsonNumber(nan, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(nan, "null");
}

// OJson keeps insertion order, while Json sorts keys by byte, which puts "Alpha" before "alpha".
TEST(JsonWriter, RecordOrderAndMapOrder) {
  OJson rec;
  rec["zeta"] = 1;
  rec["alpha"] = nullptr;
  rec["mid"] = OJson::array({true, 2.5, "x"});
  EXPECT_EQ(WriteJson(rec), R"({"zeta":1,"alpha":null,"mid":[true,2.5,"x"]})");

  Json map;
  map["zeta"] = 1;
  map["Alpha"] = -3;
  // The largest 64-bit value must come out digit for digit; a detour through double would round
  // it.
  map["alpha"] = std::uint64_t{18446744073709551615ull};
  EXPECT_EQ(WriteJson(map), R"({"Alpha":-3,"alpha":18446744073709551615,"zeta":1})");
  EXPECT_EQ(WriteJson(Json::object()), "{}");
  EXPECT_EQ(WriteJson(Json::array()), "[]");
}

}  // namespace
}  // namespace tw
