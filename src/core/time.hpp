// UTC instants and their RFC 3339 texts. An instant is whole seconds since 1970
// plus a nanosecond part, so every year from 0000 to 9999 fits (a nanosecond
// count in 64 bits ends in 2262, and invites may expire later than that).
#pragma once
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

struct UtcTime {
  std::int64_t Seconds = 0;  // since 1970-01-01T00:00:00Z
  std::int32_t Nanos = 0;    // 0 .. 999,999,999

  UtcTime() = default;
  constexpr UtcTime(std::int64_t seconds, std::int32_t nanos) : Seconds(seconds), Nanos(nanos) {}
  // Any system-clock time point converts exactly.
  template <class Duration>
  UtcTime(std::chrono::sys_time<Duration> t) {  // NOLINT(google-explicit-constructor)
    using namespace std::chrono;
    auto s = floor<seconds>(t);
    Seconds = s.time_since_epoch().count();
    Nanos = static_cast<std::int32_t>(duration_cast<nanoseconds>(t - s).count());
  }

  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;
  friend constexpr bool operator==(const UtcTime&, const UtcTime&) = default;
};

// 0000-01-01T00:00:00Z and the last whole second of year 9999.
inline constexpr UtcTime kMinUtcTime{-62167219200, 0};
inline constexpr UtcTime kMaxUtcTime{253402300799, 0};

UtcTime UtcNow();
// Moved by whole seconds, held within years 0000-9999.
UtcTime AddSeconds(UtcTime t, std::int64_t seconds);
// The system clock's time point, held within half that clock's range so that
// differences of converted points stay exact.
std::chrono::system_clock::time_point ToSystemClock(UtcTime t);

enum class Fraction {
  None,     // seconds only
  Trimmed,  // up to nine digits, trailing zeros dropped, none when zero
};

// "YYYY-MM-DDTHH:MM:SS[.f]" then "Z" for offset 0 or "+HH:MM"/"-HH:MM": the
// wall-clock time at that offset from UTC.
std::string FormatRFC3339(UtcTime t, Fraction fraction, std::int32_t offsetSeconds = 0);
// The current time with seconds and the local zone's offset.
std::string LocalRFC3339Now();

// What a reader accepts between the date and the time, and as the zone.
struct TimeLayout {
  char Separator = 'T';
  enum class Zone { ZOrOffset, OffsetOnly } ZoneForm = Zone::ZOrOffset;
};
// Date, separator, time, an optional fraction of the second ('.' or ','; digits
// past the ninth ignored), the zone; nothing may follow. Years 0000-9999.
std::optional<UtcTime> ParseRFC3339(std::string_view text, TimeLayout layout = {});

}  // namespace tw
