// libFuzzer target for the VIN text rules: VIN normalisation and cutting, the
// pattern language, allowed characters, check digits, formulas and dates.
// Needs only src/vin/vin_strings.cpp and src/vin/vin_check.cpp (and fmt).
//
// The first byte picks the pattern/key split point; the rest is used both as a
// VIN-like text and, split in two, as a pattern key and a VIN key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "vin/vin_check.hpp"
#include "vin/vin_strings.hpp"

using namespace tw::vin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % size;
  std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view pattern = all.substr(0, std::min(split, all.size()));
  std::string_view rest = all.substr(pattern.size());

  // Normalisation and cutting.
  std::string vin = tw::text::ToUpperAscii(tw::text::TrimUnicodeSpaceLoose(all));
  std::string wmi = getVinWMI(vin);
  check(wmi.size() == std::min<size_t>(vin.size(), 3) || wmi.size() == 6);
  std::string desc = getVinDescriptor(all);
  check(desc.size() == 11 || desc.size() == 14);
  std::string key = buildKeys(vin);
  if (vin.size() > 9) check(key.size() == vin.size() - 3 && key[5] == '|');

  // The pattern language: a pattern that matches a key also matches any longer key.
  bool m = patternMatches(pattern, rest);
  if (m) check(patternMatches(pattern, std::string(rest) + "Z"));
  std::string digits = extractValueFromKey(pattern, rest);
  for (char c : digits) (void)c;
  ValidCharMap valid = extractValidCharsFromKey(pattern);
  for (const auto& [pos, chars] : valid) check(pos >= 4 && !chars.empty());
  dedupValidChars(valid);

  // Year letter, check digit and corrections.
  auto y = decodeVinModelYear(vin, 2, std::nullopt, 2026);
  check(y.year == 0 || (y.year >= 1980 && y.year <= 2039) || (y.year <= -1980 && y.year >= -2039));
  char cd = calculateCheckDigit(vin, true);
  check(cd == '?' || cd == 'X' || (cd >= '0' && cd <= '9'));
  auto cc = checkValidChars(vin, valid, data[0] & 1);
  check(cc.correctedVin.empty() || cc.correctedVin.size() == vin.size());

  // Formulas and dates on arbitrary text.
  (void)evaluateFormula(pattern, rest, (data[0] & 2) ? "int" : "decimal");
  (void)parseDateText(all);
  (void)parseDecimalInt(all);
  (void)parseFloat(all);
  return 0;
}
