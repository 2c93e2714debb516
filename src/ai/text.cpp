/*
 * Lower-cases UTF-8 text one code point at a time: ASCII bytes are changed in place of decoding,
 * others are decoded, mapped by fixed ranges and encoded again.
 */
#include "ai/text.hpp"

#include <cstdint>

#include "core/text.hpp"

namespace tw::ai {
namespace {

char32_t lower(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0xC0) return r;
  if (r <= 0xDE) return r == 0xD7 ? r : r + 32;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130) return 'i';
    if (r == 0x178) return 0xFF;
    // Upper and lower case alternate here, but the parity of the capitals depends on the range:
    // 0x100 maps to 0x101, 0x139 to 0x13A.
    bool evenUpper = (r <= 0x12F) || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177);
    bool oddUpper = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if (evenUpper && r % 2 == 0) return r + 1;
    if (oddUpper && r % 2 == 1) return r + 1;
    return r;
  }
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if ((r >= 0x391 && r <= 0x3A1) || (r >= 0x3A3 && r <= 0x3AB)) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  return r;
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    auto [r, w] = text::DecodeUtf8(s, i);
    // Width 0 means the byte did not decode. Moving on by one byte keeps the loop from standing
    // still.
    if (w == 0) {
      text::AppendUtf8(out, 0xFFFD);
      ++i;
      continue;
    }
    text::AppendUtf8(out, lower(r));
    i += w;
  }
  return out;
}

}  // namespace tw::ai
