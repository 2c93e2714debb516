// UTC instants: RFC 3339 reading and writing over years 0000-9999, saturation.
#include "core/time.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace std::chrono;

// The offset changes only how the instant is shown: 05:06:07 at -05:30 becomes 23:36:07 on the day
// before. Fraction::None cuts and does not round, so 900 ms extra still prints second 07.
TEST(UtcTime, FormatTable) {
  const auto base = sys_days(year{2026} / 3 / 4) + hours(5) + minutes(6) + seconds(7);
  struct Case {
    UtcTime t;
    Fraction f;
    std::int32_t offset;
    const char* want;
  };
  // Nanoseconds count forward from the second even before 1970: second -1 plus 500'000'000 ns is
  // half a second before the epoch, printed as 23:59:59.5.
  const Case cases[] = {
      {base, Fraction::Trimmed, 0, "2026-03-04T05:06:07Z"},
      {base + milliseconds(250), Fraction::Trimmed, 0, "2026-03-04T05:06:07.25Z"},
      {base + nanoseconds(1), Fraction::Trimmed, 0, "2026-03-04T05:06:07.000000001Z"},
      {base + milliseconds(900), Fraction::None, 0, "2026-03-04T05:06:07Z"},
      {base, Fraction::None, 2 * 3600, "2026-03-04T07:06:07+02:00"},
      {base, Fraction::None, -(5 * 3600 + 30 * 60), "2026-03-03T23:36:07-05:30"},
      {UtcTime(0, 0), Fraction::Trimmed, 0, "1970-01-01T00:00:00Z"},
      {UtcTime(-1, 500'000'000), Fraction::Trimmed, 0, "1969-12-31T23:59:59.5Z"},
      // Past the end of a 64-bit nanosecond count.
      {UtcTime(10'413'792'000, 0), Fraction::Trimmed, 0, "2300-01-01T00:00:00Z"},
      {kMaxUtcTime, Fraction::Trimmed, 0, "9999-12-31T23:59:59Z"},
      {kMinUtcTime, Fraction::Trimmed, 0, "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t, c.f, c.offset), c.want) << c.want;
}

// The round trip takes in both ends of the range, a leap day, an instant just after second -1 and
// one with all nine fraction digits, so no precision may be lost in the text.
TEST(UtcTime, ParseReadsWhatFormatWrites) {
  for (UtcTime t : {UtcTime(0, 0), UtcTime(1'772'600'767, 123'456'789), UtcTime(-1, 1), kMinUtcTime, kMaxUtcTime,
                    UtcTime(32'503'680'000, 0), UtcTime(951'782'400, 0) /* 2000-02-29 */}) {
    auto text = FormatRFC3339(t, Fraction::Trimmed);
    auto back = ParseRFC3339(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, t) << text;
  }
}

TEST(UtcTime, ParseTable) {
  const UtcTime base = sys_days(year{2026} / 3 / 4) + hours(5) + minutes(6) + seconds(7);
  struct Case {
    const char* text;
    TimeLayout layout;
    std::optional<UtcTime> want;
  };
  // The default layout wants a "T" and takes either "Z" or a numeric offset. The second one only
  // swaps the "T" for a space, and the third also refuses "Z", so +00:00 has to be spelled out.
  const TimeLayout t{}, blank{' '}, blankOffset{' ', TimeLayout::Zone::OffsetOnly};
  // An offset is subtracted to reach UTC: 07:06:07+02:00 equals 05:06:07Z. A comma may start the
  // fraction, and digits after the ninth are dropped. Impossible dates, hour 24, second 60 and
  // trailing text give nullopt and are not adjusted.
  const Case cases[] = {
      {"2026-03-04T05:06:07Z", t, base},
      {"2026-03-04T07:06:07+02:00", t, base},
      {"2026-03-04T05:06:07,5Z", t, UtcTime(base.Seconds, 500'000'000)},
      {"2026-03-04T05:06:07.1234567891Z", t, UtcTime(base.Seconds, 123'456'789)},
      {"2026-03-04 05:06:07Z", blank, base},
      {"2026-03-04 05:06:07Z", blankOffset, std::nullopt},
      {"2026-03-04 05:06:07+00:00", blankOffset, base},
      {"2026-03-04 05:06:07Z", t, std::nullopt},
      {"2999-06-01T00:00:00Z", t, UtcTime(32'485'190'400, 0)},
      {"2024-02-29T00:00:00Z", t, UtcTime(1'709'164'800, 0)},
      {"2026-02-29T00:00:00Z", t, std::nullopt},
      {"2026-13-01T00:00:00Z", t, std::nullopt},
      {"2026-03-04T24:00:00Z", t, std::nullopt},
      {"2026-03-04T05:06:60Z", t, std::nullopt},
      {"2026-03-04T05:06:07", t, std::nullopt},
      {"2026-03-04T05:06:07+0200", t, std::nullopt},
      {"2026-03-04T05:06:07+24:00", t, std::nullopt},
      {"2026-03-04T05:06:07.Z", t, std::nullopt},
      {"2026-03-04T05:06:07Zx", t, std::nullopt},
      {"10000-01-01T00:00:00Z", t, std::nullopt},
      {"", t, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRFC3339(c.text, c.layout), c.want) << c.text;
}

// Only the seconds move; the nanoseconds stay, so 10 s and 7 ns minus 20 s is -10 s and 7 ns.
TEST(UtcTime, AddSecondsSaturatesAtTheEndsOfTheRange) {
  EXPECT_EQ(AddSeconds(UtcTime(10, 7), 5), UtcTime(15, 7));
  EXPECT_EQ(AddSeconds(UtcTime(10, 7), -20), UtcTime(-10, 7));
  // Adding INT64_MAX to a current time would overflow a plain signed sum, so the result must stop
  // at the limit.
  EXPECT_EQ(AddSeconds(UtcNow(), INT64_MAX), kMaxUtcTime);
  EXPECT_EQ(AddSeconds(UtcNow(), INT64_MIN), kMinUtcTime);
  EXPECT_LT(UtcTime(1, 0), UtcTime(1, 1));
  // Second -1 with 999'999'999 ns is one nanosecond before the epoch, so seconds are compared
  // before nanoseconds.
  EXPECT_LT(UtcTime(-1, 999'999'999), UtcTime(0, 0));
}

TEST(UtcTime, SystemClockConversionKeepsDifferencesExact) {
  const auto now = system_clock::now();
  // The trip through UtcTime and back may not lose a single clock tick.
  EXPECT_EQ(ToSystemClock(UtcTime(now)), now);
  // Far instants are held so that subtracting them from now cannot overflow.
  const auto far = ToSystemClock(kMaxUtcTime);
  const auto early = ToSystemClock(kMinUtcTime);
  // Only a distance of more than 50 years on either side is required, not the exact instant the
  // conversion settles on.
  EXPECT_GT(far - now, hours(24 * 365 * 50));
  EXPECT_GT(now - early, hours(24 * 365 * 50));
}

}  // namespace
}  // namespace tw
