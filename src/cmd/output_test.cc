// The record writer behind --format, the terminal test, local timestamps
// and the yes/no prompt.
#include "cmd/output.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "cmd/prompt.h"
#include "cmd/scoped_env_test.h"

namespace vesko::cmd {
namespace {

using testenv::ScopedEnvVar;

TEST(OutputRecordWriter, JSONAndCSVThroughTheFormatFlag) {
  std::ostringstream out;
  auto w = NewRecordWriter(out, "json", {"url", "tags"});
  ASSERT_TRUE(w);
  const auto text = [](std::ostream&) { return Ok(); };
  ASSERT_TRUE(w->Write({{"url", "https://a.example/?q=<b>"}, {"tags", platform::record::Value::List{"a", "b"}}},
                       text));
  ASSERT_TRUE(w->Write({{"url", "https://b.example/"}}, text));
  ASSERT_TRUE(w->Close());
  // Keys come out as tags before url although the columns name url first; '<' and '>' are escaped,
  // and the record without tags has no such key instead of a null.
  EXPECT_EQ(out.str(),
            "[\n{\"tags\":[\"a\",\"b\"],\"url\":\"https://a.example/?q=\\u003cb\\u003e\"},\n"
            "{\"url\":\"https://b.example/\"}\n]\n");

  std::ostringstream csv;
  auto c = NewRecordWriter(csv, "csv", {"url", "tags"});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write({{"url", "https://a.example/?q=<b>"}, {"tags", platform::record::Value::List{"a", "b"}}},
                       text));
  ASSERT_TRUE(c->Close());
  // CSV follows the column order and leaves '<' alone. The list becomes the JSON text ["a","b"],
  // whose quotes are doubled inside one quoted field.
  EXPECT_EQ(csv.str(), "url,tags\nhttps://a.example/?q=<b>,\"[\"\"a\"\",\"\"b\"\"]\"\n");

  // Names match by exact case, so the upper-case form is refused.
  auto bad = NewRecordWriter(out, "JSON", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid --format \"JSON\": expected text, json, jsonl, or csv");
}

TEST(TerminalWriter, PipeDumbAndTerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // A capable TERM makes the pipe itself the reason for the false result, not the "dumb" rule.
    ScopedEnvVar term("TERM", "xterm-256color");
    EXPECT_FALSE(IsTerminalFd(fds[1]));
  }
  ::close(fds[0]);
  ::close(fds[1]);
  std::ostringstream s;
  EXPECT_FALSE(IsTerminalWriter(s));

  // A pseudo-terminal, as a terminal multiplexer gives its panes.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int pane = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(pane, 0);
  {
    ScopedEnvVar term("TERM", "tmux-256color");
    EXPECT_TRUE(IsTerminalFd(pane));
  }
  {
    // Same descriptor as above with only TERM changed, so this result comes from the variable
    // alone.
    ScopedEnvVar term("TERM", "dumb");
    EXPECT_FALSE(IsTerminalFd(pane));
  }
  ::close(pane);
  ::close(master);
}

TEST(LocalTimestamp, Format) {
  ScopedEnvVar tz("TZ", "UTC");
  ::tzset();
  // 1709802301 is 09:05:01 UTC on that day; the extra 900 ms are dropped, not rounded up to :02.
  EXPECT_EQ(FormatLocalTimestamp(TimePoint(std::chrono::seconds(1709802301)) + std::chrono::milliseconds(900)),
            "2024-03-07 09:05:01");
  {
    // POSIX zone strings count hours west of Greenwich, so CET-1 lies one hour east of UTC and 09
    // becomes 10. tzset follows the change because localtime_r need not reread TZ.
    ScopedEnvVar berlin("TZ", "CET-1");
    ::tzset();
    EXPECT_EQ(FormatLocalTimestamp(TimePoint(std::chrono::seconds(1709802301))), "2024-03-07 10:05:01");
  }
  ::tzset();
}

TEST(YesNoPrompt, Answers) {
  // `questions` is how often the prompt must be printed. An empty line takes the default, as does
  // the end of input; "nope" is no answer and asks again, so "nope\n" alone prints the question
  // twice and then ends on the default.
  struct Case {
    std::string input;
    bool default_yes;
    bool want;
    int questions;
  } cases[] = {
      {"\n", true, true, 1},        {" yes \n", true, true, 1}, {"YES\n", true, true, 1},
      {"Y\n", true, true, 1},       {"n\n", true, false, 1},    {"No\n", true, false, 1},
      {"nope\ny\n", false, true, 2}, {"", true, true, 1},        {"", false, false, 1},
      {"nope\n", false, false, 2},  {"\n", false, false, 1},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream err;
    EXPECT_EQ(YesNoPrompt(in, err, "Delete 3 documents?", c.default_yes), c.want) << c.input;
    std::string once = c.default_yes ? "Delete 3 documents? [Y/n] " : "Delete 3 documents? [y/N] ";
    std::string want;
    for (int i = 0; i < c.questions; ++i) want += once;
    EXPECT_EQ(err.str(), want) << c.input;
  }
}

}  // namespace
}  // namespace vesko::cmd
