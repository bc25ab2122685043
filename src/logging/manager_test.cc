/*
 * Exercises the log manager from settings to written bytes, mostly against an in-memory writer
 * that can pose as a colour terminal. The tests prepare and apply changes, log through a Logger
 * bound to the manager, and compare the text that arrives in the buffer or in files of a temporary
 * directory. Console formatting is tested apart from the manager by wrapping a buffer directly.
 * The minimum level and the environment belong to the whole process, so tests that alter them have
 * to set what they need and put back what others rely on.
 */
#include "logging/manager.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/rfc3339.h"
#include "base/testing/temp_dir.h"
#include "logging/caller.h"
#include "logging/log.h"

namespace vesko::logging {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Collects written bytes; may pretend to be a colour terminal.
class BufferWriter : public Writer {
 public:
  explicit BufferWriter(bool terminal = false) : terminal_(terminal) {}
  Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    data_.append(bytes);
    return Ok();
  }
  bool IsColorTerminal() const override { return terminal_; }
  // Returns a copy made under the lock, so the caller can examine it without holding up or racing
  // with a writer.
  std::string data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::string data_;
  bool terminal_;
};

// The final newline adds no empty entry: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A file that cannot be read counts as empty, so a log file that was never created simply
// contributes no lines.
std::string ReadAll(const std::filesystem::path& p) {
  auto r = ReadFile(p);
  return r ? *r : std::string();
}

// Sets an environment variable for one scope, or removes it when the value is null, and restores
// the former state at the end. The environment is shared by all threads, so use it only while no
// other thread reads or changes it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change below, because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; a string literal does.
  const char* name_;
  // Empty optional means the variable was unset, which differs from being set to an empty value.
  std::optional<std::string> old_;
};

// Level names ignore case but the aliases do not: "Trace" and "WARN" pass, "WARNING" and "ERR"
// fail. 128 is the first number above the accepted range, and "loud" with "yaml" reports the level
// because that is checked first.
TEST(PrepareTest, LevelsAndFormats) {
  struct Case {
    std::string level, format;
    std::optional<Level> want;  // nullopt: error
    std::string error;
  };
  const Case cases[] = {
      {"WARN", "", Level::kWarn, ""},
      {"warning", "text", Level::kWarn, ""},
      {"WARNING", "", std::nullopt, "invalid app.log_level"},
      {"err", "", Level::kError, ""},
      {"ERR", "", std::nullopt, "invalid app.log_level"},
      {"", "", Level::kDebug, ""},
      {"7", "", Level::kDisabled, ""},
      {"-1", "json", Level::kTrace, ""},
      {"128", "", std::nullopt, "invalid app.log_level"},
      {"Trace", "", Level::kTrace, ""},
      {"info", "JSON", std::nullopt, "invalid app.log_format"},
      {"loud", "yaml", std::nullopt, "invalid app.log_level"},
  };
  Manager manager(std::make_shared<BufferWriter>());
  for (const auto& c : cases) {
    // No file is named and the change is never applied, so neither the disk nor the process-wide
    // level is touched.
    auto change = manager.Prepare({c.level, c.format, ""});
    if (c.want) {
      ASSERT_TRUE(change.has_value()) << c.level << "/" << c.format << ": " << change.error().text();
      EXPECT_EQ(change->level(), *c.want) << c.level;
    } else {
      ASSERT_FALSE(change.has_value()) << c.level << "/" << c.format;
      EXPECT_EQ(change.error().text(), c.error);
    }
  }
}

// Opening creates a missing file but not its missing parent directories, so Prepare fails here,
// and the manager must go on writing to its first destination.
TEST(PrepareTest, UnopenableFileChangesNothing) {
  testing::TempDir dir;
  auto stderr_buf = std::make_shared<BufferWriter>();
  Manager manager(stderr_buf);
  auto change = manager.Prepare({"info", "", (dir / "missing/dir/log.txt").string()});
  ASSERT_FALSE(change.has_value());
  EXPECT_THAT(change.error().text(), HasSubstr("no such file or directory"));
  ASSERT_TRUE(manager.Write(R"({"level":"info","message":"still here"})"
                            "\n"));
  EXPECT_THAT(stderr_buf->data(), HasSubstr("still here"));
}

