// The process logger: structured events at a level, written as one JSON line
// each to a log manager (see manager.h), which passes them on to standard
// error or a log file, as console text or as the JSON lines themselves.
//
//   logging::Warn().Str("oldPath", path).Msg("Configuration file found ...");
//
// Events below the process-wide minimum level cost one atomic load and build
// nothing.
#ifndef VESKO_LOGGING_LOG_H_
#define VESKO_LOGGING_LOG_H_

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesko::logging {

class Manager;

// Levels from least to most severe; the numbers are part of the interface
// (`app.log_level` also accepts a plain number from -128 to 127).
enum class Level : std::int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kNoLevel = 6,
  kDisabled = 7,
};

// Parses a level name in any letter case ("trace" ... "panic", "disabled")
// or a decimal number from -128 to 127. Aliases such as "warning" are the
// caller's business (see Manager::Prepare). Fails with "invalid app.log_level".
Result<Level> ParseLevel(std::string_view text);

// "trace", "debug", ... "panic"; "disabled"; the empty text for kNoLevel and
// for other numbers.
std::string_view LevelName(Level level);

// The process-wide minimum level; events below it are dropped. Set with an
// atomic store, read without a lock for every event.
void SetGlobalLevel(Level level);
Level GlobalLevel();

// One event being built. Obtain it from a Logger (or the free functions
// below), add fields, and finish it with Msg or Send; an event that is not
// finished writes nothing.
class Event {
 public:
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  Event(Event&&) = default;
  Event& operator=(Event&&) = default;

  bool enabled() const { return out_ != nullptr; }

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, std::int64_t value);
  Event& Uint(std::string_view key, std::uint64_t value);
  Event& Float(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  // The field "error" with the error's text.
  Event& Err(const ::vesko::Error& err);
  // A field whose value is already JSON text (an array, an object, ...).
  Event& RawJSON(std::string_view key, std::string_view json);

  // Writes the event with `message`.
  void Msg(std::string_view message);
  // Writes the event without a message.
  void Send() { Msg({}); }

 private:
  friend class Logger;
  Event(Manager* out, Level level, std::source_location loc);
  void Key(std::string_view key);

  Manager* out_ = nullptr;  // nullptr: disabled
  Level level_ = Level::kNoLevel;
  std::source_location loc_;
  std::string fields_;  // ",\"key\":value" for each field
};

// A logger writes its events to one manager.
class Logger {
 public:
  explicit Logger(Manager* out) : out_(out) {}

  Event At(Level level, std::source_location loc = std::source_location::current()) const;
  Event Trace(std::source_location loc = std::source_location::current()) const { return At(Level::kTrace, loc); }
  Event Debug(std::source_location loc = std::source_location::current()) const { return At(Level::kDebug, loc); }
  Event Info(std::source_location loc = std::source_location::current()) const { return At(Level::kInfo, loc); }
  Event Warn(std::source_location loc = std::source_location::current()) const { return At(Level::kWarn, loc); }
  Event Error(std::source_location loc = std::source_location::current()) const { return At(Level::kError, loc); }

 private:
  Manager* out_;
};

// The process logger, writing to DefaultManager().
const Logger& Log();

inline Event Trace(std::source_location loc = std::source_location::current()) { return Log().At(Level::kTrace, loc); }
inline Event Debug(std::source_location loc = std::source_location::current()) { return Log().At(Level::kDebug, loc); }
inline Event Info(std::source_location loc = std::source_location::current()) { return Log().At(Level::kInfo, loc); }
inline Event Warn(std::source_location loc = std::source_location::current()) { return Log().At(Level::kWarn, loc); }
inline Event Error(std::source_location loc = std::source_location::current()) { return Log().At(Level::kError, loc); }

// Appends `s` to `out` as a JSON string (quotes included).
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace vesko::logging

#endif  // VESKO_LOGGING_LOG_H_
