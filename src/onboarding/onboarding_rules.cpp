/*
 * Decides what onboarding accepts and stores: which name a new account gets, whether a form is
 * complete, which mail domains stand for an organisation, when an invite lapses and how codes are
 * drawn. Lower-casing, comparing and cutting text all step through decodeAt, so they treat broken
 * UTF-8 alike. The one lasting state held here is a locale created on first use. Results otherwise
 * depend on the arguments, the clock and the random source, so no call has to come before another.
 */
#include "onboarding/onboarding_rules.hpp"

#include "core/ids.hpp"
#include "core/text.hpp"

#include <openssl/err.h>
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
  auto [cp, n] = text::DecodeUtf8(s, i);
  // A zero length would keep the callers' index from advancing and their loops from ending, so a
  // bad byte counts as one step.
  if (n == 0) return {kInvalid, 1};
  return {cp, n};
}

// glibc's C.UTF-8 locale carries the Unicode case mappings; the process locale
// is left alone.
locale_t unicodeLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // ASCII still folds under this fallback, because lowerRune and foldRune handle it without a
    // locale.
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
  // Upper-casing first joins letters that share a capital: final sigma U+03C2 and sigma U+03C3
  // both pass through U+03A3 and end as U+03C3, while lower-casing alone keeps them apart.
  return lowerRune(static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), unicodeLocale())));
}

}  // namespace

// ---- text ----

std::string toLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeAt(s, i);
    if (cp == kInvalid) out.push_back(s[i]);
    else text::AppendUtf8(out, lowerRune(cp));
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
      // Two bad bytes match only when they are the same byte, and a bad byte never equals a
      // decoded character.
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
    // Whole code points are stepped over, so the cut cannot split a character: max 2 on "aéb"
    // keeps "aé", which is three bytes.
    i += decodeAt(s, i).second;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// ---- phases and names ----

bool hasAllPhase1Required(const SaveFormInput& in) {
  if (text::IsUnicodeBlank(in.DisplayName) || text::IsUnicodeBlank(in.FirstName) || text::IsUnicodeBlank(in.LastName) || text::IsUnicodeBlank(in.Email)) return false;
  // An invite code replaces the location answers. Without one, an unanswered SingleLocation is
  // incomplete, true needs the dealership name, and false is content with either a team or a
  // dealership name.
  if (!text::IsUnicodeBlank(in.InviteCode)) return true;
  if (!in.SingleLocation) return false;
  if (*in.SingleLocation) return !text::IsUnicodeBlank(in.DealershipName);
  return !text::IsUnicodeBlank(in.TeamName) || !text::IsUnicodeBlank(in.DealershipName);
}

std::string deriveTenantName(const PendingSignupBundle& b) {
  if (auto t = text::TrimUnicodeSpace(b.TeamName); !t.empty()) return std::string(t);
  if (auto d = text::TrimUnicodeSpace(b.DealershipName); !d.empty()) return std::string(d);
  std::string full = std::string(text::TrimUnicodeSpace(b.FirstName)) + " " + std::string(text::TrimUnicodeSpace(b.LastName));
  // The outer trim removes the joining space when one name is blank: "Ann" with no last name gives
  // "Ann's workspace", and two blank names fall through to the default.
  if (auto f = text::TrimUnicodeSpace(full); !f.empty()) return std::string(f) + "'s workspace";
  return "My workspace";
}

std::string deriveDealershipName(const PendingSignupBundle& b) {
  if (auto d = text::TrimUnicodeSpace(b.DealershipName); !d.empty()) return std::string(d);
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
  std::string domain = toLowerUnicode(text::TrimUnicodeSpace(email.substr(at + 1)));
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
  auto s = text::TrimUnicodeSpace(text);
  if (s.empty()) return Fail("empty");
  for (TimeLayout layout : {TimeLayout{'T', TimeLayout::Zone::ZOrOffset}, TimeLayout{' ', TimeLayout::Zone::ZOrOffset},
                            TimeLayout{' ', TimeLayout::Zone::OffsetOnly}})
    if (auto t = ParseRFC3339(s, layout)) return *t;
  return Fail("parse time");
}

bool inviteExpired(const std::optional<std::string>& expiresAt, UtcTime now) {
  if (!expiresAt || text::IsUnicodeBlank(*expiresAt)) return false;
  auto t = parseSupabaseTime(*expiresAt);
  if (!t) return false;
  // The comparison is strict, so an invite is still good at the exact instant it expires.
  return *t < now;
}

UtcTime expiryAfterHours(UtcTime now, std::int64_t hours) {
  // Past about a million years the product cannot overflow and the instant is held anyway.
  constexpr std::int64_t kMaxHours = 24LL * 366 * 1'000'000;
  // The cap is 8,784,000,000 hours, about 3.2e13 seconds, far inside 64 bits. It has to be applied
  // before the multiplication.
  return AddSeconds(now, std::min(hours, kMaxHours) * 3600);
}

// ---- ids and codes ----

Result<std::string> randomUUID() {
  auto id = ids::RandomUUIDv4();
  if (!id) return Fail("random source failed");
  return std::move(*id);
}

std::string randomSuffix4() {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(ids::RandomChar("abcdefghijklmnopqrstuvwxyz0123456789").value_or('x'));
  return out;
}

Result<std::string> generateInviteCode() {
  std::string out;
  for (int i = 0; i < 10; ++i) {
    auto c = ids::RandomChar(kInviteAlphabet);
    // Unlike randomSuffix4, a failed draw ends the call instead of adding a filler letter, because
    // this code is what admits someone to a tenant.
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
