/*
 * Serializes a JSON tree to compact text by appending to one output string. A recursive template
 * walks both the sorted and the ordered value type, so the two follow the same rules and differ
 * only in member order. It hands strings, keys and floating-point numbers to the two public append
 * functions, which can also be called alone. Nothing is cleared first: the overloads that take a
 * string add to what it holds.
 */
#include "core/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace tw {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned cp) {
  char b[6] = {'\\', 'u', kHex[(cp >> 12) & 15], kHex[(cp >> 8) & 15], kHex[(cp >> 4) & 15], kHex[cp & 15]};
  out.append(b, 6);
}

// Length of a valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  size_t n = s.size();
  // Checks the bound before reading, so a sequence cut off by the end of s yields 0.
  auto cont = [&](size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms, so the two-byte range begins at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    // F4 90 would start a value above U+10FFFF.
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

template <class J>
void write(std::string& out, const J& v) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer: {
      // Wide enough for a sign and 19 digits; to_chars adds no terminator, so r.ptr marks the end.
      char b[24];
      auto r = std::to_chars(b, b + sizeof b, v.template get<std::int64_t>());
      out.append(b, r.ptr);
      return;
    }
    case T::number_unsigned: {
      char b[24];
      auto r = std::to_chars(b, b + sizeof b, v.template get<std::uint64_t>());
      out.append(b, r.ptr);
      return;
    }
    case T::number_float:
      AppendJsonNumber(out, v.template get<double>());
      return;
    case T::string:
      AppendJsonString(out, v.template get_ref<const std::string&>());
      return;
    case T::binary:
      out += "null";
      return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, it.key());
        out += ':';
        write(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': appendU(out, c); break;
        default:
          if (c < 0x20) appendU(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t len = utf8Len(s, i);
    if (len == 0) {
      // Only one byte is consumed, so each bad byte gets its own replacement and a valid character
      // after it survives.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      unsigned char c2 = static_cast<unsigned char>(s[i + 2]);
      if (c2 == 0xA8 || c2 == 0xA9) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; JSON allows them raw, but older
        // JavaScript treats them as line ends inside string literals.
        appendU(out, 0x2028u + (c2 - 0xA8u));
        i += 3;
        continue;
      }
    }
    out.append(s.data() + i, len);
    i += len;
  }
  out += '"';
}

void AppendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {  // JSON has no form for these; null is the least surprising
    out += "null";
    return;
  }
  char b[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Plain decimals run from 1e-6 up to but not including 1e21: 1e20 prints as
  // 100000000000000000000, 1e21 as 1e+21. Zero needs its own test because it lies below the lower
  // bound.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    r = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed);
  } else {
    r = std::to_chars(b, b + sizeof b, v, std::chars_format::scientific);
  }
  out.append(b, r.ptr);
}

std::string WriteJson(const Json& v) {
  std::string out;
  write(out, v);
  return out;
}
std::string WriteJson(const OJson& v) {
  std::string out;
  write(out, v);
  return out;
}
void WriteJson(std::string& out, const Json& v) { write(out, v); }
void WriteJson(std::string& out, const OJson& v) { write(out, v); }

}  // namespace tw
