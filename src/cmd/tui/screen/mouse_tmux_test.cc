// The mouse on `vesko search` on a real terminal: the program runs under
// tmux against the fake server and receives SGR mouse reports as a terminal
// sends them (ESC [ < button ; column ; row M for a press or motion, m for a
// release, columns and rows counted from 1); the tests read the screen back
// and find their targets in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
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
using testing::TmuxTestJSON;

using MouseTmuxSpot = testing::TmuxSpot;
using MouseTmuxSession = testing::TmuxSession;

TEST(MouseTmux, WheelClicksSuggestionInputAndQuitHint) {
  MouseTmuxSession s;
  TmuxScreen& tm = *s.tm;
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  tm.Type("rust");
  ASSERT_TRUE(tm.WaitFor("15 results"));

  // One row per notch: the third notch selects the third row.
  for (int i = 0; i < 3; ++i) s.Wheel(20, 10, true);
  ASSERT_TRUE(tm.WaitFor("Text of page 2"));
  tm.Keys("Enter");
  ASSERT_TRUE(s.fake.WaitForHistory(1));
  EXPECT_EQ(TmuxTestJSON(s.fake.History()[0])["url"], "http://rust-lang.org/p2");

  // The wheel stops at the last row, the load-more row: Enter loads more.
  const std::size_t before_more = s.fake.FrameCount();
  for (int i = 0; i < 15; ++i) s.Wheel(20, 10, true);
  ASSERT_TRUE(tm.WaitFor("[ ▼ Load 10 more (5 remaining) ]"));
  tm.Keys("Enter");
  ASSERT_TRUE(s.fake.WaitForFrames(before_more + 1));
  EXPECT_EQ(s.fake.Frames().back(), R"({"text":"rust","highlight":"tui","limit":21})");
  ASSERT_TRUE(tm.WaitFor("Rust page 10"));  // where the load-more row was

  // One click selects a row, the second opens it: once, with the visit
  // recorded.
  const MouseTmuxSpot nine = s.Where("Rust page 9");
  s.Click(40, nine.row);
  ASSERT_TRUE(tm.WaitFor("Text of page 9"));
  s.Click(40, s.Where("Rust page 9").row);
  ASSERT_TRUE(s.fake.WaitForHistory(2));
  EXPECT_EQ(TmuxTestJSON(s.fake.History()[1])["url"], "http://docs.rs/p9");

  // The did-you-mean line runs its query with the first page's limit.
  tm.Keys("Escape");
  ASSERT_TRUE(tm.WaitFor("▶ rust"));
  tm.Keys("C-u");
  ASSERT_TRUE(tm.WaitFor("Search your history"));
  tm.Type("rsut");
  const MouseTmuxSpot sugg = s.Where("did you mean: rust");
  const std::size_t before_sugg = s.fake.FrameCount();
  s.Click(sugg.col + 16, sugg.row);
  ASSERT_TRUE(s.fake.WaitForFrames(before_sugg + 1));
  EXPECT_EQ(s.fake.Frames().back(), R"({"text":"rust","highlight":"tui","limit":11})");
  ASSERT_TRUE(tm.WaitFor("15 results"));

  // A click past the end of the query puts the cursor at its end; one on a
  // character puts it there.
  s.Click(70, 2);
  tm.Type("x");
  ASSERT_TRUE(tm.WaitFor("▶ rustx"));
  s.Click(5, 2);
  tm.Type("y");
  ASSERT_TRUE(tm.WaitFor("▶ ryustx"));
  ASSERT_TRUE(s.fake.WaitForFrames(before_sugg + 3));
  EXPECT_EQ(TmuxTestJSON(s.fake.Frames().back())["text"], "ryustx");

  // The two rows opened were opened once each.
  EXPECT_EQ(s.OpenedCount(), 2u) << tm.Opened();
  EXPECT_THAT(tm.Opened(), HasSubstr("1:http://docs.rs/p9\n"));

  // The quit hint ends the program.
  s.Click(70, 2);
  tm.Keys("C-u");
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  const MouseTmuxSpot quit = s.Where("quit", 29);
  s.Click(quit.col + 1, quit.row);
  EXPECT_EQ(tm.WaitForExit(), "[exit 0]\n");
}

