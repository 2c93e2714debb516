// The pure onboarding rules: phases, names, domains, timestamps, ids, codes.
#include "onboarding/onboarding_rules.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tw::onboarding {
namespace {

using namespace std::chrono;

// Supplies the names and email that phase 1 needs and leaves invite code, location, dealership and
// team unset. On its own it is not complete, so each case below shows the effect of its own edit.
SaveFormInput named() {
  SaveFormInput in;
  in.DisplayName = "Ana";
  in.FirstName = "Ana";
  in.LastName = "Lopez";
  in.Email = "ana@example.com";
  return in;
}

// The names and email must be non-blank in every case. After that a non-blank invite code is
// enough. Without one, a single location needs a dealership name, a group needs a team or
// dealership name, and an unanswered location question is never complete, however much else is
// filled in.
TEST(Phase1Required, Table) {
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers and the table can
    // stay a simple array.
    void (*edit)(SaveFormInput&);
    bool want;
  };
  const Case cases[] = {
      {"names only", [](SaveFormInput&) {}, false},
      {"invite code decides", [](SaveFormInput& in) { in.InviteCode = "ABC"; }, true},
      {"blank invite code", [](SaveFormInput& in) { in.InviteCode = " \t"; }, false},
      {"single with dealership", [](SaveFormInput& in) { in.SingleLocation = true; in.DealershipName = "Main"; }, true},
      {"single with team only", [](SaveFormInput& in) { in.SingleLocation = true; in.TeamName = "North"; }, false},
      {"group with team only", [](SaveFormInput& in) { in.SingleLocation = false; in.TeamName = "North"; }, true},
      {"group with dealership only", [](SaveFormInput& in) { in.SingleLocation = false; in.DealershipName = "M"; }, true},
      {"group with nothing", [](SaveFormInput& in) { in.SingleLocation = false; }, false},
      {"location absent, rest complete",
       [](SaveFormInput& in) { in.DealershipName = "M"; in.TeamName = "T"; in.Address = "a"; }, false},
      {"blank first name", [](SaveFormInput& in) { in.FirstName = "  "; in.InviteCode = "X"; }, false},
      {"missing email", [](SaveFormInput& in) { in.Email = ""; in.InviteCode = "X"; }, false},
      {"blank display name (no-break space)", [](SaveFormInput& in) { in.DisplayName = "\u00a0"; in.InviteCode = "X"; }, false},
  };
  for (const auto& c : cases) {
    // A new input for each case keeps one edit from leaking into the next.
    SaveFormInput in = named();
    c.edit(in);
    EXPECT_EQ(hasAllPhase1Required(in), c.want) << c.what;
  }
}

// The tenant name prefers the team and then the dealership; the dealership name tries them the
// other way round. With neither, both use the trimmed personal name plus "'s workspace", and with
// no name at all "My workspace". A blank value counts as absent, so a blank last name leaves no
// stray space in "Ana's workspace".
TEST(NameDerivation, Table) {
  struct Case {
    PendingSignupBundle b;
    const char* tenant;
    const char* dealership;
  };
  auto bundle = [](const char* first, const char* last, const char* dealership, const char* team) {
    PendingSignupBundle b;
    b.FirstName = first, b.LastName = last, b.DealershipName = dealership, b.TeamName = team;
    return b;
  };
  const Case cases[] = {
      {bundle("Ana", "Lopez", "Main Street Motors", "North Group"), "North Group", "Main Street Motors"},
      {bundle("Ana", "Lopez", " Main Street Motors ", ""), "Main Street Motors", "Main Street Motors"},
      {bundle("", "", "", "  Team  "), "Team", "Team"},
      {bundle("Ana", "  ", "", ""), "Ana's workspace", "Ana's workspace"},
      {bundle(" ", "Lopez", "", ""), "Lopez's workspace", "Lopez's workspace"},
      {bundle(" Ana ", " Lopez ", "", ""), "Ana Lopez's workspace", "Ana Lopez's workspace"},
      {bundle("", "", "", ""), "My workspace", "My workspace"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deriveTenantName(c.b), c.tenant);
    EXPECT_EQ(deriveDealershipName(c.b), c.dealership);
  }
}

