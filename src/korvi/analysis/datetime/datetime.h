// Date-time parsers: the list-of-layouts parsers ("flexiblego" and the
// built-in "dateTimeOptional") and the Unix timestamp parsers ("unix_sec",
// "unix_milli", "unix_micro", "unix_nano"), plus the layout notation with
// which stored times are printed again.
//
// Layout notation: "%Y" four-digit year, "%m" two-digit month, "%d"
// two-digit day, "%H" hour (one or two digits when reading, two when
// printing), "%M" minute, "%S" second, "%f" the fraction ("." or "," and
// digits; reading accepts a fraction after every "%S" anyway, printing shows
// it without trailing zeros and not at all when zero), "%Z" zone as "Z" or
// "+hh:mm", "%z" numeric zone "+hhmm", "%%" a percent sign; every other byte
// stands for itself.
#ifndef KORVI_ANALYSIS_DATETIME_DATETIME_H_
#define KORVI_ANALYSIS_DATETIME_DATETIME_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"
#include "korvi/analysis/analysis.h"
#include "korvi/registry/cache.h"

namespace korvi::analysis::datetime {

// An instant as whole seconds since 1970-01-01T00:00:00Z and a nanosecond
// part (0 to 999999999): wide enough for every four-digit year, so that a
// time can be checked against the nanosecond range before it is narrowed.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;

  static Instant FromTimePoint(vesko::TimePoint t);
  // The time as nanoseconds since 1970, or nothing when it lies outside
  // 1677-09-21T00:12:43.145224192Z .. 2262-04-11T23:47:16.854775807Z.
  std::optional<vesko::TimePoint> ToTimePoint() const;

  friend bool operator==(const Instant&, const Instant&) = default;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// Default text form of an instant: "2006-01-02 15:04:05.999999999 +0000 UTC"
// (the fraction without trailing zeros, none when whole).
std::string InstantString(Instant t);

// The layout of times that arrive as time values: date, "T", time to the
// second, zone.
inline constexpr std::string_view kLayoutRFC3339 = "%Y-%m-%dT%H:%M:%S%Z";

// The six layouts of "dateTimeOptional", in the order they are tried.
const std::vector<std::string>& BuiltinLayouts();

// A text read with a layout: the instant and the zone offset it was written in.
struct LayoutTime {
  Instant instant;
  int offset_seconds = 0;
};

// Reads `text` with `layout`; the whole text must be consumed. Nothing when
// the text does not fit.
std::optional<LayoutTime> ParseWithLayout(std::string_view layout, std::string_view text);

// Prints `t`, shown at `offset_seconds` east of UTC, with `layout`.
std::string FormatWithLayout(Instant t, int offset_seconds, std::string_view layout);

// Prints a stored time with the layout name kept beside it: the timestamp
// parsers' names print the integer in their unit, any other name is a
// layout printed in UTC; an empty name prints RFC 3339 with nanoseconds.
std::string FormatStoredTime(vesko::TimePoint t, std::string_view layout);

// Tries the layouts in order; the first that reads the whole text wins and
// is reported as the layout.
class FlexibleParser final : public DateTimeParser {
 public:
  explicit FlexibleParser(std::vector<std::string> layouts) : layouts_(std::move(layouts)) {}
  vesko::Result<ParsedDateTime> ParseDateTime(std::string_view input) const override;
  const std::vector<std::string>& layouts() const { return layouts_; }

 private:
  std::vector<std::string> layouts_;
};

enum class TimestampUnit : std::int64_t {
  Seconds = 1000000000,
  Milliseconds = 1000000,
  Microseconds = 1000,
  Nanoseconds = 1,
};

// Reads a signed decimal integer count of `unit` since the epoch.
class TimestampParser final : public DateTimeParser {
 public:
  TimestampParser(TimestampUnit unit, std::string name) : unit_(unit), name_(std::move(name)) {}
  vesko::Result<ParsedDateTime> ParseDateTime(std::string_view input) const override;

 private:
  TimestampUnit unit_;
  std::string name_;
};

// Registered names.
inline constexpr std::string_view kFlexibleName = "flexiblego";
inline constexpr std::string_view kDateTimeOptionalName = "dateTimeOptional";
inline constexpr std::string_view kUnixSecName = "unix_sec";
inline constexpr std::string_view kUnixMilliName = "unix_milli";
inline constexpr std::string_view kUnixMicroName = "unix_micro";
inline constexpr std::string_view kUnixNanoName = "unix_nano";

// "flexiblego": reads "layouts", a JSON list whose text members become the
// layouts; "must specify layouts" when it is absent or not a list.
vesko::Result<std::shared_ptr<const DateTimeParser>> FlexibleParserConstructor(const registry::Config& config,
                                                                              registry::Cache& cache);

// Registers the six parsers. Safe to call more than once.
vesko::Status RegisterDateTimeParsers();

}  // namespace korvi::analysis::datetime

#endif  // KORVI_ANALYSIS_DATETIME_DATETIME_H_