TEST(MouseTmux, ScrollbarAndLoadMoreRow) {
  MouseTmuxSession s;
  TmuxScreen& tm = *s.tm;
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  tm.Type("rust");
  ASSERT_TRUE(tm.WaitFor("15 results"));

  // A press on the scrollbar's last row scrolls to the bottom and selects
  // the row holding the middle line of the view (screen row 4 + 12).
  s.Press(118, 27);
  s.Release(118, 27);
  const MouseTmuxSpot more = s.Where("[ ▼ Load 10 more (5 remaining) ]");
  EXPECT_EQ(more.row, 27);
  {
    const std::vector<std::string> lines = testing::TmuxLines(tm.Screen());
    int middle = -1;
    for (int r = 16; r >= 4 && middle < 0; --r) {
      const std::string& line = lines[static_cast<std::size_t>(r)];
      const std::size_t at = line.find("Rust page ");
      if (at != std::string::npos) middle = std::stoi(line.substr(at + 10));
    }
    ASSERT_GE(middle, 0);
    EXPECT_THAT(tm.Screen(), HasSubstr("Text of page " + std::to_string(middle)));
  }

  // The load-more row: a right-click does nothing, one click selects it,
  // the second loads ten more.
  const std::size_t before = s.fake.FrameCount();
  s.RightClick(20, more.row);
  s.Click(20, more.row);
  s.Click(20, more.row);
  ASSERT_TRUE(s.fake.WaitForFrames(before + 1));
  EXPECT_EQ(s.fake.Frames()[before], R"({"text":"rust","highlight":"tui","limit":21})");
  ASSERT_TRUE(tm.WaitFor("Rust page 10"));
  EXPECT_THAT(tm.Screen(), Not(HasSubstr("Copy URL")));

  // A press on the top row scrolls to the top; motion drags, the release
  // off the column ends the drag, and later motion scrolls nothing.
  s.Press(118, 4);
  ASSERT_TRUE(tm.WaitFor("Rust page 0"));
  s.Motion(118, 15);
  s.Motion(40, 15);
  s.Release(40, 15);
  s.Motion(118, 27);
  s.Settle();
  const std::string screen = tm.Screen();
  EXPECT_THAT(screen, Not(HasSubstr("Rust page 0")));
  EXPECT_THAT(screen, Not(HasSubstr("Rust page 14")));
}

TEST(MouseTmux, ContextMenuAtThePointer) {
  MouseTmuxSession s;
  TmuxScreen& tm = *s.tm;
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  tm.Type("rust");
  ASSERT_TRUE(tm.WaitFor("15 results"));

  // The menu's top-left corner is the cell clicked; the row is selected.
  const MouseTmuxSpot one = s.Where("Rust page 1");
  s.RightClick(10, one.row);
  const MouseTmuxSpot corner = s.Where("╭");
  EXPECT_EQ(corner.row, one.row);
  EXPECT_EQ(corner.col, 10);
  // Its entries begin on the second row inside the border.
  EXPECT_EQ(s.Where("Open", one.row).row, one.row + 2);
  EXPECT_EQ(s.Where("Delete", one.row).row, one.row + 7);
  tm.Keys("Escape");
  ASSERT_TRUE(s.WaitGone("Copy URL"));

  // Near the bottom-right corner the menu is pushed back onto the screen.
  s.RightClick(116, 26);
  ASSERT_TRUE(tm.WaitFor("Copy URL"));
  const std::vector<std::string> lines = testing::TmuxLines(tm.Screen());
  ASSERT_EQ(lines.size(), 30u);
  const MouseTmuxSpot bottom = testing::TmuxFind(tm.Screen(), "╯", 20);
  EXPECT_EQ(bottom.row, 29);
  EXPECT_EQ(bottom.col, 118);
  const MouseTmuxSpot top = testing::TmuxFind(tm.Screen(), "╭", 10);
  EXPECT_LT(top.row, 26);
  EXPECT_LT(top.col, 116);

  // Dragged by its top border, the menu moves; a click outside closes it.
  const MouseTmuxSpot handle = testing::TmuxFind(tm.Screen(), "≡", top.row);
  ASSERT_EQ(handle.row, top.row);
  s.Press(handle.col, handle.row);
  s.Motion(handle.col - 20, handle.row - 10);
  s.Release(handle.col - 20, handle.row - 10);
  // The handle's old row also lies below the new one: wait for the move
  // itself before reading where it went.
  ASSERT_TRUE(s.WaitRow(handle.row - 10, "≡"));
  const MouseTmuxSpot moved = s.Where("≡", handle.row - 10);
  EXPECT_EQ(moved.row, handle.row - 10);
  EXPECT_EQ(moved.col, handle.col - 20);
  s.Click(2, 28);
  ASSERT_TRUE(s.WaitGone("Copy URL"));
}

