/*
 * Holds the text rules of decoding, with no database access. A VIN is cut into a manufacturer
 * code, a descriptor and a key; patterns are matched against that key, and extractValueFromKey
 * reads digits out of it by the same position rules. The number parsers report bad input as
 * nullopt, which evaluateFormula turns into a fallback value. Everything works on bytes and keeps
 * no state between calls.
 */
#include "vin/vin_strings.hpp"
#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace tw::vin {


std::optional<int64_t> parseDecimalInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Leaves room for one more digit, so v * 10 + 9 can't wrap around.
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  constexpr uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (v > maxPos + 1) return std::nullopt;
    // The magnitude of the minimum, 2^63, has no positive int64_t, so it can't be reached by
    // negating and is returned directly.
    return v == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  }
  if (v > maxPos) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<double> parseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    // from_chars accepts a minus but no plus, so the sign is taken off by hand; without this test
    // "+-5" would then read as -5.
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be used up: "12abc" fails, and so does an out-of-range "1e999".
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

bool isVinChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'A' && c <= 'Z') return c != 'I' && c != 'O' && c != 'Q';
  return false;
}

int currentYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

// An unknown vehicle type is not light, and type 3 counts only with truck type 1.
bool isLightVehicle(std::optional<int64_t> vehicleTypeId, std::optional<int64_t> truckTypeId) {
  if (!vehicleTypeId) return false;
  if (*vehicleTypeId == 2 || *vehicleTypeId == 7) return true;
  return *vehicleTypeId == 3 && truckTypeId && *truckTypeId == 1;
}

std::string getVinWMI(std::string_view vin) {
  std::string v = text::ToUpperAscii(vin);
  if (v.size() < 3) return v;
  // A 9 in third place extends the code with characters 12 to 14, so "1A9" followed there by "123"
  // gives "1A9123". The length test makes sure all three exist.
  if (v.size() > 13 && v[2] == '9') return v.substr(0, 3) + v.substr(11, 3);
  return v.substr(0, 3);
}

std::string getVinDescriptor(std::string_view vin) {
  std::string v = text::ToUpperAscii(text::TrimUnicodeSpaceLoose(vin));
  // Padding to 17 makes the fixed positions below exist for a VIN of any length, even an empty
  // one.
  v.append(17, '*');
  v.resize(17);
  v[8] = '*';
  // Keeps 11 characters, or 14 when the third is 9: "1ABCD23E4FG123456" becomes "1ABCD23E*FG",
  // with the ninth masked.
  v.resize(v[2] == '9' ? 14 : 11);
  return v;
}

// Joins characters 4 to 8 and those from the tenth on, leaving out the ninth: "1ABCD23E4FG123456"
// gives "CD23E|FG123456". A text of nine characters or fewer comes back whole, without a bar.
std::string buildKeys(std::string_view vin) {
  std::string v = text::ToUpperAscii(vin);
  if (v.size() <= 9) return v;
  std::string key;
  key.reserve(v.size() - 3);
  key.append(v, 3, 5).push_back('|');
  key.append(v, 9, std::string::npos);
  return key;
}

namespace {

bool classMatches(std::string_view cls, char c) {
  for (size_t k = 0; k < cls.size();) {
    // A dash makes a range only with a character on both sides: "A-CX" means A to C or X, while in
    // "A-" the dash stands for itself.
    if (k + 2 < cls.size() && cls[k + 1] == '-') {
      if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(cls[k]) &&
          static_cast<unsigned char>(c) <= static_cast<unsigned char>(cls[k + 2]))
        return true;
      k += 3;
    } else {
      if (cls[k] == c) return true;
      ++k;
    }
  }
  return false;
}

}  // namespace

// Matches from the start of the key, and a pattern may end early: "CD*[1-3]E" matches
// "CD23E|FG123456". Each element, a whole bracket class included, uses up exactly one key
// character, so '*' is one character and not a run. A key that ends before the pattern fails.
bool patternMatches(std::string_view pattern, std::string_view vinKey) {
  if (pattern.empty()) return false;
  size_t k = 0;
  for (size_t i = 0; i < pattern.size();) {
    if (k >= vinKey.size()) return false;
    char p = pattern[i];
    char c = vinKey[k];
    if (p == '*') {
      ++i;
    } else if (p == '#') {
      if (c < '0' || c > '9') return false;
      ++i;
    } else if (p == '[') {
      size_t close = pattern.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      std::string_view cls = pattern.substr(i + 1, close - i - 1);
      if (cls.empty() || !classMatches(cls, c)) return false;
      i = close + 1;
    } else {
      if (p != c) return false;
      ++i;
    }
    ++k;
  }
  return true;
}

