// Durations in their stored text form: a sequence of decimal numbers with an
// optional fraction and a unit ("1h2m3.5s", "250ms", "-1.5h", "0s").
// Units: "ns", "us", "µs", "μs", "ms", "s", "m", "h".
#ifndef VESKO_BASE_DURATION_H_
#define VESKO_BASE_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesko {

using Duration = std::chrono::nanoseconds;

// Shortest text that parses back to `d`: "0s" for zero, sub-second values in
// the largest unit below a second ("1.5µs", "250ms"), others as hours,
// minutes and seconds with a trailing fraction ("1h0m0.001s", "2m30s").
std::string FormatDuration(Duration d);

// Parses the text form. Errors: `time: invalid duration "<text>"`,
// `time: missing unit in duration "<text>"`,
// `time: unknown unit "<unit>" in duration "<text>"`.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace vesko

#endif  // VESKO_BASE_DURATION_H_
