/*
 * Builds log events as single lines of JSON and hands them to a Manager. Logger::At compares the
 * level with a process-wide threshold and returns either a live Event or one with a null manager,
 * whose field calls and Msg do nothing. Field methods append escaped text to a buffer; Msg puts
 * level, time, caller and message in front of it and writes the line, so it has to come last.
 */
#include "logging/log.h"

#include <time.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "base/ascii.h"
#include "base/rfc3339.h"
#include "base/utf8.h"
#include "logging/caller.h"
#include "logging/manager.h"

namespace vesko::logging {
namespace {

// Relaxed order is enough, as only the level itself is shared and no other data is published
// through it.
std::atomic<std::int8_t> g_level{static_cast<std::int8_t>(Level::kInfo)};

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  char32_t cp;
  return DecodeUTF8(s, i, &cp);
}

// RFC 3339 with whole seconds in the local zone.
std::string LocalTimestamp() {
  const TimePoint now = Now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  struct tm tm_local;
  int offset = 0;
  // If the conversion fails, the offset stays 0 and the time is given in UTC.
  if (::localtime_r(&secs, &tm_local) != nullptr) offset = static_cast<int>(tm_local.tm_gmtoff);
  return FormatRFC3339(now, offset);
}

}  // namespace

std::string_view CallerFile(std::string_view path) {
  const std::size_t name = path.rfind('/');
  // A bare name stays whole, and a file right under the root loses its slash: "/a.cc" gives
  // "a.cc".
  if (name == std::string_view::npos || name == 0) return path.substr(name == 0 ? 1 : 0);
  const std::size_t dir = path.rfind('/', name - 1);
  // In "/b/logging/log.cc" the second slash from the right is at 2, giving "logging/log.cc"; a
  // path with no such slash is kept whole.
  return dir == std::string_view::npos ? path : path.substr(dir + 1);
}

Result<Level> ParseLevel(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::kTrace}, {"debug", Level::kDebug}, {"info", Level::kInfo},
      {"warn", Level::kWarn},   {"error", Level::kError}, {"fatal", Level::kFatal},
      {"panic", Level::kPanic}, {"disabled", Level::kDisabled},
  };
  for (const auto& [name, level] : kNames) {
    if (vesko::EqualFoldASCII(text, name)) return level;
  }
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // The whole text has to be a number that fits the int8_t a level is stored in, so "5x", "" and
  // "200" all fail.
  if (!text.empty() && ec == std::errc() && ptr == end && value >= -128 && value <= 127) {
    return static_cast<Level>(static_cast<std::int8_t>(value));
  }
  return Fail("invalid app.log_level");
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
    case Level::kPanic: return "panic";
    case Level::kDisabled: return "disabled";
    // Numeric levels that ParseLevel accepts may have no name; Msg then leaves out the level key.
    default: return {};
  }
}

void SetGlobalLevel(Level level) { g_level.store(static_cast<std::int8_t>(level), std::memory_order_relaxed); }
Level GlobalLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";  // keep the line valid JSON whatever the bytes
      // Skips a single byte, so a valid character right after a bad byte is still kept.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

Event::Event(Manager* out, Level level, std::source_location loc) : out_(out), level_(level), loc_(loc) {}

void Event::Key(std::string_view key) {
  // The comma comes first because time and caller always precede the fields, which lets Msg append
  // the buffer as it is.
  fields_.push_back(',');
  AppendJSONString(fields_, key);
  fields_.push_back(':');
}

Event& Event::Str(std::string_view key, std::string_view value) {
  if (!out_) return *this;
  Key(key);
  AppendJSONString(fields_, value);
  return *this;
}

Event& Event::Int(std::string_view key, std::int64_t value) {
  if (!out_) return *this;
  Key(key);
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), value);
  fields_.append(buf, r.ptr);
  return *this;
}

Event& Event::Uint(std::string_view key, std::uint64_t value) {
  if (!out_) return *this;
  Key(key);
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), value);
  fields_.append(buf, r.ptr);
  return *this;
}

Event& Event::Float(std::string_view key, double value) {
  if (!out_) return *this;
  Key(key);
  // JSON has no NaN or infinity, so these go out as strings to keep the line parseable; value !=
  // value holds just for NaN.
  if (value != value || value == 1.0 / 0.0 || value == -1.0 / 0.0) {
    AppendJSONString(fields_, value != value ? "NaN" : (value > 0 ? "+Inf" : "-Inf"));
  } else {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof(buf), value);
    fields_.append(buf, r.ptr);
  }
  return *this;
}

Event& Event::Bool(std::string_view key, bool value) {
  if (!out_) return *this;
  Key(key);
  fields_ += value ? "true" : "false";
  return *this;
}

Event& Event::Err(const ::vesko::Error& err) { return Str("error", err.text()); }

Event& Event::RawJSON(std::string_view key, std::string_view json) {
  if (!out_) return *this;
  Key(key);
  // Copied unescaped, so json has to be one complete JSON value without line breaks, or the event
  // line is broken.
  fields_.append(json);
  return *this;
}

void Event::Msg(std::string_view message) {
  if (!out_) return;
  std::string line;
  line.reserve(96 + fields_.size() + message.size());
  line += '{';
  if (const std::string_view name = LevelName(level_); !name.empty() && level_ != Level::kDisabled) {
    line += "\"level\":";
    AppendJSONString(line, name);
    line += ',';
  }
  line += "\"time\":";
  AppendJSONString(line, LocalTimestamp());
  line += ",\"caller\":";
  std::string caller(CallerFile(loc_.file_name()));
  caller += ':';
  caller += std::to_string(loc_.line());
  AppendJSONString(line, caller);
  if (!message.empty()) {
    line += ",\"message\":";
    AppendJSONString(line, message);
  }
  line += fields_;
  line += "}\n";
  Manager* out = out_;
  out_ = nullptr;  // an event is written once
  (void)out->Write(line);
}

Event Logger::At(Level level, std::source_location loc) const {
  const Level min = GlobalLevel();
  // A kDisabled threshold is tested by itself, so it silences every level whatever its number.
  if (level < min || min == Level::kDisabled || level == Level::kDisabled) return Event(nullptr, level, loc);
  return Event(out_, level, loc);
}

const Logger& Log() {
  // Built on first use, an initialisation that C++ makes thread-safe.
  static const Logger logger(&DefaultManager());
  return logger;
}

}  // namespace vesko::logging