TEST(ConsoleWriterTest, LineLayout) {
  // Callers are printed relative to the working directory, so the expected paths depend on where
  // the test runs.
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string event, want;
  };
  // The cases fix the order of a line: time, level padded to six columns, caller, message, then
  // "error" ahead of the other fields by name, so zeta, error, alpha come out as error, alpha,
  // zeta. Absent parts vanish except the level, whose column stays blank. Values with spaces,
  // quotes or non-ASCII characters are quoted, while "/s?q=a" is left bare.
  const Case cases[] = {
      {R"({"level":"info","time":"2026-12-14T10:00:00+01:00","caller":")" + cwd +
           R"(/config/load.cc:42","message":"Config initialization complete","filename":"/etc/vesko/config.yml"})",
       "2026-12-14T10:00:00+01:00 | INFO   | config/load.cc:42 > Config initialization complete "
       "filename=/etc/vesko/config.yml"},
      {R"({"level":"error","time":"T","message":"m","zeta":1,"error":"boom now","alpha":true})",
       R"(T | ERROR  | m error="boom now" alpha=true zeta=1)"},
      {R"({"level":"debug","caller":"/elsewhere/x.cc:3","q":"a\"b","u":"é","list":[1,2]})",
       std::string("| DEBUG  | ") + std::filesystem::path("/elsewhere/x.cc").lexically_relative(cwd).string() +
           R"(:3 > list=[1,2] q="a\"b" u="é")"},
      {R"({"time":5,"message":"no level"})", "|        | no level"},
      // Numbers are written as the JSON reader prints them back.
      {R"({"level":"info","caller":"a/b.cc:9","message":"WEB","LoadTimeMS":7.858747,"Status":200,"URL":"/s?q=a"})",
       "| INFO   | a/b.cc:9 > WEB LoadTimeMS=7.858747 Status=200 URL=/s?q=a"},
      {R"({"f":1e-05,"g":100.0,"h":-0,"i":18446744073709551615,"j":-9223372036854775808,"l":2.5e3})",
       "|        | f=1e-05 g=100.0 h=0 i=18446744073709551615 j=-9223372036854775808 l=2500.0"},
      {R"({"big":123456789012345678901234567890,"neg":-12,"z":0,"t":false,"n":null})",
       "|        | big=1.2345678901234568e+29 n=null neg=-12 t=false z=0"},
      // Escapes in a flat event, then with a repeated key (the last one
      // counts), nested values, spaces.
      {R"({"message":"a\nb","q":"tab\there","s":"x\/y\u0041\u00e9\"\\"})",
       "|        | a\nb q=\"tab\\there\" s=\"x/yAé\\\"\\\\\""},
      {R"({"message":"a\nb","q":"tab\there","s":"x\/y\u0041\u00e9","d":1,"d":2,"o":{"b":1,"a":[]}})",
       "|        | a\nb d=2 o={\"a\":[],\"b\":1} q=\"tab\\there\" s=\"x/yAé\""},
      {R"( { "message" : "spaced" , "k" : "v" } )", "|        | spaced k=v"},
      {R"({"level":7,"error":{"x":1},"message":""})", R"(|        | error={"x":1})"},
      {R"({"message":"\ud83d\ude00","u":"\ufffd"})", "|        | \xf0\x9f\x98\x80 u=\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    // A fresh buffer for each case, so the comparison covers exactly one line and its single
    // newline.
    auto buf = std::make_shared<BufferWriter>();
    auto writer = NewConsoleWriterForTest(buf, false);
    ASSERT_TRUE(writer->Write(c.event + "\n"));
    EXPECT_EQ(buf->data(), c.want + "\n") << c.event;
  }
}

// Lines that are not one JSON object go out as they came.
TEST(ConsoleWriterTest, NotAnEvent) {
  // Each line breaks strict JSON in one way: a cut-off object, a raw control byte, invalid UTF-8,
  // a leading zero, an unknown escape, a second object, a trailing comma. 1E400 is well formed but
  // too large for a double, unlike the 30-digit integer in LineLayout, which still fits as a
  // rounded one.
  for (const std::string line : {"plain text\n", "{\"a\":1\n", "[1,2]\n", "{\"a\":\"\x01\"}\n", "{\"a\":\"\xff\"}\n",
                                 "{\"a\":01}\n", "{\"a\":\"\\x\"}\n", "{\"a\":1}{\"b\":2}\n", "{\"a\":1,}\n", "{\"k\":1E400}\n"}) {
    auto buf = std::make_shared<BufferWriter>();
    auto writer = NewConsoleWriterForTest(buf, false);
    ASSERT_TRUE(writer->Write(line));
    EXPECT_EQ(buf->data(), line);
  }
}

