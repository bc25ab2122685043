// `vesko search` without terms on a real terminal: the program runs in a
// detached tmux session against a fake server on 127.0.0.1 (an API and the
// /search WebSocket on one port, logging what it receives and answering
// canned result frames, stopped and started again on the same port) and,
// once, against a real `vesko listen`. An `xdg-open` script first on PATH
// records the URLs the screen opens.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/port.h"
#include "base/testing/temp_dir.h"
#include "cmd/tui/screen/tmux_testing.h"
#include "platform/httpd/httpd.h"

namespace vesko::cmd::tui::screen {
namespace {

namespace httpd = ::vesko::platform::httpd;
using namespace ::vesko::cmd::tui::screen::testing;  // NOLINT: the test support's names
using ::testing::HasSubstr;
using ::testing::Not;

TEST(SearchScreenTmux, SearchOpenCopyLoadMoreSortAndReconnect) {
  TmuxFakeServer fake;
  TmuxScreen tm({"-u", fake.URL(), "-t", "s3cret", "search"});
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  const std::string first = tm.Screen();
  EXPECT_THAT(first, HasSubstr("vesko"));
  EXPECT_THAT(first, HasSubstr("[Search]"));
  EXPECT_THAT(first, HasSubstr("●"));
  EXPECT_THAT(first, Not(HasSubstr("offline")));
  // The server notes the handshake after it has answered it: the screen
  // may show the connection first.
  ASSERT_TRUE(fake.WaitForConnections(1));
  ASSERT_EQ(fake.Handshakes().size(), 1u);
  EXPECT_EQ(fake.Handshakes()[0], (std::pair<std::string, std::string>{fake.URL(), "s3cret"}));

  // One frame per keystroke; the trailing blank is trimmed from the frame.
  tm.Type("rust ");
  ASSERT_TRUE(tm.WaitFor("15 results  12ms"));
  ASSERT_TRUE(fake.WaitForFrames(5));
  std::vector<std::string> frames = fake.Frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0], R"({"text":"r","highlight":"tui","limit":11})");
  EXPECT_EQ(frames[4], R"({"text":"rust","highlight":"tui","limit":11})");
  std::string screen = tm.Screen();
  EXPECT_THAT(screen, HasSubstr("[rust-lang.org] Rust page 0"));
  EXPECT_THAT(screen, HasSubstr("3h"));
  EXPECT_THAT(screen, HasSubstr("▶ rust"));

  // Down selects the first row; Enter opens it and records the visit with
  // the query as typed.
  tm.Keys("Down");
  ASSERT_TRUE(tm.WaitFor("· rust"));
  tm.Keys("Enter");
  ASSERT_TRUE(fake.WaitForHistory(1));
  const nlohmann::json visit = TmuxTestJSON(fake.History()[0]);
  EXPECT_EQ(visit["query"], "rust ");
  EXPECT_EQ(visit["url"], "http://rust-lang.org/p0");
  EXPECT_EQ(visit["title"], "Rust page 0");
  for (int i = 0; i < 600 && tm.Opened().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tm.Opened(), "1:http://rust-lang.org/p0\n");