// The domain is what follows the last at sign, trimmed and lower-cased, and it must contain a dot.
// Webmail domains give no result, since sharing one says nothing about sharing an organization.
// That match is on the whole domain: sub.gmail.com and gmail.co are both kept.
TEST(OrganizationDomain, Table) {
  struct Case {
    const char* email;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"ana@Example.COM", "example.com"},
      {"ana@ example.com ", "example.com"},
      {"a@b@corp.example", "corp.example"},
      {"ana@localhost", std::nullopt},
      {"ana@", std::nullopt},
      {"no-at-sign.example", std::nullopt},
      {"ana@GMAIL.com", std::nullopt},
      {"ana@proton.me", std::nullopt},
      {"ana@sub.gmail.com", "sub.gmail.com"},
      {"ana@gmail.co", "gmail.co"},
  };
  for (const auto& c : cases) EXPECT_EQ(organizationDomain(c.email), c.want) << c.email;

  // The twelve webmail domains, one place.
  int count = 0;
  // Each hit adds one, so the sum reaches 12 only when every listed domain is recognised.
  for (auto d : {"gmail.com", "googlemail.com", "outlook.com", "hotmail.com", "live.com", "msn.com", "yahoo.com",
                 "icloud.com", "me.com", "protonmail.com", "proton.me", "aol.com"})
    count += isPublicEmailDomain(d);
  EXPECT_EQ(count, 12);
}

// The leading percent matches any local part. A percent, underscore or backslash inside the domain
// gets a backslash in front, so that it matches only itself: a_b does not also match axb.
TEST(DomainPattern, EscapesLikeWildcards) {
  EXPECT_EQ(domainPattern("example.com"), "%@example.com");
  EXPECT_EQ(domainPattern("a_b%c\\d.test"), "%@a\\_b\\%c\\\\d.test");
  // PostgREST turns every '*' into '%', so such a domain cannot match only itself.
  EXPECT_EQ(domainPattern("*.test"), std::nullopt);
}

// The fraction is as long as it needs to be, up to nine digits: 250 ms prints as .25, 123,450
// microseconds as .12345, one nanosecond in full, and a whole second with no point at all.
TEST(Timestamps, FormatDropsTrailingZeros) {
  auto base = sys_days(year{2026} / 3 / 4) + hours(5) + minutes(6) + seconds(7);
  EXPECT_EQ(formatTimestamp(base + milliseconds(250)), "2026-03-04T05:06:07.25Z");
  EXPECT_EQ(formatTimestamp(base), "2026-03-04T05:06:07Z");
  EXPECT_EQ(formatTimestamp(base + nanoseconds(1)), "2026-03-04T05:06:07.000000001Z");
  EXPECT_EQ(formatTimestamp(base + microseconds(123450)), "2026-03-04T05:06:07.12345Z");
}