TEST(ConsoleWriterTest, Colours) {
  auto buf = std::make_shared<BufferWriter>();
  auto writer = NewConsoleWriterForTest(buf, true);
  // The event carries no newline, yet the expected text ends with one: the console writer supplies
  // it.
  ASSERT_TRUE(writer->Write(R"({"level":"warn","time":"T","caller":"/x.cc:1","message":"hot","error":"e","k":"v"})"));
  EXPECT_EQ(buf->data(),
            "T | \x1b[1m\x1b[38;5;11mWARN  \x1b[0m | "
            "\x1b[1m" +
                std::filesystem::path("/x.cc").lexically_relative(std::filesystem::current_path()).string() +
                ":1\x1b[0m\x1b[36m >\x1b[0m \x1b[1mhot\x1b[0m "
                "\x1b[36merror=\x1b[0m\x1b[1m\x1b[31me\x1b[0m \x1b[36mk=\x1b[0mv\n");
}

TEST(ConsoleWriterTest, ColourDecision) {
  const std::string event = R"({"level":"info","message":"x"})";
  struct Case {
    bool terminal, color_off;
    const char* no_color;  // nullptr: unset
    bool want_color;
  };
  // Colour needs a terminal, no color_off and no NO_COLOR. An empty NO_COLOR still counts as
  // present, which is why the second case expects none.
  const Case cases[] = {
      {true, false, nullptr, true},
      {true, false, "", false},
      {true, false, "1", false},
      {false, false, nullptr, false},
      {true, true, nullptr, false},
  };
  for (const auto& c : cases) {
    // Must come before NewConsoleWriter, which reads the environment once when the writer is made.
    ScopedEnv env("NO_COLOR", c.no_color);
    auto buf = std::make_shared<BufferWriter>(c.terminal);
    auto writer = NewConsoleWriter(buf, c.color_off);
    ASSERT_TRUE(writer->Write(event));
    EXPECT_EQ(buf->data().find('\x1b') != std::string::npos, c.want_color)
        << c.terminal << c.color_off << (c.no_color ? c.no_color : "unset");
  }
}

TEST(ManagerTest, FileGetsPlainTextEvenOnTerminal) {
  // With NO_COLOR removed and a colour terminal behind the manager, only the file destination can
  // account for the missing colour.
  ScopedEnv env("NO_COLOR", nullptr);
  testing::TempDir dir;
  auto term = std::make_shared<BufferWriter>(/*terminal=*/true);
  Manager manager(term);
  const auto path = dir / "vesko.log";
  auto change = manager.Prepare({"info", "text", path.string()});
  ASSERT_TRUE(change.has_value()) << change.error().text();
  ASSERT_TRUE(change->Apply());
  // The logger holds the manager, not a destination, so this same object follows the later switch
  // back to the terminal.
  Logger log(&manager);
  log.Info().Str("k", "v").Msg("to file");
  const std::string text = ReadAll(path);
  EXPECT_THAT(text, HasSubstr("| INFO   |"));
  EXPECT_THAT(text, HasSubstr("to file k=v"));
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  // Expects exactly 0640, which needs a umask that leaves those bits alone, such as 022.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);

  // Without a file, on a terminal: colour.
  auto plain = manager.Prepare({"info", "", ""});
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(plain->Apply());
  log.Info().Msg("to terminal");
  EXPECT_THAT(term->data(), HasSubstr("\x1b[1mto terminal\x1b[0m"));
  EXPECT_THAT(ReadAll(path), Not(HasSubstr("to terminal")));
  ASSERT_TRUE(manager.Close());
}

// Apply hands the writer and file to the manager and leaves the change empty. A second Apply is
// therefore refused, while Close finds nothing to do and succeeds; after Close, Apply is refused
// for the same reason.
TEST(ManagerTest, ApplyTwiceAndCloseAfterApply) {
  Manager manager(std::make_shared<BufferWriter>());
  auto change = manager.Prepare({"info", "json", ""});
  ASSERT_TRUE(change.has_value());
  ASSERT_TRUE(change->Apply());
  auto again = change->Apply();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "logging change already applied or closed");
  EXPECT_TRUE(change->Close());

  auto closed = manager.Prepare({"info", "json", ""});
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->Close());
  EXPECT_FALSE(closed->Apply().has_value());
}

