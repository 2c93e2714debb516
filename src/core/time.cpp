/*
 * Converts between UTC instants and calendar text with its own integer date arithmetic, so years
 * far outside the system clock's range still work. ParseRFC3339 checks the text and turns it
 * through daysFromCivil into seconds; FormatRFC3339 shifts by the offset and goes back through
 * civilFromDays. AddSeconds and ToSystemClock limit their input before the arithmetic that could
 * overflow.
 */
#include "core/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tw {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last. 1970-01-01 becomes y 1969, era
  // 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Subtracting 399 rounds the division down for negative years: January of year 0 has y = -1, so
  // era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

constexpr Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365; the last term keeps day 146096, the end of an
  // era, in year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

static_assert(daysFromCivil(0, 1, 1) * kSecondsPerDay == kMinUtcTime.Seconds);
static_assert(daysFromCivil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1 == kMaxUtcTime.Seconds);

constexpr bool leapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table unchecked.
constexpr unsigned daysInMonth(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[m - 1] + (m == 2 && leapYear(y) ? 1 : 0);
}

// Accepts ASCII digits only, so no sign or space passes; out may hold a partial value on failure.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The comparison includes nanoseconds, so a fraction within the last second of 9999 is cut to
// zero.
UtcTime clamp(UtcTime t) {
  if (t < kMinUtcTime) return kMinUtcTime;
  if (t > kMaxUtcTime) return kMaxUtcTime;
  return t;
}

}  // namespace

UtcTime UtcNow() { return UtcTime(std::chrono::system_clock::now()); }

UtcTime AddSeconds(UtcTime t, std::int64_t seconds) {
  // Both ends of the range are far inside int64, so saturate the step first.
  constexpr std::int64_t kSpan = kMaxUtcTime.Seconds - kMinUtcTime.Seconds + 1;
  // kSpan exceeds the whole range, so a shortened step still carries an in-range instant past the
  // end, where clamp stops it.
  if (seconds > kSpan) seconds = kSpan;
  if (seconds < -kSpan) seconds = -kSpan;
  return clamp(UtcTime(t.Seconds + seconds, t.Nanos));
}

std::chrono::system_clock::time_point ToSystemClock(UtcTime t) {
  using namespace std::chrono;
  using Clock = system_clock;
  // Half the clock's range (years 1824-2115 with nanosecond ticks), so that the
  // difference of two converted points never overflows.
  constexpr std::int64_t kLimit = duration_cast<seconds>(Clock::duration::max()).count() / 2;
  // Compared in whole seconds, because converting a far year to clock ticks could overflow.
  if (t.Seconds >= kLimit) return Clock::time_point(duration_cast<Clock::duration>(seconds(kLimit)));
  if (t.Seconds <= -kLimit) return Clock::time_point(duration_cast<Clock::duration>(seconds(-kLimit)));
  return Clock::time_point(duration_cast<Clock::duration>(seconds(t.Seconds) + nanoseconds(t.Nanos)));
}

std::string FormatRFC3339(UtcTime t, Fraction fraction, std::int32_t offsetSeconds) {
  const std::int64_t wall = t.Seconds + offsetSeconds;
  std::int64_t days = wall / kSecondsPerDay;
  std::int64_t rest = wall % kSecondsPerDay;
  // Division truncates toward zero: -1 second gives day 0, rest -1, corrected to day -1, rest
  // 86399, which is 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const Civil c = civilFromDays(days);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, rest / 3600,
                                rest % 3600 / 60, rest % 60);
  if (fraction == Fraction::Trimmed && t.Nanos != 0) {
    // Nanos is non-zero here, so the trimming loop stops at a digit: 5000 gives .000005.
    std::string frac = fmt::format("{:09d}", t.Nanos);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  if (offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    // The sign is taken separately because -1800 / 3600 is 0 and would lose it; the result is
    // -00:30.
    const char sign = offsetSeconds < 0 ? '-' : '+';
    const std::int32_t off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off % 3600 / 60);
  }
  return out;
}

std::string LocalRFC3339Now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return FormatRFC3339(UtcTime(static_cast<std::int64_t>(now), 0), Fraction::None,
                       static_cast<std::int32_t>(local.tm_gmtoff));
}

std::optional<UtcTime> ParseRFC3339(std::string_view s, TimeLayout layout) {
  int y, mo, d, h, mi, se;
  if (s.size() < 19 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != layout.Separator || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  // The month is tested before daysInMonth uses it. Second 60 is refused, so a leap second does
  // not parse.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > daysInMonth(y, static_cast<unsigned>(mo)) ||
      h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  std::size_t i = 19;
  std::int32_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    const std::size_t start = ++i;
    std::int32_t scale = 100'000'000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // The first digit counts 100,000,000 ns; after the ninth, scale is 0 and further digits add
      // nothing.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return std::nullopt;
  }
  const std::string_view zone = s.substr(i);
  std::int64_t offset = 0;
  if (zone == "Z") {
    if (layout.ZoneForm != TimeLayout::Zone::ZOrOffset) return std::nullopt;
  } else {
    int oh, om;
    // The exact length refuses trailing text, and also an empty zone.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !digits(zone, 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  // Local time minus offset is UTC: 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
  const std::int64_t secs =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * kSecondsPerDay + h * 3600 + mi * 60 +
      se - offset;
  return UtcTime(secs, nanos);
}

}  // namespace tw
