// Times in RFC 3339 text, with nanoseconds and zone offsets.
#ifndef VESKO_BASE_RFC3339_H_
#define VESKO_BASE_RFC3339_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesko {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// Instants are kept in nanoseconds since 1970 (years 1678 to 2261). The zero
// time that stored records use for "unset", 0001-01-01T00:00:00Z, lies
// outside that range and is represented by kZeroTime; formatting and parsing
// map the two onto each other.
inline constexpr TimePoint kZeroTime = TimePoint::min();
inline bool IsZeroTime(TimePoint t) { return t == kZeroTime; }

// An instant together with the zone offset it was written or is shown in.
struct ZonedTime {
  TimePoint time;                 // the instant (UTC based)
  int offset_seconds = 0;         // east of UTC
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// "2006-01-02T15:04:05.999999999Z07:00": the fraction without trailing
// zeros (no dot at all when whole), "Z" for a zero offset.
std::string FormatRFC3339Nano(TimePoint t, int offset_seconds = 0);
// "2006-01-02T15:04:05Z07:00": whole seconds (the fraction is dropped).
std::string FormatRFC3339(TimePoint t, int offset_seconds = 0);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)"; "t" and "z" are accepted
// for "T" and "Z", and a fraction of up to nine digits. Error texts:
// `parsing time "<text>": <reason>`.
Result<ZonedTime> ParseRFC3339(std::string_view text);

// The current time, UTC.
TimePoint Now();

}  // namespace vesko

#endif  // VESKO_BASE_RFC3339_H_