TEST(ManagerTest, JsonLinesAndLevels) {
  auto buf = std::make_shared<BufferWriter>();
  Manager manager(buf);
  // "warning" becomes kWarn (2), so the Info event (1) below is dropped and exactly one line
  // remains.
  auto change = manager.Prepare({"warning", "json", ""});
  ASSERT_TRUE(change.has_value());
  ASSERT_TRUE(change->Apply());
  Logger log(&manager);
  log.Info().Msg("dropped");
  // The newline inside the value has to be escaped, or the event would take up two lines and the
  // count below would be wrong.
  log.Warn().Str("path", "a\nb").Int("n", -3).Bool("b", true).Err(::vesko::Error("bad")).Msg("kept");
  const auto lines = Lines(buf->data());
  ASSERT_EQ(lines.size(), 1u) << buf->data();
  const auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["level"], "warn");
  EXPECT_EQ(j["message"], "kept");
  EXPECT_EQ(j["path"], "a\nb");
  EXPECT_EQ(j["n"], -3);
  EXPECT_EQ(j["b"], true);
  EXPECT_EQ(j["error"], "bad");
  // The parent directory and the file, never the build machine's path.
  EXPECT_THAT(j["caller"].get<std::string>(), ::testing::StartsWith("logging/manager_test.cc:"));
  EXPECT_TRUE(ParseRFC3339(j["time"].get<std::string>()).has_value());
  // The level outlives this manager, so kWarn must not be left behind to drop other tests' Info
  // events.
  SetGlobalLevel(Level::kInfo);
}

TEST(CallerFileTest, ParentDirectoryAndName) {
  struct Case {
    std::string_view path, want;
  };
  // At most the last two path components are kept; a name directly under the root loses its slash.
  for (const Case& c : {
           Case{"../../checkout/src/server/webserver/request_log.cc", "webserver/request_log.cc"},
           Case{"/home/build/vesko/src/logging/log.cc", "logging/log.cc"},
           Case{"cmd/main.cc", "cmd/main.cc"},
           Case{"main.cc", "main.cc"},
           Case{"/main.cc", "main.cc"},
       }) {
    EXPECT_EQ(CallerFile(c.path), c.want) << c.path;
  }
}

// Eight threads log while the destination moves between two files and
// standard error: every line arrives exactly once, whole.
TEST(ManagerTest, SwitchingUnderConcurrentWritersLosesNoLine) {
  testing::TempDir dir;
  auto buf = std::make_shared<BufferWriter>();
  Manager manager(buf);
  Logger log(&manager);
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  {
    // Switches to JSON before any writer starts, since console text in the buffer could not be
    // parsed below.
    auto first = manager.Prepare({"info", "json", ""});
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->Apply());
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, t] {
      // Padding makes each line well over 100 bytes, and its length is compared later to detect
      // damage.
      const std::string pad(100, 'x');
      // The pair (t, i) is unique among the 8 * 2000 = 16000 events, which lets the check
      // recognise a repeated line.
      for (int i = 0; i < kLines; ++i) log.Info().Int("t", t).Int("i", i).Str("pad", pad).Msg("line");
    });
  }
  std::thread switcher([&] {
    int n = 0;
    while (!done.load()) {
      std::string file;
      // Goes round a.log, b.log and standard error for n = 0, 1, 2, then a.log again. Files are
      // opened for appending, so returning to one keeps its earlier lines.
      if (n % 3 != 2) file = (dir / (n % 3 == 0 ? "a.log" : "b.log")).string();
      auto change = manager.Prepare({"info", "json", file});
      ASSERT_TRUE(change.has_value()) << change.error().text();
      ASSERT_TRUE(change->Apply()) << "switch " << n;
      ++n;
    }
  });
  // The switcher is stopped only after the writers have finished, so the destination can keep
  // moving for as long as lines are being written.
  for (auto& w : writers) w.join();
  done = true;
  switcher.join();
  ASSERT_TRUE(manager.Close());

  std::set<std::pair<int, int>> seen;
  int total = 0;
  for (const std::string& text : {buf->data(), ReadAll(dir / "a.log"), ReadAll(dir / "b.log")}) {
    for (const auto& line : Lines(text)) {
      // With exceptions turned off, a broken line parses to a discarded value, which is not an
      // object and fails the next check with the line's text.
      const auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(j.is_object()) << "torn line: " << line;
      ASSERT_EQ(j["pad"].get<std::string>().size(), 100u);
      seen.emplace(j["t"].get<int>(), j["i"].get<int>());
      ++total;
    }
  }
  // Both counts are needed: one lost line and one duplicate would still total 16000, but only
  // 15999 pairs would be distinct.
  EXPECT_EQ(total, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace vesko::logging