// Offsets are taken off to reach UTC: 07:06:07+02:00 is 05:06:07, and 03:36:07.5-01:30 is
// 05:06:07.5. A space may replace the T, outer blanks are ignored, and a tenth fraction digit is
// dropped, not rounded.
TEST(Timestamps, ParseForms) {
  auto base = sys_days(year{2026} / 3 / 4) + hours(5) + minutes(6) + seconds(7);
  struct Case {
    const char* text;
    UtcTime want;
  };
  const Case cases[] = {
      {"2026-03-04T05:06:07Z", base},
      {"2026-03-04T05:06:07.25+00:00", base + milliseconds(250)},
      {" 2026-03-04T07:06:07+02:00 ", base},
      {"2026-03-04 05:06:07Z", base},
      {"2026-03-04 03:36:07.5-01:30", base + milliseconds(500)},
      {"2026-03-04T05:06:07.1234567891Z", base + nanoseconds(123456789)},
  };
  for (const auto& c : cases) {
    auto t = parseSupabaseTime(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // Blank text has its own error, apart from text that is present but malformed.
  EXPECT_EQ(parseSupabaseTime("   ").error().text(), "empty");
  // Each entry breaks one rule: no time, no zone, month 13, 30 February, an offset without its
  // colon, a point with no digits, no date at all, and hour 24.
  for (auto bad : {"2026-03-04", "2026-03-04T05:06:07", "2026-13-04T05:06:07Z", "2026-02-30T05:06:07Z",
                   "2026-03-04T05:06:07+0200", "2026-03-04T05:06:07.Z", "soon", "2026-03-04T24:00:00Z"})
    EXPECT_EQ(parseSupabaseTime(bad).error().text(), "parse time") << bad;
}

// An expiry that is absent, blank or unreadable counts as not expired; only a time that parses and
// lies in the past ends an invite. The moment to compare with is passed in, so the one-second and
// one-hour cases do not depend on how long the test takes.
TEST(Timestamps, InviteExpired) {
  auto now = time_point_cast<nanoseconds>(system_clock::now());
  EXPECT_FALSE(inviteExpired(std::nullopt, now));
  EXPECT_FALSE(inviteExpired(" ", now));
  EXPECT_FALSE(inviteExpired("not a time", now));
  EXPECT_TRUE(inviteExpired(formatTimestamp(now - seconds(1)), now));
  EXPECT_FALSE(inviteExpired(formatTimestamp(now + hours(1)), now));
  // Far expiries stay in the future (a nanosecond count ends in 2262).
  for (auto far : {"2300-01-01T00:00:00Z", "2999-12-31T23:59:59.5+00:00", "9999-12-31 23:59:59Z"})
    EXPECT_FALSE(inviteExpired(far, now)) << far;
  EXPECT_TRUE(inviteExpired("1999-01-01T00:00:00Z", now));
}

// Forty-eight hours move 4 March 05:00 to 6 March 05:00. Results beyond the year 9999 are held at
// its last second, which keeps the year to four digits.
TEST(Timestamps, ExpiryAfterHours) {
  const UtcTime now = sys_days(year{2026} / 3 / 4) + hours(5);
  EXPECT_EQ(formatTimestamp(expiryAfterHours(now, 48)), "2026-03-06T05:00:00Z");
  // 2,400,000 hours is about 274 years: past 2262, still exact.
  EXPECT_EQ(formatTimestamp(expiryAfterHours(now, 2'400'000)), "2299-12-18T05:00:00Z");
  // The first value is 87,840,000 hours, a little over 10,000 years. INT64_MAX shows that the
  // limit must apply before the addition can overflow.
  for (std::int64_t h : {std::int64_t{24} * 366 * 10000, INT64_MAX})
    EXPECT_EQ(formatTimestamp(expiryAfterHours(now, h)), "9999-12-31T23:59:59Z") << h;
}

// In the 36-character form, index 14 holds the version digit and index 19 the variant, whose two
// fixed top bits leave only 8, 9, a or b. Fifty ids without a repeat show that they are not
// constant.
TEST(Ids, RandomUuidIsVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = randomUUID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos);
    for (std::size_t k : {8, 13, 18, 23}) EXPECT_EQ((*id)[k], '-');
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// 300 codes of ten characters give 3,000 draws from 31 characters, so with an even choice a
// character that never turns up is practically impossible. The alphabet leaves out I, L, O, 0 and
// 1, which are easily confused when read or typed.
TEST(Codes, InviteCodeAndSuffixAlphabets) {
  std::set<char> used;
  for (int i = 0; i < 300; ++i) {
    auto code = generateInviteCode();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 10u);
    for (char c : *code) {
      ASSERT_NE(kInviteAlphabet.find(c), std::string_view::npos) << c;
      used.insert(c);
    }
  }
  EXPECT_EQ(used.size(), kInviteAlphabet.size());  // every character can occur
  for (char c : std::string_view("ILO01")) EXPECT_EQ(kInviteAlphabet.find(c), std::string_view::npos);
  EXPECT_EQ(kInviteAlphabet.size(), 31u);

  for (int i = 0; i < 50; ++i) {
    // Unlike the invite code, the suffix comes back as a plain string with no failure to check,
    // and uses lower-case letters and digits.
    auto s = randomSuffix4();
    ASSERT_EQ(s.size(), 4u);
    for (char c : s) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;
  }
}

TEST(Text, GreetingAndRunes) {
  EXPECT_EQ(kGreeting,
            "Hi! I\xE2\x80\x99m Brisko. I\xE2\x80\x99ve got the basics on file \xE2\x80\x94 I\xE2\x80\x99ll ask a few "
            "quick questions so I can tailor Tarnwick to you.");
  // The greeting fits within 120 characters, so cutting it at that length changes nothing.
  EXPECT_EQ(truncateRunes(kGreeting, 120), kGreeting);
  // The limit counts characters, not bytes. The curly apostrophe takes three bytes in UTF-8, so a
  // limit of 2 keeps four bytes here, where a byte cut would split it and leave invalid text.
  EXPECT_EQ(truncateRunes("I\u2019m", 2), "I\u2019");
  EXPECT_EQ(truncateRunes("abc", 0), "");
}

// Case folding has to reach beyond ASCII, so that an address with an accented capital equals its
// lower-case form. Trimming likewise removes the wide U+3000 space but leaves the blank between x
// and y.
TEST(Text, CaseFoldingAndTrim) {
  EXPECT_TRUE(equalFold("Ana@Example.COM", "ana@example.com"));
  EXPECT_TRUE(equalFold("\u00c9LODIE@x.fr", "\u00e9lodie@x.fr"));
  EXPECT_FALSE(equalFold("ana@example.com", "ana@example.co"));
  EXPECT_EQ(toLowerUnicode("Alpha \u00c9"), "alpha \u00e9");
  EXPECT_EQ(text::TrimUnicodeSpace("\u3000 x y\t\n"), "x y");
  EXPECT_TRUE(text::IsUnicodeBlank(" \u00a0\r\n"));
}

}  // namespace
}  // namespace tw::onboarding
