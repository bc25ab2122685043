// The mouse inside the overlays and on the History, Rules and Add tabs of
// `vesko search` on a real terminal: the program runs under tmux against
// the fake server and receives SGR mouse reports as a terminal sends them
// (ESC [ < button ; column ; row M for a press, m for a release, counted
// from 1); the tests find their targets in the screen read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/tui/screen/tmux_testing.h"
#include "platform/terminal/width.h"

namespace vesko::cmd::tui::screen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TmuxFakeServer;
using testing::TmuxScreen;

using OverlayTmuxSpot = testing::TmuxSpot;

// The program under tmux, 120 by 30 cells, against its own fake server.
class OverlayTmuxSession : public testing::TmuxSession {
 public:
  using TmuxSession::TmuxSession;

  // The left column and width of the box whose top border is on row `y`.
  std::pair<int, int> BoxAt(int y) {
    const std::string screen = tm->Screen();
    const OverlayTmuxSpot l = testing::TmuxFind(screen, "╭", y);
    const OverlayTmuxSpot r = testing::TmuxFind(screen, "╮", y);
    EXPECT_EQ(l.row, y);
    EXPECT_EQ(r.row, y);
    return {l.col, r.col - l.col + 1};
  }
  void Quit() {
    tm->Keys("C-c");
    EXPECT_EQ(tm->WaitForExit(), "[exit 0]\n") << tm->Stderr();
  }
};

// The contents of every tui.yaml below `dir`, one after the other.
std::string OverlayTmuxTuiYaml(const std::filesystem::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "tui.yaml") out += it->path().string() + ":\n" + vesko::testing::ReadFileText(it->path());
  }
  return out;
}

TEST(OverlayMouseTmux, PickerCloseMarkRestoresTheThemeAndSettingsRowsTakeTwoClicks) {
  OverlayTmuxSession s;
  TmuxScreen& tm = *s.tm;
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  const std::string header = testing::TmuxLines(tm.Screen(true)).at(0);
  const std::string yaml = OverlayTmuxTuiYaml(tm.Path("home"));

  // Browse: the light mode and a light theme change the colours.
  tm.Keys("C-t");
  const OverlayTmuxSpot mode = s.Where("Mode: ");
  const std::string mode_row = testing::TmuxLines(tm.Screen(true)).at(static_cast<std::size_t>(mode.row));
  const OverlayTmuxSpot light = s.Where(" light ", mode.row);
  ASSERT_EQ(light.row, mode.row);
  s.Click(light.col + 2, light.row);
  ASSERT_TRUE(s.WaitRow(mode.row, "[light]"));
  const OverlayTmuxSpot list = s.Where("Light Themes");
  s.Click(list.col + 6, list.row + 2);
  ASSERT_TRUE(s.WaitRow(list.row + 2, "▸"));
  // The picker itself is drawn in the previewed theme's colours.
  EXPECT_NE(testing::TmuxLines(tm.Screen(true)).at(static_cast<std::size_t>(mode.row)), mode_row);

  // The close mark takes it all back; nothing is written.
  const OverlayTmuxSpot mark = s.Where("[x]");
  s.Click(mark.col + 1, mark.row);
  ASSERT_TRUE(s.WaitGone("Dark Themes"));
  EXPECT_EQ(testing::TmuxLines(tm.Screen(true)).at(0), header);
  EXPECT_EQ(OverlayTmuxTuiYaml(tm.Path("home")), yaml);

  // Settings: a first click on a key row highlights it, a second starts
  // capture mode.
  tm.Keys("C-s");
  const OverlayTmuxSpot keys = s.Where("Keybindings");
  s.Click(keys.col + 4, keys.row + 3);
  ASSERT_TRUE(s.WaitRow(keys.row + 3, "▸"));
  EXPECT_THAT(tm.Screen(), Not(HasSubstr("Press a key...")));
  s.Click(keys.col + 4, keys.row + 3);
  ASSERT_TRUE(s.WaitRow(keys.row + 3, "Press a key..."));
  tm.Keys("Escape");  // the default key back: nothing changes
  ASSERT_TRUE(s.WaitGone("Press a key..."));
  tm.Keys("Escape");
  ASSERT_TRUE(s.WaitGone("Keybindings"));
  s.Quit();
}

TEST(OverlayMouseTmux, DeleteDialogLeftHalfCancelsRightHalfDeletes) {
  OverlayTmuxSession s([](TmuxFakeServer& f) { f.RouteJSON("POST /api/delete", 200, R"({"deleted":1})"); });
  TmuxScreen& tm = *s.tm;
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  tm.Type("rust");
  ASSERT_TRUE(tm.WaitFor("15 results"));
  const OverlayTmuxSpot row = s.Where("Rust page 1");
  s.Click(40, row.row);
  ASSERT_TRUE(tm.WaitFor("Text of page 1"));

  for (const bool right : {false, true}) {
    tm.Keys("C-d");
    const OverlayTmuxSpot title = s.Where("Delete Result");
    const auto [x, w] = s.BoxAt(title.row - 2);
    const int buttons = title.row + 4;
    ASSERT_TRUE(s.WaitRow(buttons, " Delete "));
    s.Click(right ? x + w / 2 : x + w / 2 - 1, buttons);
    ASSERT_TRUE(s.WaitGone("Delete Result"));
    if (!right) {
      s.Settle();
      EXPECT_EQ(s.fake.CountRequests("POST /api/delete"), 0u);
    }
  }
  ASSERT_TRUE(s.fake.WaitForRequests("POST /api/delete", 1));
  EXPECT_EQ(testing::TmuxTestJSON(s.fake.LastBody("POST /api/delete")),
            testing::TmuxTestJSON(R"({"query":"url:\"http://docs.rs/p1\""})"));
  ASSERT_TRUE(tm.WaitFor("Result deleted"));
  s.Quit();
}

