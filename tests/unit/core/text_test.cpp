/*
 * Checks the text helpers: trimming, UTF-8 decoding, ASCII case folding and percent-encoding. Most
 * tests run one table through several related functions, so a row shows where the variants agree
 * and where they differ. Encoders and decoders are also run back to back, which must return the
 * original bytes. Inputs are written as byte escapes because many of them are deliberately not
 * valid UTF-8.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw::text {
namespace {

// One input with the result expected from each trim function, from the narrowest white-space set
// to the widest.
struct TrimCase {
  std::string in, ows, ascii, unicode, loose;
};

// Each row shows where the white-space sets part ways.
TEST(Trim, EachVariantTrimsItsOwnSet) {
  // Vertical tab, form feed and line breaks separate the first two columns: TrimOWS removes only
  // spaces and tabs. Multi-byte spaces go only in the last two columns.
  const TrimCase cases[] = {
      {"", "", "", "", ""},
      {" \tx\t ", "x", "x", "x", "x"},
      {"\r\nx\v\f", "\r\nx\v\f", "x", "x", "x"},
      {" \xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "x", "x"},           // U+00A0
      {"\xE2\x80\x83x\xE3\x80\x80", "\xE2\x80\x83x\xE3\x80\x80", "\xE2\x80\x83x\xE3\x80\x80", "x", "x"},
      {"\xC2\x85x\xE2\x80\xA8", "\xC2\x85x\xE2\x80\xA8", "\xC2\x85x\xE2\x80\xA8", "x", "x"},  // U+0085, U+2028
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not space
      {"\xFF x \xFF", "\xFF x \xFF", "\xFF x \xFF", "\xFF x \xFF", "\xFF x \xFF"},
      // An over-long space: only the loose reading takes it as white space.
      {"\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0", "x"},
      // A truncated sequence at the end stops every trim.
      {" x \xE3\x80", "x \xE3\x80", "x \xE3\x80", "x \xE3\x80", "x \xE3\x80"},
      {" \t ", "", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimOWS(c.in), c.ows) << c.in;
    EXPECT_EQ(TrimAsciiSpace(c.in), c.ascii) << c.in;
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode) << c.in;
    EXPECT_EQ(TrimUnicodeSpaceLoose(c.in), c.loose) << c.in;
    // Each blank test must agree with its trim function: a text is blank exactly when trimming
    // leaves nothing, the empty text included.
    EXPECT_EQ(IsAsciiBlank(c.in), c.ascii.empty()) << c.in;
    EXPECT_EQ(IsUnicodeBlank(c.in), c.unicode.empty()) << c.in;
    EXPECT_EQ(IsUnicodeBlankLoose(c.in), c.loose.empty()) << c.in;
  }
}

TEST(Utf8, DecodeRefusesMalformedSequences) {
  struct Case {
    std::string in;
    char32_t cp;
    std::size_t len;
  } cases[] = {
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\xA0", 0, 0},          // over-long
      {"\xE0\x80\xA0", 0, 0},      // over-long
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\x80", 0, 0},
      {"\xE2\x82", 0, 0},  // truncated
  };
  for (const auto& c : cases) {
    // A length of 0 is the sign of refusal. The code point is then not compared, so the zeros in
    // the table are only fillers.
    auto [cp, n] = DecodeUtf8(c.in, 0);
    EXPECT_EQ(n, c.len) << c.in;
    if (c.len) {
      EXPECT_EQ(cp, c.cp) << c.in;
      // Encoding the code point again must give the same bytes, which holds because over-long
      // forms are refused.
      std::string back;
      AppendUtf8(back, cp);
      EXPECT_EQ(back, c.in);
    }
  }
}

TEST(Case, AsciiOnly) {
  EXPECT_TRUE(EqualFoldAscii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldAscii("Content-Type", "Content-Typ"));
  EXPECT_FALSE(EqualFoldAscii("\xC3\xA9", "\xC3\x89"));  // é and É are not folded
  EXPECT_FALSE(EqualFoldAscii("[", "{"));                // 0x5B and 0x7B differ by 32 but are not letters
  // The characters @ and [ sit just outside A to Z, and ` and { just outside a to z, so a range
  // that is off by one would change them.
  EXPECT_EQ(ToLowerAscii("AbZ@[\xC3\x89"), "abz@[\xC3\x89");
  EXPECT_EQ(ToUpperAscii("abz`{\xC3\xA9"), "ABZ`{\xC3\xA9");
}

// A path segment also keeps :@&=+$, and only the query form writes a space as "+". A literal plus
// must therefore become %2B there, or it would be read back as a space.
TEST(Percent, EachFormKeepsItsSet) {
  struct Case {
    std::string in, unreserved, path, query;
  } cases[] = {
      {"aZ09-_.~", "aZ09-_.~", "aZ09-_.~", "aZ09-_.~"},
      {"a b", "a%20b", "a%20b", "a+b"},
      {":@&=+$", "%3A%40%26%3D%2B%24", ":@&=+$", "%3A%40%26%3D%2B%24"},
      {"/?#;,", "%2F%3F%23%3B%2C", "%2F%3F%23%3B%2C", "%2F%3F%23%3B%2C"},
      {"../x", "..%2Fx", "..%2Fx", "..%2Fx"},
      {std::string("\0\xFF\xC3\xA9", 4), "%00%FF%C3%A9", "%00%FF%C3%A9", "%00%FF%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeUnreserved(c.in), c.unreserved) << c.in;
    EXPECT_EQ(EscapePathSegment(c.in), c.path) << c.in;
    EXPECT_EQ(EscapeQueryValue(c.in), c.query) << c.in;
  }
}

// The flag decides whether "+" means a space. Hex digits may be in either case, but a "%" without
// two of them refuses the whole input: in "%%41" the first "%" is followed by "%4".
TEST(Percent, UnescapeIsStrictAndRoundTrips) {
  struct Case {
    std::string in;
    std::optional<std::string> path, query;  // nullopt: refused
  } cases[] = {
      {"a%2Fb+c", "a/b+c", "a/b c"},
      {"%c3%A9%00", std::string("\xC3\xA9\0", 3), std::string("\xC3\xA9\0", 3)},
      {"%", std::nullopt, std::nullopt},
      {"ab%2", std::nullopt, std::nullopt},
      {"%G0", std::nullopt, std::nullopt},
      {"%%41", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Unescape(c.in, false), c.path) << c.in;
    EXPECT_EQ(Unescape(c.in, true), c.query) << c.in;
  }
  // All 256 byte values, NUL included, so the round trips cover every possible input byte.
  const std::string every = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
  }();
  EXPECT_EQ(Unescape(EscapeUnreserved(every), false), every);
  // Needs the flag set, because the query form has turned the space into "+".
  EXPECT_EQ(Unescape(EscapeQueryValue(every), true), every);
}

}  // namespace
}  // namespace tw::text