TEST(MouseTmux, DockedDetailsPane) {
  MouseTmuxSession s([](TmuxFakeServer& fake) {
    // A long readable preview, one numbered paragraph a line.
    fake.Route("GET /api/preview", [](platform::httpd::ResponseWriter& w, platform::httpd::Request& r,
                                      const std::string&) {
      const std::string url = testing::TmuxTestQueryValue(r.raw_query, "url");
      const std::string n = url.substr(url.rfind("/p") + 2);
      std::string html;
      for (int i = 0; i < 60; ++i) html += fmt::format("<p>Para {}.{}</p>", n, i);
      const nlohmann::json preview = {{"title", "Preview of page " + n}, {"content", html}, {"template", "readable"}};
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(preview.dump());
    });
  });
  TmuxScreen& tm = *s.tm;
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  tm.Type("rust");
  ASSERT_TRUE(tm.WaitFor("15 results"));
  s.Click(30, s.Where("Rust page 1").row);
  ASSERT_TRUE(tm.WaitFor("Text of page 1"));
  tm.Keys("v");
  ASSERT_TRUE(tm.WaitFor("Preview of page 1"));

  // A click on a list row shows its details and opens nothing.
  s.Click(30, s.Where("Rust page 3").row);
  ASSERT_TRUE(tm.WaitFor("Preview of page 3"));

  // The wheel over the pane scrolls its text.
  const MouseTmuxSpot first = s.Where("Para 3.5");
  ASSERT_GT(first.col, 65);
  ASSERT_GT(first.row, 8);
  s.Wheel(90, 12, true);
  ASSERT_TRUE(s.WaitUntil(
      [&](const std::string& screen) { return testing::TmuxFind(screen, "Para 3.5").row == first.row - 3; },
      "the pane scrolled by three lines"));

  // Over the list it moves the selection, and the pane follows; never onto
  // the load-more row.
  s.Wheel(20, 12, true);
  ASSERT_TRUE(tm.WaitFor("Preview of page 4"));
  for (int i = 0; i < 12; ++i) s.Wheel(20, 12, true);
  ASSERT_TRUE(tm.WaitFor("Preview of page 9"));
  s.Settle();
  EXPECT_THAT(tm.Screen(), Not(HasSubstr("Nothing selected")));
  EXPECT_THAT(tm.Screen(), HasSubstr("Preview of page 9"));

  // The close mark × closes the pane.
  const MouseTmuxSpot close = s.Where("×", 4);
  EXPECT_EQ(close.row, 4);
  EXPECT_EQ(close.col, 118);
  s.Click(close.col, close.row);
  ASSERT_TRUE(s.WaitGone("Preview of page 9"));

  // The input row closes the pane and gives the input the keyboard.
  tm.Keys("v");
  ASSERT_TRUE(tm.WaitFor("Preview of page 9"));
  s.Click(20, 2);
  ASSERT_TRUE(tm.WaitFor("▶ rust"));
  ASSERT_TRUE(s.WaitGone("Preview of page 9"));
  EXPECT_TRUE(tm.Opened().empty()) << tm.Opened();
  EXPECT_EQ(s.fake.History().size(), 0u);
}

TEST(MouseTmux, OverlayDragCloseMarkAndClickOutside) {
  MouseTmuxSession s;
  TmuxScreen& tm = *s.tm;
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  tm.Type("rust");
  ASSERT_TRUE(tm.WaitFor("15 results"));
  tm.Keys("Down");
  ASSERT_TRUE(tm.WaitFor("· rust"));
  tm.Keys("C-d");
  ASSERT_TRUE(tm.WaitFor("Delete Result"));
  const MouseTmuxSpot box = s.Where("╭");
  const MouseTmuxSpot handle = s.Where("≡", box.row);
  ASSERT_EQ(handle.row, box.row);

  // Dragged far to the right the box meets the edge; its offset stops at
  // half the screen's width (60), so a drag back by 30 cells moves it to 30
  // cells right of the centre.
  s.Press(handle.col, handle.row);
  s.Motion(handle.col + 300, handle.row);
  s.Release(handle.col + 300, handle.row);
  ASSERT_TRUE(s.WaitUntil([](const std::string& screen) { return testing::TmuxFind(screen, "╮").col == 118; },
                          "the box at the right edge"));
  const MouseTmuxSpot far = s.Where("≡", box.row);
  s.Press(far.col, far.row);
  s.Motion(far.col - 30, far.row);
  s.Release(far.col - 30, far.row);
  ASSERT_TRUE(s.WaitUntil([&](const std::string& screen) { return testing::TmuxFind(screen, "╭").col == box.col + 30; },
                          "the box 30 cells right of the centre"));

  // The close mark closes it; the next one opens centred.
  const MouseTmuxSpot mark = s.Where("[x]", box.row);
  s.Click(mark.col + 1, mark.row);
  ASSERT_TRUE(s.WaitGone("Delete Result"));
  tm.Keys("C-d");
  ASSERT_TRUE(tm.WaitFor("Delete Result"));
  EXPECT_EQ(s.Where("╭").col, box.col);

  // A click outside closes it; nothing was deleted.
  s.Click(2, box.row);
  ASSERT_TRUE(s.WaitGone("Delete Result"));
  EXPECT_EQ(s.fake.CountRequests("POST /api/delete"), 0u);

  // The tab bar: "History" switches to the History tab, which fetches it.
  const MouseTmuxSpot history = s.Where("History", 0);
  ASSERT_EQ(history.row, 0);
  s.Click(history.col + 2, 0);
  ASSERT_TRUE(tm.WaitFor("[History]"));
  ASSERT_TRUE(s.fake.WaitForRequests("GET /api/history", 1));
}

}  // namespace
}  // namespace vesko::cmd::tui::screen