// Collects the key characters under each '#': "CD##E" on "CD23E|FG123456" gives "23". It doesn't
// check the other positions, so a match has to be established beforehand.
std::string extractValueFromKey(std::string_view pattern, std::string_view vinKey) {
  std::string out;
  size_t k = 0;
  for (size_t i = 0; i < pattern.size() && k < vinKey.size(); ++k) {
    char p = pattern[i];
    if (p == '[') {
      size_t close = pattern.find(']', i + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
      // Continuing still advances k, so a class takes one key character as it does in
      // patternMatches.
      continue;
    }
    if (p == '#') out.push_back(vinKey[k]);
    ++i;
  }
  return out;
}

ModelYear decodeVinModelYear(std::string_view vin, std::optional<int64_t> vehicleTypeId,
                             std::optional<int64_t> truckTypeId, int thisYear) {
  std::string v = text::ToUpperAscii(vin);
  if (v.size() < 10) return {};
  char c = v[9];
  int year = 0;
  // Assumes the later 30-year cycle first: A is 2010, Y is 2030, 9 is 2039. Letters skipped in the
  // ranges, and 0, give no year.
  if (c >= 'A' && c <= 'H') year = 2010 + (c - 'A');
  else if (c >= 'J' && c <= 'N') year = 2018 + (c - 'J');
  else if (c == 'P') year = 2023;
  else if (c >= 'R' && c <= 'T') year = 2024 + (c - 'R');
  else if (c >= 'V' && c <= 'Y') year = 2027 + (c - 'V');
  else if (c >= '1' && c <= '9') year = 2031 + (c - '1');
  else return {};

  bool definite = false;
  if (isLightVehicle(vehicleTypeId, truckTypeId)) {
    // For light vehicles the seventh character picks the cycle: with F in tenth place, a digit
    // here means 1985 and a letter 2015.
    char p7 = v[6];
    if (p7 >= '0' && p7 <= '9') {
      year -= 30;
      definite = true;
    } else if (p7 >= 'A' && p7 <= 'Z') {
      definite = true;
    }
  }
  // A year more than two ahead can only belong to the earlier cycle: in 2025 a '3' gives 2033,
  // hence 2003, with no ambiguity left.
  if (year > thisYear + 2) return {year - 30, true};
  if (!definite) return {-year, false};
  return {year, true};
}

namespace {

// Steps past the inserted text, so a replacement containing the search text isn't replaced again.
// An empty search text would loop forever.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string formatFixed2(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.2f}", v);
}

std::string formatRounded(double v) {
  double r = std::round(v);
  // Out-of-range values convert to the minimum 64-bit integer, as on x86-64.
  if (!std::isfinite(r) || r >= 9223372036854775808.0 || r < -9223372036854775808.0)
    return std::to_string(std::numeric_limits<int64_t>::min());
  return std::to_string(static_cast<int64_t>(r));
}

}  // namespace

// Evaluates a value with at most one multiplication or division: "ROUND(#x# * 2.54, 0)" with "10"
// is stripped to "10 * 2.54", gives 25.4 and returns "25". A value that isn't a number is returned
// unchanged.
std::string evaluateFormula(std::string_view formula, std::string_view value, std::string_view dataType) {
  std::string f(formula);
  replaceAll(f, "#x#", value);
  auto num = parseFloat(value);
  if (!num) return std::string(value);
  double x = *num;

  bool round = text::ToUpperAscii(f).find("ROUND") != std::string::npos;
  if (round) {
    replaceAll(f, "ROUND(", "");
    replaceAll(f, ", 0)", "");
    replaceAll(f, ",0)", "");
    if (!f.empty() && f.back() == ')') f.pop_back();
  }

  // Reads only the right-hand operand, taking the value itself as the left. A repeated operator,
  // an unreadable operand or a zero divisor gives 0.
  auto applyOp = [&](char op) {
    size_t first = f.find(op);
    if (f.find(op, first + 1) != std::string::npos) return 0.0;  // more than two parts
    auto operand = parseFloat(text::TrimUnicodeSpaceLoose(std::string_view(f).substr(first + 1)));
    if (!operand) return 0.0;
    if (op == '*') return x * *operand;
    if (*operand == 0) return 0.0;
    return x / *operand;
  };
  if (f.find('*') != std::string::npos) x = applyOp('*');
  else if (f.find('/') != std::string::npos) x = applyOp('/');

  if (round || dataType == "int") return formatRounded(x);
  return formatFixed2(x);
}

namespace {

bool readDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Timestamp> parseDateText(std::string_view t) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // Must come first, as the separator checks index up to position 16 directly.
  if (t.size() < 19) return std::nullopt;
  if (!readDigits(t, 0, 4, y) || t[4] != '-' || !readDigits(t, 5, 2, mo) || t[7] != '-' ||
      !readDigits(t, 8, 2, d) || t[10] != ' ' || !readDigits(t, 11, 2, h) || t[13] != ':' ||
      !readDigits(t, 14, 2, mi) || t[16] != ':' || !readDigits(t, 17, 2, sec))
    return std::nullopt;
  int64_t nanos = 0;
  if (t.size() > 19) {
    if (t[19] != '.' || t.size() == 20) return std::nullopt;
    int64_t scale = 100000000;
    for (size_t i = 20; i < t.size(); ++i) {
      char c = t[i];
      if (c < '0' || c > '9') return std::nullopt;
      // The first fraction digit is worth 100,000,000 ns, so ".25" adds 250,000,000. After nine
      // digits the scale is 0, so further digits are checked but add nothing.
      nanos += (c - '0') * scale;
      scale /= 10;
    }
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() also rejects days the month doesn't have, such as 30 February.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
  return time_point_cast<system_clock::duration>(tp) + duration_cast<system_clock::duration>(nanoseconds{nanos});
}

}  // namespace tw::vin
