/*
 * Trims, decodes, changes case in and percent-encodes byte strings without using the locale.
 * Trimming works on bytes for ASCII sets and on decoded code points for Unicode space, where a
 * strict and a loose decoder share one trimming routine and differ only in which byte sequences
 * they accept. Escaping likewise shares one loop, with a predicate naming the extra characters to
 * keep. Trim results are views into the argument, so they are valid only while its storage lives.
 */
#include "core/text.hpp"

namespace tw::text {
namespace {

template <class Pred>
std::string_view trimBytes(std::string_view s, Pred p) {
  while (!s.empty() && p(s.front())) s.remove_prefix(1);
  while (!s.empty() && p(s.back())) s.remove_suffix(1);
  return s;
}

// Loose reading: the lead byte fixes the length, continuation bytes must follow,
// the value is not checked. U+FFFD with length 1 for a bad byte.
std::pair<char32_t, std::size_t> decodeLoose(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // 80 to BF are continuation bytes and cannot lead, hence 0.
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  // Keeps the lead byte's payload bits: for n = 2, 0xFF >> 3 is 0x1F, so C0 A0 decodes to 0x20, an
  // overlong space that the strict decoder rejects.
  char32_t cp = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n};
}

// Trims code points for which decode(s, i) yields a space; decode returns
// length 0 (or a non-space) to stop.
template <class Decode>
std::string_view trimRunes(std::string_view s, Decode decode) {
  std::size_t b = 0;
  while (b < s.size()) {
    auto [cp, n] = decode(s, b);
    // A length of 0 must stop the loop, since b would never advance.
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last sequence (at most 4 bytes back).
    std::size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    auto [cp, n] = decode(s, st);
    // The sequence must end exactly at e: in "a" followed by a stray 80, the step back lands on
    // "a", whose length of 1 falls short of e, so trimming stops.
    if (n == 0 || st + n != e || !IsUnicodeSpace(cp)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

template <class Keep>
std::string escape(std::string_view s, bool spaceAsPlus, Keep keep) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    // Bytes of a multi-byte character are not unreserved and are escaped one by one: C3 A9 becomes
    // %C3%A9.
    if (unreserved(c) || keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

bool IsOWS(char c) { return c == ' ' || c == '\t'; }
std::string_view TrimOWS(std::string_view s) { return trimBytes(s, IsOWS); }

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
std::string_view TrimAsciiSpace(std::string_view s) { return trimBytes(s, IsAsciiSpace); }
bool IsAsciiBlank(std::string_view s) { return TrimAsciiSpace(s).empty(); }

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops at U+200A, so the zero width space U+200B is not counted as space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Reads s[i] unchecked, so i must be below s.size().
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {char32_t(c & 0x1F) << 6 | (b(1) & 0x3F), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // Rejects overlong forms and surrogates: E0 80 80 gives 0, ED A0 80 gives 0xD800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
    return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    // F4 90 80 80 gives 0x110000, one past the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return {0, 0};
    return {r, 4};
  }
  return {0, 0};
}

void AppendUtf8(std::string& out, char32_t r) {
  // Each multi-byte branch puts the top bits in the lead byte and six in each byte after it:
  // U+20AC becomes E2 82 AC. The caller must pass a valid code point, as r is not checked.
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) { return trimRunes(s, DecodeUtf8); }
bool IsUnicodeBlank(std::string_view s) { return TrimUnicodeSpace(s).empty(); }
std::string_view TrimUnicodeSpaceLoose(std::string_view s) { return trimRunes(s, decodeLoose); }
bool IsUnicodeBlankLoose(std::string_view s) { return TrimUnicodeSpaceLoose(s).empty(); }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string EscapeUnreserved(std::string_view s) {
  return escape(s, false, [](unsigned char) { return false; });
}

std::string EscapePathSegment(std::string_view s) {
  return escape(s, false, [](unsigned char c) {
    // '/' is not in the list, so it becomes %2F and cannot split the segment.
    return c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$';
  });
}

std::string EscapeQueryValue(std::string_view s) {
  // A literal plus becomes %2B, which keeps it apart from the + written for a space.
  return escape(s, true, [](unsigned char) { return false; });
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  if (s.find_first_of(plusIsSpace ? std::string_view("%+") : std::string_view("%")) == std::string_view::npos)
    return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two more characters must follow: "%4" fails because 0 + 2 >= 2, while "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // %41 gives 4 * 16 + 1 = 65, 'A'. The result is not scanned again, so %2B stays a plus even
      // when plusIsSpace is set.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tw::text
