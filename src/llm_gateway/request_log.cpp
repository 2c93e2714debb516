/*
 * Turns a LogEntry into one line of text and logs it. Emit passes the entry through FormatLogLine,
 * which writes the text fields with QuoteLogValue and the numbers as they are. QuoteLogValue walks
 * a value with decodeRune, copies visible characters byte for byte and escapes the rest, so a
 * quote or line end inside a value cannot end the field or the line.
 */
#include "llm_gateway/request_log.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tw::llm_gateway {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not
// valid (overlong, surrogate, beyond U+10FFFF, cut short).
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& r) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Reads s[i] at once, so i must be below s.size().
  unsigned char c = b(0);
  std::size_t n;
  // The smallest code point that needs n bytes; a result below it was encoded longer than
  // necessary.
  char32_t min;
  if (c < 0x80) {
    r = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Has to come before the loop, because b() reads without a bounds check.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for C3 A9 the lead byte leaves 3, and (3 << 6) | 0x29
    // gives 0xE9.
    r = (r << 6) | (b(k) & 0x3F);
  }
  // C0 80 decodes to 0, below the two-byte minimum 0x80, and is refused; ED A0 80 gives 0xD800, a
  // surrogate.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Characters that would not show as themselves in a log viewer: controls,
// spaces other than the blank, line and paragraph separators, format and bidi
// controls, private use and non-characters.
bool invisible(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return true;
  if (r == 0x034F || r == 0x061C || r == 0x115F || r == 0x1160 || r == 0x1680 || r == 0x180E) return true;
  if (r >= 0x0600 && r <= 0x0605) return true;
  if (r == 0x06DD || r == 0x070F || r == 0x08E2) return true;
  if (r >= 0x17B4 && r <= 0x17B5) return true;
  if (r >= 0x180B && r <= 0x180F) return true;
  if (r >= 0x2000 && r <= 0x200F) return true;
  if (r >= 0x2028 && r <= 0x202F) return true;
  if (r >= 0x205F && r <= 0x206F) return true;
  if (r == 0x3000 || r == 0x3164 || r == 0xFEFF || r == 0xFFA0) return true;
  if (r >= 0xFE00 && r <= 0xFE0F) return true;
  if (r >= 0xFFF0 && r <= 0xFFFB) return true;
  // The mask ignores the plane and the last bit: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return true;  // U+xxFFFE and U+xxFFFF
  if (r >= 0xFDD0 && r <= 0xFDEF) return true;
  if (r >= 0xE000 && r <= 0xF8FF) return true;
  if (r >= 0x1BCA0 && r <= 0x1BCA3) return true;
  if (r >= 0x1D173 && r <= 0x1D17A) return true;
  if (r >= 0xE0000 && r <= 0xE0FFF) return true;
  if (r >= 0xF0000) return true;
  return false;
}

}  // namespace

std::string QuoteLogValue(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    std::size_t n = decodeRune(s, i, r);
    if (n == 0) {
      // Only one byte is consumed, so decoding resumes right after it: the bytes C3 41 come out as
      // \xc3 followed by A.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += n;
    // Each continue goes on with the for loop and skips the visibility test below; i is already
    // past the character.
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (!invisible(r)) {
      out.append(s.substr(i - n, n));
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

std::string FormatLogLine(const LogEntry& e) {
  std::string path = e.Path;
  // The search runs on a lowercased copy, so a path that is kept retains its own case; on a match
  // the whole path is logged as "".
  std::string low = text::ToLowerAscii(path);
  // A token pasted into the URL stays out of the log.
  if (low.find("bearer ") != std::string::npos) path.clear();
  return fmt::format(
      "event=openrouter_proxy user_id={} path={} method={} status={} upstream_status={} latency_ms={} "
      "request_bytes={} response_bytes={} stream={} reason={}",
      QuoteLogValue(e.UserID), QuoteLogValue(path), QuoteLogValue(e.Method), e.Status, e.UpstreamStatus,
      e.LatencyMS, e.RequestBytes, e.ResponseBytes, e.Stream ? "true" : "false", QuoteLogValue(e.Reason));
}

void Emit(const LogEntry& e) { LogLine(FormatLogLine(e)); }

}  // namespace tw::llm_gateway