  // y copies the URL through the terminal.
  tm.Keys("y");
  ASSERT_TRUE(tm.WaitFor("✓ URL copied"));
  for (int i = 0; i < 600 && tm.Out("show-buffer") != "http://rust-lang.org/p0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(tm.Out("show-buffer"), "http://rust-lang.org/p0");

  // The load-more row, and Enter on it (read after the ten Downs).
  for (int i = 0; i < 10; ++i) tm.Keys("Down");
  ASSERT_TRUE(tm.WaitFor("[ ▼ Load 10 more (5 remaining) ]"));
  const std::size_t before_more = fake.FrameCount();
  tm.Keys("Enter");
  ASSERT_TRUE(fake.WaitForFrames(before_more + 1));
  EXPECT_EQ(fake.Frames().back(), R"({"text":"rust","highlight":"tui","limit":21})");

  // Sorting by domain.
  tm.Keys("C-o");
  ASSERT_TRUE(tm.WaitFor("[domain]"));
  ASSERT_TRUE(fake.WaitForFrames(before_more + 2));
  EXPECT_EQ(TmuxTestJSON(fake.Frames().back())["sort"], "domain");
  ASSERT_TRUE(tm.WaitFor("docs.rs ─"));

  // Semantic search is off on this server.
  tm.Keys("C-e");
  ASSERT_TRUE(tm.WaitFor("! Semantic search is not enabled on this server"));

  // Too small a window, then the frame again.
  tm.Tmux("resize-window -t t -x 19 -y 13");
  ASSERT_TRUE(tm.WaitFor("Terminal too small"));
  EXPECT_THAT(tm.Screen(), HasSubstr("19×13"));
  tm.Tmux("resize-window -t t -x 120 -y 30");
  ASSERT_TRUE(tm.WaitFor("[Search]"));

  // A suggestion, run with Enter in the input.
  tm.Keys("Escape");
  ASSERT_TRUE(tm.WaitFor("▶ rust"));
  tm.Keys("C-u");
  ASSERT_TRUE(tm.WaitFor("Search your history"));
  tm.Type("rsut");
  ASSERT_TRUE(tm.WaitFor("did you mean: rust"));
  const std::size_t before_sugg = fake.FrameCount();
  tm.Keys("Enter");
  ASSERT_TRUE(fake.WaitForFrames(before_sugg + 1));
  EXPECT_EQ(fake.Frames().back(), R"({"text":"rust","highlight":"tui","limit":11,"sort":"domain"})");
  ASSERT_TRUE(tm.WaitFor("15 results"));

  // Blanking the input clears the list without a frame.
  const std::size_t before_blank = fake.FrameCount();
  tm.Keys("C-u");
  ASSERT_TRUE(tm.WaitFor("Search your history"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fake.FrameCount(), before_blank);

  // The server goes away and comes back.
  tm.Type("go");
  ASSERT_TRUE(tm.WaitFor("15 results"));
  fake.Stop();
  ASSERT_TRUE(tm.WaitFor("● offline · retrying…"));
  tm.Keys("C-u");
  ASSERT_TRUE(tm.WaitFor("Search is offline"));
  tm.Type("rust");
  // The screen dials again by itself (every 2 s), with no key pressed.
  fake.Restart();
  ASSERT_TRUE(fake.WaitForConnections(2));
  ASSERT_TRUE(tm.WaitGone("offline"));
  const std::size_t after_restart = fake.FrameCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(fake.FrameCount(), after_restart);  // not sent again by itself
  tm.Type("x");
  ASSERT_TRUE(fake.WaitForFrames(after_restart + 1));
  EXPECT_EQ(TmuxTestJSON(fake.Frames().back())["text"], "rustx");

  // A title's escape sequences other than its highlight never reach the terminal.
  const std::string pane_title = tm.Out("display-message -p -t t '#{pane_title}'");
  tm.Tmux("set-buffer " + vesko::testing::ShellQuote("unchanged"));
  tm.Keys("C-u");
  tm.Type("evil");
  ASSERT_TRUE(tm.WaitFor("Evil  word after"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(tm.Out("display-message -p -t t '#{pane_title}'"), pane_title);
  EXPECT_EQ(tm.Out("show-buffer"), "unchanged");
  const std::string styled = tm.Screen(true);
  const std::size_t word = styled.find("word");
  ASSERT_NE(word, std::string::npos);
  const std::size_t after = styled.find("after", word);
  ASSERT_NE(after, std::string::npos);
  // The title style comes back after the highlighted word.
  EXPECT_NE(styled.substr(word, after - word).find("\x1b["), std::string::npos) << styled.substr(word, after - word);

  tm.Keys("C-c");
  EXPECT_EQ(tm.WaitForExit(), "[exit 0]\n") << tm.Stderr() << "\n" << tm.Screen();
}

// The cells of a captured line (every character of the lines compared
// here takes one cell).
std::size_t TmuxTestCells(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string TmuxTestLineWith(const std::string& screen, std::string_view text) {
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) return line;
  }
  return {};
}

TEST(SearchScreenTmux, DetailsPaneAndItsKeys) {
  TmuxFakeServer fake;
  TmuxScreen tm({"-u", fake.URL(), "search"});
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  tm.Tmux("resize-window -t t -x 88 -y 30");
  tm.Type("rust");
  ASSERT_TRUE(tm.WaitFor("15 results"));
  tm.Keys("Down");
  ASSERT_TRUE(tm.WaitFor("· rust"));

  // v docks the pane beside the list: 47 cells of list, 40 of pane.
  tm.Keys("v");
  ASSERT_TRUE(tm.WaitFor("Preview of page 0"));
  std::string screen = tm.Screen();
  const std::string heading = TmuxTestLineWith(screen, "│ ▶ Preview");
  ASSERT_FALSE(heading.empty()) << screen;
  EXPECT_EQ(TmuxTestCells(heading.substr(0, heading.find("│ ▶ Preview"))), 47u) << heading;
  EXPECT_EQ(TmuxTestCells(heading), 87u) << heading;
  EXPECT_THAT(heading, ::testing::EndsWith("×"));
  EXPECT_THAT(screen, HasSubstr("│ http://rust-lang.org/p0"));
  EXPECT_THAT(screen, HasSubstr("│ Ann  ·  indexed 2h ago  ·  1 previous"));
  EXPECT_THAT(screen, HasSubstr("│ Content"));
  EXPECT_THAT(screen, HasSubstr("│ Heading 0"));
  // The long link breaks after one of its slashes; the script stays hidden.
  EXPECT_THAT(screen, HasSubstr("│ Read this at https://example.org/some/\n"));
  EXPECT_THAT(screen, HasSubstr("│ rather/long/path/to/page-0.html today."));
  EXPECT_THAT(screen, Not(HasSubstr("hidden()")));
  ASSERT_EQ(fake.CountRequests("GET /api/preview"), 1u);
  EXPECT_EQ(fake.Requests().back(), "GET /api/preview?url=http%3A%2F%2Frust-lang.org%2Fp0");

  // Tab gives the list the focus; five rows at once fetch one preview, of
  // the row the selection stops on, which the server does not have.
  tm.Keys("Tab");
  for (int i = 0; i < 600 && tm.Screen().find("▶ Preview") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  tm.Keys("j j j j j");
  ASSERT_TRUE(tm.WaitFor("Readable preview"));
  ASSERT_TRUE(tm.WaitFor("Text of page 5"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(fake.CountRequests("GET /api/preview"), 2u);
  EXPECT_EQ(fake.Requests().back(), "GET /api/preview?url=http%3A%2F%2Fdocs.rs%2Fp5");
  screen = tm.Screen();
  EXPECT_THAT(screen, HasSubstr("│ Rust page 5"));
  EXPECT_THAT(screen, HasSubstr("│ Readable preview unavailable: resource"));
  EXPECT_THAT(screen, HasSubstr("│ not found (404): no preview"));

  // Enter opens the selected row and records the visit; Esc closes the pane.
  tm.Keys("Enter");
  ASSERT_TRUE(fake.WaitForHistory(1));
  EXPECT_EQ(TmuxTestJSON(fake.History()[0])["url"], "http://docs.rs/p5");
  for (int i = 0; i < 600 && tm.Opened().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tm.Opened(), "1:http://docs.rs/p5\n");
  tm.Keys("Escape");
  for (int i = 0; i < 600 && tm.Screen().find("Preview") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(tm.Screen(), Not(HasSubstr("Preview")));
  EXPECT_THAT(tm.Screen(), HasSubstr("Rust page 5"));

  tm.Keys("C-c");
  EXPECT_EQ(tm.WaitForExit(), "[exit 0]\n") << tm.Stderr() << "\n" << tm.Screen();
}

TEST(SearchScreenTmux, NoTokenNoTokenHeader) {
  TmuxFakeServer fake;
  TmuxScreen tm({"-u", fake.URL(), "search"});
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  ASSERT_TRUE(fake.WaitForConnections(1));
  ASSERT_EQ(fake.Handshakes().size(), 1u);
  EXPECT_EQ(fake.Handshakes()[0], (std::pair<std::string, std::string>{fake.URL(), "-"}));
  tm.Keys("C-c");
  EXPECT_EQ(tm.WaitForExit(), "[exit 0]\n") << tm.Stderr() << "\n" << tm.Screen();
}

TEST(SearchScreenTmux, AgainstARealServer) {
  vesko::testing::TempDir server_dir;
  const std::string address = "127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
  const std::string bin = std::string(VESKO_BINARY_DIR) + "/vesko";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string data = "VESKO_DATA_DIR=" + (server_dir / "data").string();
    const std::string home = "HOME=" + server_dir.path().string();
    char* envp[] = {const_cast<char*>(data.c_str()), const_cast<char*>(home.c_str()),
                    const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("ASAN_OPTIONS=detect_leaks=0"), nullptr};
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execle(bin.c_str(), bin.c_str(), "listen", "--address", address.c_str(), static_cast<char*>(nullptr), envp);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  } reap{pid};
  const std::string url = "http://" + address;
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    up = std::system(("curl -sf -o /dev/null " + url + "/health").c_str()) == 0;
  }
  ASSERT_TRUE(up) << "the server never answered /health";
  ASSERT_EQ(std::system(("curl -sf -o /dev/null -H 'Origin: vesko://' --data 'url=http%3A%2F%2Fx.test%2Fkiwi&title=Kiwi+fruit"
                         "&text=kiwi+fruit+salad' " +
                         url + "/api/add")
                            .c_str()),
            0);
  TmuxScreen tm({"-u", url, "search"});
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  tm.Type("kiwi");
  ASSERT_TRUE(tm.WaitFor("1 result"));
  EXPECT_THAT(tm.Screen(), HasSubstr("Kiwi fruit"));
  EXPECT_THAT(tm.Screen(), HasSubstr("x.test"));
  tm.Keys("C-c");
  EXPECT_EQ(tm.WaitForExit(), "[exit 0]\n") << tm.Stderr() << "\n" << tm.Screen();
}

}  // namespace
}  // namespace vesko::cmd::tui::screen
