// Small text helpers shared by every folder. The trims differ in what they
// treat as white space; each caller picks the set its format defines.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tw::text {

// " \t": the optional white space around HTTP header values and parameters.
bool IsOWS(char c);
std::string_view TrimOWS(std::string_view s);

// " \t\n\v\f\r": the C locale's white space.
bool IsAsciiSpace(char c);
std::string_view TrimAsciiSpace(std::string_view s);
bool IsAsciiBlank(std::string_view s);  // empty or only ASCII white space

// Unicode White_Space (ASCII space, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(char32_t c);
// Unicode white space in well-formed UTF-8 at both ends; an invalid byte stops
// the trim.
std::string_view TrimUnicodeSpace(std::string_view s);
bool IsUnicodeBlank(std::string_view s);  // empty or only Unicode white space
// As TrimUnicodeSpace, but a white-space code point also counts when written in
// an over-long or otherwise loosely formed sequence (any lead byte with the
// right number of continuation bytes).
std::string_view TrimUnicodeSpaceLoose(std::string_view s);
bool IsUnicodeBlankLoose(std::string_view s);

// One code point of well-formed UTF-8 at s[i] (no over-long forms, no
// surrogates, nothing past U+10FFFF) and its length; length 0 when invalid.
std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view s, std::size_t i);
void AppendUtf8(std::string& out, char32_t c);

// ASCII letters only; every other byte compares and maps as itself.
char LowerAscii(char c);
bool EqualFoldAscii(std::string_view a, std::string_view b);
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);

// Percent-encoding with upper-case hex digits. Every form keeps the RFC 3986
// unreserved characters (A-Z a-z 0-9 - _ . ~).
// Everything else encoded: safe inside any URL component.
std::string EscapeUnreserved(std::string_view s);
// One path segment: also keeps : @ & = + $, so '/', '?', '#', ';' and ',' are
// encoded and the text cannot change the path or start a query.
std::string EscapePathSegment(std::string_view s);
// A query key or value in form encoding: space becomes '+'.
std::string EscapeQueryValue(std::string_view s);
// The value of a hex digit of either case; -1 for any other byte.
int HexDigitValue(char c);
// Every "%XX" decoded (and '+' as a space when plusIsSpace); nullopt when a '%'
// is not followed by two hex digits.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace);

}  // namespace tw::text
