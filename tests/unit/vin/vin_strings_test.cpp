#include "vin/vin_strings.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace tw::vin {
namespace {

TEST(VinStrings, WmiDescriptorAndKey) {
  EXPECT_EQ(getVinWMI("1G9AB12345C678901"), "1G9678");
  EXPECT_EQ(getVinWMI("JA3AB12C5XY123456"), "JA3");
  EXPECT_EQ(getVinWMI("ja3ab12c5xy123456"), "JA3");
  EXPECT_EQ(getVinWMI("1G9AB1234567"), "1G9");  // 12 characters: too short for the long form
  EXPECT_EQ(getVinWMI("1G"), "1G");

  EXPECT_EQ(getVinDescriptor("JA3AB12C5XY123456"), "JA3AB12C*XY");
  EXPECT_EQ(getVinDescriptor("1G9AB12345C678901"), "1G9AB123*5C678");
  EXPECT_EQ(getVinDescriptor("ABCDE"), "ABCDE******");
  EXPECT_EQ(getVinDescriptor("  ja3ab12c5xy123456 "), "JA3AB12C*XY");

  EXPECT_EQ(buildKeys("JA3AB12C5XY123456"), "AB12C|XY123456");
  EXPECT_EQ(buildKeys("ABCDEFGHJ"), "ABCDEFGHJ");
  EXPECT_EQ(buildKeys("abcdefghjk"), "DEFGH|K");
}

TEST(VinStrings, PatternLanguage) {
  struct Case {
    const char* pattern;
    const char* key;
    bool match;
  } cases[] = {
      {"[A-C]", "B", true},
      {"[AC]", "B", false},
      {"[AC]", "C", true},
      {"[A-C", "A", false},  // no closing bracket
      {"[]", "A", false},    // empty class
      {"A[-C]", "A-", true},  // a "-" with fewer than three characters left is a member
      {"[A-CX-Z]", "Y", true},
      {"*", "Q", true},
      {"#", "5", true},
      {"#", "A", false},
      {"AB*", "ABZZZZ", true},  // a pattern is a prefix
      {"ABCDEF", "ABC", false},  // longer than the key
      {"", "ABC", false},
      {"**C**|*G", "ABCDE|XG1", true},
      {"*****|*G", "ABCDE|XH1", false},
      {"ab", "AB", false},  // literal characters are compared as written
  };
  for (const auto& c : cases) EXPECT_EQ(patternMatches(c.pattern, c.key), c.match) << c.pattern << " on " << c.key;
}

TEST(VinStrings, ExtractValueFromKey) {
  EXPECT_EQ(extractValueFromKey("A##", "A45Z"), "45");
  EXPECT_EQ(extractValueFromKey("[AB]#*#", "A1X2"), "12");
  EXPECT_EQ(extractValueFromKey("****", "ABCD"), "");
  EXPECT_EQ(extractValueFromKey("####", "12"), "12");  // the key runs out
  EXPECT_EQ(extractValueFromKey("#[AB#", "12345"), "1");  // an unclosed class ends the walk
}

TEST(VinStrings, ModelYear) {
  constexpr int kThisYear = 2026;
  struct Case {
    char pos7, pos10;
    std::optional<int64_t> vt, tt;
    int year;
    bool definite;
  } cases[] = {
      {'5', 'A', 2, std::nullopt, 1980, true},   // car, digit in position 7
      {'K', 'A', 2, std::nullopt, 2010, true},   // car, letter in position 7
      {'5', 'M', 2, std::nullopt, 1991, true},
      {'K', 'M', 2, std::nullopt, 2021, true},
      {'5', 'M', 5, std::nullopt, -2021, false},  // a bus: ambiguous
      {'5', 'M', std::nullopt, std::nullopt, -2021, false},
      {'5', 'M', 3, 1, 1991, true},               // light truck
      {'5', 'M', 3, 2, -2021, false},             // other truck
      {'5', 'M', 7, std::nullopt, 1991, true},    // multipurpose vehicle
      {'-', 'M', 2, std::nullopt, -2021, false},  // neither digit nor letter in position 7
      {'5', 'Z', 2, std::nullopt, 0, false},
      {'5', 'U', 2, std::nullopt, 0, false},
      {'5', '0', 2, std::nullopt, 0, false},
      {'5', 'I', 5, std::nullopt, 0, false},
      {'K', 'X', 5, std::nullopt, 1999, true},    // 2029 is past this year + 2
      {'K', 'W', 5, std::nullopt, -2028, false},  // 2028 is not
            {'K', '9', 2, std::nullopt, 2009, true},    // 2039 moved back although the letter made it definite
      {'5', 'Y', 2, std::nullopt, 2000, true},
      {'K', 'P', 5, std::nullopt, -2023, false},
      {'K', 'T', 5, std::nullopt, -2026, false},
  };
  for (const auto& c : cases) {
    std::string vin = "1HGCMK" + std::string(1, c.pos7) + "6X" + std::string(1, c.pos10) + "A000000";
    auto y = decodeVinModelYear(vin, c.vt, c.tt, kThisYear);
    EXPECT_EQ(y.year, c.year) << vin;
    EXPECT_EQ(y.definite, c.definite) << vin;
  }
  EXPECT_EQ(decodeVinModelYear("1hgcmk56xm", 2, std::nullopt, kThisYear).year, 1991);  // lower case, 10 characters
  EXPECT_EQ(decodeVinModelYear("1HGCMK56X", 2, std::nullopt, kThisYear).year, 0);
}

TEST(VinStrings, LightVehicle) {
  EXPECT_TRUE(isLightVehicle(2, std::nullopt));
  EXPECT_TRUE(isLightVehicle(7, std::nullopt));
  EXPECT_TRUE(isLightVehicle(3, 1));
  EXPECT_FALSE(isLightVehicle(3, std::nullopt));
  EXPECT_FALSE(isLightVehicle(3, 2));
  EXPECT_FALSE(isLightVehicle(std::nullopt, 1));
  EXPECT_FALSE(isLightVehicle(1, std::nullopt));
}

TEST(VinStrings, Formulas) {
  struct Case {
    const char* formula;
    const char* value;
    const char* dataType;
    const char* want;
  } cases[] = {
      {"ROUND(#x# * 0.0610237, 0)", "1998", "decimal", "122"},
      {"ROUND(#x# * 0.0610237,0)", "1998", "decimal", "122"},
      {"#x# / 1000", "1998", "decimal", "2.00"},
      {"#x# / 1000.", "1998", "int", "2"},
      {"#x# / 16.387064 ", "1998", "decimal", "121.93"},
      {"#x# * 16.387064 ", "122", "decimal", "1999.22"},
      {"#x# * 2", "V6", "decimal", "V6"},              // not a number: unchanged
      {"#x# / 0", "1998", "decimal", "0.00"},          // division by zero
      {"#x# * 2 / 4", "10", "decimal", "0.00"},       // the factor is not a plain number
      {"#x# * 2 * 4", "10", "decimal", "0.00"},       // three parts
      {"#x# / 4 / 2", "10", "decimal", "0.00"},
      {"10 * 3", "5", "decimal", "15.00"},             // the left operand is always the value
      {"#x#", "2.5", "decimal", "2.50"},
      {"#x#", "2.5", "int", "3"},                      // halves away from zero
      {"#x#", "-2.5", "int", "-3"},
      {"#x# * 1", "1e2", "decimal", "100.00"},
      {"round(#x# * 2, 0)", "3", "decimal", "6"},     // rounding noticed in any case, removed only as written
  };
  for (const auto& c : cases)
    EXPECT_EQ(evaluateFormula(c.formula, c.value, c.dataType), c.want) << c.formula << " on " << c.value;
}

TEST(VinStrings, Dates) {
  using namespace std::chrono;
  Timestamp now = sys_days{year{2030} / 1 / 1};
  auto t = parseDate("2015-03-23 10:20:42.363", now);
  EXPECT_EQ(t, sys_days{year{2015} / 3 / 23} + hours{10} + minutes{20} + seconds{42} + milliseconds{363});
  EXPECT_EQ(parseDate("2015-03-23 10:20:42", now), sys_days{year{2015} / 3 / 23} + hours{10} + minutes{20} + seconds{42});
  for (const char* bad : {"", "2015-03-23", "2015-03-23T10:20:42", "2015-02-30 10:20:42", "2015-03-23 10:20:42.",
                          "2015-03-23 25:20:42", "2015-03-23 10:20:42Z", "15-03-23 10:20:42"})
    EXPECT_EQ(parseDate(bad, now), now) << bad;
}

TEST(VinStrings, TextHelpers) {
  EXPECT_EQ(text::TrimUnicodeSpaceLoose(" \t\n1HG\xC2\xA0"), "1HG");  // no-break space counts as white space
  EXPECT_EQ(text::TrimUnicodeSpaceLoose("\xE2\x80\x83x\xE3\x80\x80"), "x");
  EXPECT_EQ(text::TrimUnicodeSpaceLoose("\xFF"), "\xFF");
  EXPECT_TRUE(text::IsUnicodeBlankLoose(" \t "));
  EXPECT_FALSE(text::IsUnicodeBlankLoose(" XXX "));
  EXPECT_EQ(parseDecimalInt("+12"), 12);
  EXPECT_EQ(parseDecimalInt("-7"), -7);
  EXPECT_EQ(parseDecimalInt("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseDecimalInt("9223372036854775808"), std::nullopt);
  for (const char* bad : {"", "+", "1.0", " 1", "1 ", "abc", "0x10", "1e3"})
    EXPECT_EQ(parseDecimalInt(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tw::vin