TEST(OverlayMouseTmux, HistoryRulesAndAddTabs) {
  OverlayTmuxSession s([](TmuxFakeServer& f) {
    f.RouteJSON("GET /api/history", 200,
                R"({"documents":[{"query":"kiwi","title":"Kiwi facts","url":"http://kiwi.test/a"},)"
                R"({"query":"","title":"Banana","url":"http://banana.test/b"}]})");
    f.RouteJSON("GET /api/rules", 200,
                R"({"skip":["ads.test"],"priority":["docs.rs/*","a.test"],"versioning":[],"allow":[],)"
                R"("aliases":{"gh":"github.com"}})");
    f.RouteJSON("POST /api/rules", 200, "");
    f.RouteJSON("POST /api/add", 200, "");
  });
  TmuxScreen& tm = *s.tm;
  ASSERT_TRUE(tm.WaitFor("Type to search"));

  // History: a first click highlights, a second opens through the script,
  // with no visit posted.
  const OverlayTmuxSpot tab = s.Where("History");
  s.Click(tab.col + 1, tab.row);
  ASSERT_TRUE(tm.WaitFor("2 history items"));
  const OverlayTmuxSpot banana = s.Where("Banana", 2);
  s.Click(banana.col + 1, banana.row);
  ASSERT_TRUE(s.WaitRow(banana.row, "┃"));  // the highlight's bar
  s.Settle();
  EXPECT_TRUE(tm.Opened().empty());
  s.Click(banana.col + 1, banana.row + 1);
  for (int i = 0; i < 600 && tm.Opened().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tm.Opened(), "1:http://banana.test/b\n");
  s.Settle();
  EXPECT_EQ(s.fake.CountRequests("POST /api/history"), 0u);

  // Rules: a click on a section's form starts a new entry there.
  const OverlayTmuxSpot rules_tab = s.Where("Rules");
  s.Click(rules_tab.col + 1, rules_tab.row);
  ASSERT_TRUE(tm.WaitFor("4 rules"));
  const OverlayTmuxSpot prio = s.Where("Priority Patterns");
  s.Click(prio.col + 4, prio.row + 1);
  s.Settle();
  tm.Type("new.test");
  tm.Keys("Enter");
  ASSERT_TRUE(s.fake.WaitForRequests("POST /api/rules", 1));
  EXPECT_EQ(testing::TmuxTestQueryValue(s.fake.LastBody("POST /api/rules"), "priority"),
            "docs.rs/*\na.test\nnew.test");
  EXPECT_EQ(testing::TmuxTestQueryValue(s.fake.LastBody("POST /api/rules"), "skip"), "ads.test");
  ASSERT_TRUE(tm.WaitFor("Rules saved"));

  // A click on a row highlights it; the wheel stays in its section.
  const OverlayTmuxSpot row = s.Where("a.test", prio.row);
  s.Click(row.col, row.row);
  ASSERT_TRUE(s.WaitRow(row.row, "▸ a.test"));
  tm.Raw(fmt::format("\x1b[<65;{};{}M", row.col + 1, row.row + 1));
  s.Settle();
  EXPECT_THAT(testing::TmuxLines(tm.Screen()).at(static_cast<std::size_t>(row.row)), HasSubstr("▸ a.test"));
  // Delete acts on the highlighted row of that section.
  tm.Keys("C-d");
  ASSERT_TRUE(tm.WaitFor("Delete Rule"));
  tm.Keys("y");
  ASSERT_TRUE(s.fake.WaitForRequests("POST /api/rules", 2));
  EXPECT_EQ(testing::TmuxTestQueryValue(s.fake.LastBody("POST /api/rules"), "priority"), "docs.rs/*");

  // Add: a click on Submit submits what the form holds.
  const OverlayTmuxSpot add_tab = s.Where("Add ");
  s.Click(add_tab.col + 1, add_tab.row);
  ASSERT_TRUE(tm.WaitFor("Add Document"));
  tm.Type("example.org/x");
  const OverlayTmuxSpot title = s.Where("Title:");
  s.Click(title.col + 1, title.row);
  s.Settle();
  tm.Type("Ex");
  const OverlayTmuxSpot submit = s.Where("Submit");
  s.Click(submit.col + 1, submit.row);
  ASSERT_TRUE(tm.WaitFor("Document added"));
  EXPECT_EQ(s.fake.LastBody("POST /api/add"), "text=&title=Ex&url=https%3A%2F%2Fexample.org%2Fx");
  s.Quit();
}

}  // namespace
}  // namespace vesko::cmd::tui::screen
