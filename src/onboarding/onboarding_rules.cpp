#include "onboarding/onboarding_rules.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <time.h>

#include <array>
#include <cwctype>
#include <fmt/format.h>
#include <locale.h>

namespace tw::onboarding {

const std::string_view kGreeting =
    "Hi! I\u2019m Brisko. I\u2019ve got the basics on file \u2014 I\u2019ll ask a few quick questions so I can "
    "tailor Tarnwick to you.";

namespace {

// ---- UTF-8 ----

constexpr char32_t kInvalid = 0xFFFFFFFF;

// The code point at s[i] and its length; kInvalid with length 1 for a bad byte.
std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || (c >= 0xF5) || i + n > s.size()) return {kInvalid, 1};
  char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return {kInvalid, 1};
  return {cp, n};
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// glibc's C.UTF-8 locale carries the Unicode case mappings; the process locale
// is left alone.
locale_t unicodeLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicodeLocale()));
}

char32_t foldRune(char32_t c) {
  if (c < 0x80) return lowerRune(c);
  return lowerRune(static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), unicodeLocale())));
}

// ---- randomness ----

// One character of alphabet, drawn uniformly by rejection; nothing when the
// random source fails.
std::optional<char> drawFrom(std::string_view alphabet) {
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  for (;;) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) return std::nullopt;
    if (b < limit) return alphabet[b % alphabet.size()];
  }
}

constexpr char kHexLower[] = "0123456789abcdef";

std::string uuidText(const unsigned char* b) {
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexLower[b[i] >> 4]);
    out.push_back(kHexLower[b[i] & 15]);
  }
  return out;
}

}  // namespace

// ---- text ----

std::string_view trimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    auto [cp, n] = decodeAt(s, b);
    if (cp == kInvalid || !isUnicodeSpace(cp)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // step back to the start of the last code point
    std::size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    auto [cp, n] = decodeAt(s, st);
    if (cp == kInvalid || st + n != e || !isUnicodeSpace(cp)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

std::string toLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeAt(s, i);
    if (cp == kInvalid) out.push_back(s[i]);
    else encode(out, lowerRune(cp));
    i += n;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ca, na] = decodeAt(a, i);
    auto [cb, nb] = decodeAt(b, j);
    if (ca == kInvalid || cb == kInvalid) {
      if (ca != cb || a[i] != b[j]) return false;
    } else if (ca != cb && foldRune(ca) != foldRune(cb)) {
      return false;
    }
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

std::string truncateRunes(std::string_view s, std::size_t max) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < max) {
    i += decodeAt(s, i).second;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// ---- phases and names ----

bool hasAllPhase1Required(const SaveFormInput& in) {
  if (isBlank(in.DisplayName) || isBlank(in.FirstName) || isBlank(in.LastName) || isBlank(in.Email)) return false;
  if (!isBlank(in.InviteCode)) return true;
  if (!in.SingleLocation) return false;
  if (*in.SingleLocation) return !isBlank(in.DealershipName);
  return !isBlank(in.TeamName) || !isBlank(in.DealershipName);
}

std::string deriveTenantName(const pendingSignupBundle& b) {
  if (auto t = trimSpace(b.TeamName); !t.empty()) return std::string(t);
  if (auto d = trimSpace(b.DealershipName); !d.empty()) return std::string(d);
  std::string full = std::string(trimSpace(b.FirstName)) + " " + std::string(trimSpace(b.LastName));
  if (auto f = trimSpace(full); !f.empty()) return std::string(f) + "'s workspace";
  return "My workspace";
}

std::string deriveDealershipName(const pendingSignupBundle& b) {
  if (auto d = trimSpace(b.DealershipName); !d.empty()) return std::string(d);
  return deriveTenantName(b);
}

// ---- e-mail domains ----

namespace {
// Consumer webmail: Google (2), Microsoft (4), Yahoo, Apple (2), Proton (2), AOL.
constexpr std::array<std::string_view, 12> kPublicEmailDomains = {
    "gmail.com",   "googlemail.com", "outlook.com", "hotmail.com",   "live.com", "msn.com",
    "yahoo.com",   "icloud.com",     "me.com",      "protonmail.com", "proton.me", "aol.com",
};
}  // namespace

bool isPublicEmailDomain(std::string_view lowerDomain) {
  for (auto d : kPublicEmailDomains)
    if (d == lowerDomain) return true;
  return false;
}

std::optional<std::string> organizationDomain(std::string_view email) {
  auto at = email.rfind('@');
  if (at == std::string_view::npos || at + 1 == email.size()) return std::nullopt;
  std::string domain = toLowerUnicode(trimSpace(email.substr(at + 1)));
  if (domain.find('.') == std::string::npos || isPublicEmailDomain(domain)) return std::nullopt;
  return domain;
}

std::optional<std::string> domainPattern(std::string_view domain) {
  std::string p = "%@";
  for (char c : domain) {
    if (c == '*') return std::nullopt;
    if (c == '%' || c == '_' || c == '\\') p.push_back('\\');
    p.push_back(c);
  }
  return p;
}

// ---- time ----

std::string formatTimestamp(UtcTime t) { return FormatRFC3339(t, Fraction::Trimmed); }

std::string nowTimestamp() { return formatTimestamp(UtcNow()); }

Result<UtcTime> parseSupabaseTime(std::string_view text) {
  auto s = trimSpace(text);
  if (s.empty()) return Fail("empty");
  for (TimeLayout layout : {TimeLayout{'T', TimeLayout::Zone::ZOrOffset}, TimeLayout{' ', TimeLayout::Zone::ZOrOffset},
                            TimeLayout{' ', TimeLayout::Zone::OffsetOnly}})
    if (auto t = ParseRFC3339(s, layout)) return *t;
  return Fail("parse time");
}

bool inviteExpired(const std::optional<std::string>& expiresAt, UtcTime now) {
  if (!expiresAt || isBlank(*expiresAt)) return false;
  auto t = parseSupabaseTime(*expiresAt);
  if (!t) return false;
  return *t < now;
}

UtcTime expiryAfterHours(UtcTime now, std::int64_t hours) {
  // Past about a million years the product cannot overflow and the instant is held anyway.
  constexpr std::int64_t kMaxHours = 24LL * 366 * 1'000'000;
  return AddSeconds(now, std::min(hours, kMaxHours) * 3600);
}

// ---- ids and codes ----

std::string uuidFromString(std::string_view text) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  d[6] = static_cast<unsigned char>((d[6] & 0x0F) | 0x50);
  d[8] = static_cast<unsigned char>((d[8] & 0x3F) | 0x80);
  return uuidText(d);
}

Result<std::string> randomUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    ERR_clear_error();
    return Fail("random source failed");
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return uuidText(b);
}

std::string randomSuffix4() {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(drawFrom("abcdefghijklmnopqrstuvwxyz0123456789").value_or('x'));
  return out;
}

Result<std::string> generateInviteCode() {
  std::string out;
  for (int i = 0; i < 10; ++i) {
    auto c = drawFrom(kInviteAlphabet);
    if (!c) {
      unsigned long e = ERR_get_error();
      char buf[256] = "RAND_bytes failed";
      if (e) ERR_error_string_n(e, buf, sizeof buf);
      return Fail(std::string(buf));
    }
    out.push_back(*c);
  }
  return out;
}

}  // namespace tw::onboarding
