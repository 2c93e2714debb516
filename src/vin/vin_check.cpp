/*
 * Computes a VIN's check digit and tests its characters against those a pattern key allows.
 * extractValidCharsFromKey turns a key into lists per position, dedupValidChars cleans them, and
 * checkValidChars compares a VIN with them, calling calculateCheckDigit to choose between possible
 * repairs. Run the dedup step before the check, because the check treats the length of a list as
 * its number of choices.
 */
#include "vin/vin_check.hpp"

#include <array>

#include "vin/vin_strings.hpp"
#include "core/text.hpp"

namespace tw::vin {

namespace {

// Indexed by position minus 1. Position 9 holds the check digit itself, so its weight is 0.
constexpr std::array<int, 17> kPositionWeights = {8, 7, 6, 5, 4, 3, 2, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2};

}  // namespace

int transliterate(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  switch (c) {
    case 'A': case 'J': return 1;
    case 'B': case 'K': case 'S': return 2;
    case 'C': case 'L': case 'T': return 3;
    case 'D': case 'M': case 'U': return 4;
    case 'E': case 'N': case 'V': return 5;
    case 'F': case 'W': return 6;
    case 'G': case 'P': case 'X': return 7;
    case 'H': case 'Y': return 8;
    case 'R': case 'Z': return 9;
    default: return -1;
  }
}

// Adds value times weight over all positions and takes the remainder by 11, with 10 written as X.
// Seventeen ones add up to 89, and 89 % 11 is 1, so the result is '1'. Position 9 adds nothing but
// must still hold a character with a value, or the result is '?'.
char calculateCheckDigit(std::string_view vinIn, bool lightVehicle) {
  std::string vin = text::ToUpperAscii(vinIn);
  if (vin.size() != 17) return '?';
  int sum = 0;
  for (int p = 1; p <= 17; ++p) {
    char c = vin[static_cast<size_t>(p - 1)];
    int v = transliterate(c);
    if (v < 0) return '?';
    bool digit = c >= '0' && c <= '9';
    if (p == 10 && (c == '0' || c == 'U' || c == 'Z')) return '?';
    if ((p == 13 || p == 14) && vin[2] != '9' && lightVehicle && !digit) return '?';
    if (p >= 15 && !digit) return '?';
    sum += v * kPositionWeights[static_cast<size_t>(p - 1)];
  }
  int r = sum % 11;
  return r == 10 ? 'X' : static_cast<char>('0' + r);
}

ValidCharMap extractValidCharsFromKey(std::string_view keyIn) {
  std::string key = text::ToUpperAscii(keyIn);
  ValidCharMap out;
  int pos = 4;
  // Each token takes one position, starting at 4: "AB[CD]*#" allows A at 4, B at 5, C or D at 6,
  // any VIN character at 7 and a digit at 8.
  for (size_t i = 0; i < key.size(); ++pos) {
    char c = key[i];
    std::string allowed;
    if (c == '*') {
      allowed = kValidVinChars;
      ++i;
    } else if (c == '#') {
      allowed = "0123456789";
      ++i;
    } else if (c == '[') {
      size_t close = key.find(']', i + 1);
      if (close == std::string::npos) {
        // A bracket that is never closed stands for itself, and the scan goes on with the next
        // character.
        allowed = "[";
        ++i;
      } else {
        for (size_t k = i + 1; k < close; ++k)
          if (isVinChar(key[k])) allowed.push_back(key[k]);
        i = close + 1;
      }
    } else {
      // "|" stands for position 9 and allows nothing.
      if (c != '|') allowed.push_back(c);
      ++i;
    }
    // A position that allows nothing gets no entry, which the check reads as no restriction.
    if (!allowed.empty()) out[pos] += allowed;
  }
  return out;
}

void dedupValidChars(ValidCharMap& m) {
  for (auto& [pos, chars] : m) {
    std::string out;
    for (char c : chars)
      if (out.find(c) == std::string::npos) out.push_back(c);
    chars = std::move(out);
  }
}

CharCheck checkValidChars(std::string_view vin, const ValidCharMap& valid, bool lightVehicle) {
  CharCheck out;
  if (valid.empty()) return out;
  int wrong = 0;
  int wrongPos = 0;
  // Points into valid, so the map must stay unchanged while it is in use.
  const std::string* wrongList = nullptr;
  for (int p = 4; p <= 14 && static_cast<size_t>(p) <= vin.size(); ++p) {
    if (p == 9 || p == 10) continue;
    auto it = valid.find(p);
    if (it == valid.end() || it->second.empty()) continue;
    if (it->second.find(vin[static_cast<size_t>(p - 1)]) == std::string::npos) {
      ++wrong;
      wrongPos = p;
      wrongList = &it->second;
    }
  }
  if (wrong == 1) {
    std::string fixed(vin);
    auto idx = static_cast<size_t>(wrongPos - 1);
    if (wrongList->size() == 1) {
      fixed[idx] = (*wrongList)[0];
      out.correctedVin = std::move(fixed);
      out.codes.push_back(2);
    } else {
      // Tries each allowed character and keeps it if the check digit then agrees. Take seventeen
      // ones with a wrong character at position 4, weight 5: for the list "12", 1 gives 89 and
      // digit 1, while 2 gives 94 and digit 6, so only 1 fits and the code is 3. For "1A" both
      // have the value 1, so both fit and the code is 4.
      char check = vin.size() >= 9 ? vin[8] : '\0';
      int qualifying = 0;
      char chosen = 0;
      for (char c : *wrongList) {
        fixed[idx] = c;
        char d = calculateCheckDigit(fixed, lightVehicle);
        // The first test keeps a VIN with '?' at position 9 from matching a failed calculation.
        if (d != '?' && d == check) {
          ++qualifying;
          chosen = c;
        }
      }
      if (qualifying == 1) {
        fixed[idx] = chosen;
        out.correctedVin = std::move(fixed);
        out.codes.push_back(3);
      } else {
        out.codes.push_back(4);
      }
    }
  } else if (wrong >= 2) {
    out.codes.push_back(5);
  }
  return out;
}

}  // namespace tw::vin
