#include "vin/vin_check.hpp"

#include <gtest/gtest.h>

namespace tw::vin {
namespace {

TEST(VinCheckDigit, Rules) {
  struct Case {
    const char* vin;
    bool light;
    char want;
  } cases[] = {
      {"11111111111111111", true, '1'},  // sum 89
      {"1M8GDM9AXKP042788", false, 'X'},  // remainder 10
      {"1M8GDM9A_KP042788", false, '?'},  // not a VIN character
      {"1M8GDM9AXKP04278", false, '?'},   // 16 characters
      {"1M8GDM9AXIP042788", false, '?'},  // I has no value
      {"1HGCM8263UA004352", true, '?'},   // U in position 10
      {"1HGCM8263ZA004352", true, '?'},
      {"1HGCM82630A004352", true, '?'},
      {"1HGCM82633A00A352", true, '?'},   // a letter in position 13 of a light vehicle
      {"1HGCM82633A0A4352", false, '9'},  // ... allowed for others
      {"1H9CM82633A00A352", true, '0'},   // ... and when the third character is 9
      {"1HGCM82633A004A52", false, '?'},  // positions 15-17 are digits for everyone
      {"1hgcm82633a004352", true, '3'},
  };
  for (const auto& c : cases) EXPECT_EQ(calculateCheckDigit(c.vin, c.light), c.want) << c.vin;
}

TEST(VinValidChars, FromKey) {
  auto m = extractValidCharsFromKey("ABCDE|*#");
  EXPECT_EQ(m[4], "A");
  EXPECT_EQ(m[8], "E");
  EXPECT_EQ(m.count(9), 0u);
  EXPECT_EQ(m[10], kValidVinChars);
  EXPECT_EQ(m[11], "0123456789");

  auto cls = extractValidCharsFromKey("[A-C]*");
  EXPECT_EQ(cls[4], "AC");  // no ranges here: "-" is ignored
  EXPECT_EQ(extractValidCharsFromKey("[AIQ1]")[4], "A1");  // only VIN characters
  auto open = extractValidCharsFromKey("[AB");
  EXPECT_EQ(open[4], "[");
  EXPECT_EQ(open[5], "A");
  EXPECT_EQ(open[6], "B");
  EXPECT_EQ(extractValidCharsFromKey("ab")[5], "B");  // upper-cased
}

// Allowed characters of positions 4, 5 and 6; the VIN's check digit is right
// for "ABC" there.
class CharCheckTest : public ::testing::Test {
 protected:
  ValidCharMap valid{{4, "A"}, {5, "BX"}, {6, "CL"}, {7, ""}};
  std::string base = fixed("TSTABCDE0G1998456");

  static std::string fixed(std::string vin) {
    vin[8] = calculateCheckDigit(vin, true);
    return vin;
  }
  static std::string with(std::string vin, int pos, char c) {
    vin[static_cast<size_t>(pos - 1)] = c;
    return vin;
  }
};

TEST_F(CharCheckTest, Outcomes) {
  EXPECT_TRUE(checkValidChars(base, valid, true).codes.empty());
  EXPECT_TRUE(checkValidChars(with(base, 4, 'Z'), {}, true).codes.empty());  // no map: no check

  // One wrong position with a single allowed character: code 2 and its correction.
  std::string wrong4 = fixed(with(base, 4, 'B'));
  auto c2 = checkValidChars(wrong4, valid, true);
  EXPECT_EQ(c2.codes, std::vector<int>{2});
  EXPECT_EQ(c2.correctedVin, with(wrong4, 4, 'A'));

  // Several allowed, exactly one fits the check digit: code 3.
  auto c3 = checkValidChars(with(base, 5, 'Y'), valid, true);
  EXPECT_EQ(c3.codes, std::vector<int>{3});
  EXPECT_EQ(c3.correctedVin, base);

  // C and L have the same value, so both fit: code 4 and no correction.
  auto c4 = checkValidChars(with(base, 6, 'Z'), valid, true);
  EXPECT_EQ(c4.codes, std::vector<int>{4});
  EXPECT_EQ(c4.correctedVin, "");

  // Two wrong positions: code 5.
  auto c5 = checkValidChars(with(with(base, 4, 'B'), 6, 'Z'), valid, true);
  EXPECT_EQ(c5.codes, std::vector<int>{5});
  EXPECT_EQ(c5.correctedVin, "");

  // Positions 9 and 10 are never examined, nor those past 14.
  ValidCharMap strict{{9, "A"}, {10, "A"}, {15, "A"}};
  EXPECT_TRUE(checkValidChars(base, strict, true).codes.empty());
}

}  // namespace
}  // namespace tw::vin
