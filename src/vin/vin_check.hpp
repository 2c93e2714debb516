// The check digit of position 9 and the characters a pattern key allows per
// VIN position, used by error detection.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tw::vin {

inline constexpr std::string_view kValidVinChars = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789";

// Transliterated value of a VIN character, or -1 when it has none.
int transliterate(char c);

// A digit, "X", or "?" when the VIN breaks a rule that makes the digit meaningless.
char calculateCheckDigit(std::string_view vin, bool lightVehicle);

// VIN position (1-17) -> characters allowed there, in order.
using ValidCharMap = std::map<int, std::string>;

// The characters one pattern key allows per VIN position.
ValidCharMap extractValidCharsFromKey(std::string_view key);

// Removes repeated characters from every list, keeping the first occurrence.
void dedupValidChars(ValidCharMap& m);

struct CharCheck {
  std::vector<int> codes;    // 2, 3, 4 or 5; empty when nothing is wrong
  std::string correctedVin;  // empty when none
};
// Compares positions 4-8 and 11-14 with the allowed characters and proposes a
// single-position correction when it is unambiguous.
CharCheck checkValidChars(std::string_view vin, const ValidCharMap& valid, bool lightVehicle);

}  // namespace tw::vin
