// The mouse on the search screen, driven through the handler on a model
// whose frame has been drawn after every event, as the program loop does:
// the hit tests read the geometry of that frame, and the tests find their
// targets in the drawn text.
#include "cmd/tui/screen/mouse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/tui/screen/handle.h"
#include "cmd/tui/screen/model.h"
#include "cmd/tui/screen/network.h"
#include "cmd/tui/screen/render.h"
#include "cmd/tui/screen/screen_testing.h"
#include "platform/terminal/width.h"

namespace vesko::cmd::tui::screen {
namespace {

using ::testing::HasSubstr;
using term::MouseKind;

config::Config MouseConfig() {
  config::Config cfg = config::CreateDefaultConfig();
  EXPECT_TRUE(cfg.UpdateBaseURL("http://127.0.0.1:9").has_value());
  cfg.hotkeys.tui = {{"ctrl+c", "quit"},         {"f1", "toggle_help"},       {"tab", "toggle_focus"},
                     {"esc", "toggle_focus"},    {"up", "scroll_up"},         {"k", "scroll_up"},
                     {"down", "scroll_down"},    {"j", "scroll_down"},        {"enter", "open_result"},
                     {"y", "copy_result"},       {"v", "toggle_preview"},     {"l", "edit_label"},
                     {"ctrl+d", "delete_result"}, {"ctrl+t", "toggle_theme"}, {"ctrl+s", "toggle_settings"},
                     {"ctrl+o", "toggle_sort"},  {"ctrl+e", "toggle_semantic"}, {"alt+1", "tab_search"},
                     {"alt+2", "tab_history"},   {"alt+3", "tab_rules"},      {"alt+4", "tab_add"}};
  cfg.tui.color_scheme = "dark";
  cfg.tui.dark_theme = "tokyonight";
  cfg.tui.light_theme = "catppuccin-latte";
  return cfg;
}

ResultsPtr MouseResults(int docs, std::uint64_t total, std::string suggestion = "") {
  auto r = std::make_shared<client::SearchResults>();
  for (int i = 0; i < docs; ++i) {
    client::Document d;
    d.URL = "http://m.test/" + std::to_string(i);
    d.Title = "Mouse doc " + std::to_string(i);
    d.Domain = "m.test";
    d.Text = "Body of " + std::to_string(i);
    r->Documents.push_back(std::move(d));
  }
  r->Total = total;
  r->QuerySuggestion = std::move(suggestion);
  return r;
}

bool MouseHasKind(const Cmd& c, Cmd::Kind kind) {
  if (c.kind() == kind) return true;
  for (const Cmd& sub : c.cmds()) {
    if (MouseHasKind(sub, kind)) return true;
  }
  return false;
}

// A screen of the given size whose search channel is up (without a
// connection: nothing is sent). Every event is followed by a frame.
struct MouseFixture {
  config::Config cfg = MouseConfig();
  Model m{cfg};
  std::vector<std::string> rows;  // the last frame, without styles

  explicit MouseFixture(int w = 100, int h = 30) {
    WindowSize(m, w, h);
    m.WsReady = true;
    Draw();
  }
  ~MouseFixture() { m.Close(); }

  void Draw() { rows = testing::FrameRows(m); }
  // Shows `results` for the query `query`, as an answer of the server does.
  void Show(ResultsPtr results, std::string_view query = "rust") {
    m.TextInput.SetValue(query);
    (void)HandleResults(m, ResultsMsg{std::move(results), false});
    Draw();
  }

  Cmd Send(MouseKind kind, std::uint8_t button, int x, int y) {
    Cmd c = mouse::Handle(m, term::MouseEvent{x, y, button, 0, kind});
    Draw();
    return c;
  }
  Cmd Press(int x, int y, std::uint8_t button = term::kMouseLeft) { return Send(MouseKind::kPress, button, x, y); }
  Cmd Release(int x, int y) { return Send(MouseKind::kRelease, term::kMouseNone, x, y); }
  Cmd Motion(int x, int y) { return Send(MouseKind::kMotion, term::kMouseLeft, x, y); }
  Cmd Click(int x, int y) {
    Cmd c = Press(x, y);
    (void)Release(x, y);
    return c;
  }
  Cmd Wheel(int x, int y, bool down) {
    return Send(MouseKind::kWheel, down ? term::kMouseWheelDown : term::kMouseWheelUp, x, y);
  }

  // The screen row where result row `idx` begins (it may be off the body).
  int RowY(int idx) const { return 4 + m.LineOffsets.at(static_cast<std::size_t>(idx)) - m.Viewport.YOffset(); }
  // The column where `text` is drawn on screen row `y`; -1 when it is not.
  int ColumnOf(int y, std::string_view text) const {
    const std::string& row = rows.at(static_cast<std::size_t>(y));
    const std::size_t at = row.find(text);
    if (at == std::string::npos) return -1;
    return term::StringWidth(std::string_view(row).substr(0, at));
  }
  // The text of the cell at column `x` of screen row `y`.
  std::string CellAt(int y, int x) const {
    const std::string& row = rows.at(static_cast<std::size_t>(y));
    int col = 0;
    for (std::size_t i = 0; i < row.size();) {
      int w = 0;
      const std::size_t n = term::NextCluster(row, i, &w);
      if (col == x) return row.substr(i, n);
      col += w;
      i += n;
    }
    return {};
  }
};

TEST(MouseSearch, WheelMovesTheSelectionOneRowPerNotch) {
  MouseFixture f;
  Model& m = f.m;
  // Nothing to select: the wheel changes nothing.
  (void)f.Wheel(10, 10, true);
  EXPECT_EQ(m.State, ViewState::INPUT);
  EXPECT_EQ(m.SelectedIdx, -1);

  f.Show(MouseResults(15, 15));  // ten rows and the load-more row
  ASSERT_EQ(m.GetTotalResults(), 11);
  EXPECT_TRUE(f.Wheel(10, 10, true).empty());
  EXPECT_EQ(m.State, ViewState::RESULTS);
  EXPECT_FALSE(m.TextInput.Focused());
  EXPECT_EQ(m.SelectedIdx, 0);
  for (int i = 0; i < 3; ++i) (void)f.Wheel(10, 10, true);
  EXPECT_EQ(m.SelectedIdx, 3);
  // It stops at the last row, the load-more row included.
  for (int i = 0; i < 20; ++i) (void)f.Wheel(10, 20, true);
  EXPECT_EQ(m.SelectedIdx, 10);
  EXPECT_THAT(f.rows[static_cast<std::size_t>(f.RowY(10))], HasSubstr("Load 10 more"));
  (void)f.Wheel(10, 20, false);
  EXPECT_EQ(m.SelectedIdx, 9);
  for (int i = 0; i < 20; ++i) (void)f.Wheel(10, 20, false);
  EXPECT_EQ(m.SelectedIdx, 0);
  // Off the body (the search line, the hint line) the wheel does nothing.
  (void)f.Wheel(10, 2, true);
  (void)f.Wheel(10, m.Height - 1, true);
  EXPECT_EQ(m.SelectedIdx, 0);
}

TEST(MouseSearch, ClickSelectsAndLoadMoreNeedsASecondClick) {
  MouseFixture f;
  Model& m = f.m;
  f.Show(MouseResults(15, 15));
  EXPECT_TRUE(f.Click(20, f.RowY(2) + 1).empty());  // the row's second line
  EXPECT_EQ(m.State, ViewState::RESULTS);
  EXPECT_EQ(m.SelectedIdx, 2);
  (void)f.Click(20, f.RowY(1));
  EXPECT_EQ(m.SelectedIdx, 1);

  // The load-more row at the end of the list.
  m.Viewport.GotoBottom();
  f.Draw();
  const int more_y = f.RowY(10);
  ASSERT_THAT(f.rows[static_cast<std::size_t>(more_y)], HasSubstr("[ ▼ Load 10 more (5 remaining) ]"));
  // A right-click on it does nothing.
  EXPECT_TRUE(f.Press(20, more_y, term::kMouseRight).empty());
  EXPECT_EQ(m.State, ViewState::RESULTS);
  EXPECT_EQ(m.SelectedIdx, 1);
  // One click selects it, the second loads ten more.
  EXPECT_TRUE(f.Click(20, more_y).empty());
  EXPECT_EQ(m.SelectedIdx, 10);
  EXPECT_EQ(m.Limit, 10);
  const Cmd more = f.Click(20, f.RowY(10));
  EXPECT_FALSE(more.empty());
  EXPECT_EQ(m.Limit, 20);
  EXPECT_EQ(m.SelectedIdx, 10);
  EXPECT_THAT(QueryFrame("rust", m), HasSubstr("\"limit\":21"));

  // Clicks below the last row and on the dividers hit nothing.
  MouseFixture g;
  g.Show(MouseResults(2, 2));
  EXPECT_TRUE(g.Click(20, 20).empty());
  EXPECT_TRUE(g.Click(20, 3).empty());
  EXPECT_EQ(g.m.SelectedIdx, -1);
  EXPECT_EQ(g.m.State, ViewState::INPUT);
}

TEST(MouseSearch, SuggestionLineAndInputRow) {
  MouseFixture f;
  Model& m = f.m;
  f.Show(MouseResults(2, 2, "rust"), "rsut");
  m.Limit = 20;
  ASSERT_THAT(f.rows[4], HasSubstr("did you mean: rust"));
  EXPECT_FALSE(f.Click(f.ColumnOf(4, "rust"), 4).empty());
  EXPECT_EQ(m.TextInput.Value(), "rust");
  EXPECT_EQ(m.TextInput.Position(), 4);
  EXPECT_EQ(m.Limit, 10);
  EXPECT_EQ(m.SelectedIdx, -1);
  EXPECT_TRUE(m.IsSearching);
  EXPECT_EQ(QueryFrame(m.TextInput.Value(), m), R"({"text":"rust","highlight":"tui","limit":11})");

  // The input row: the cursor goes under the pointer, or to the end past
  // the text; the list gives up the focus.
  f.Show(MouseResults(3, 3), "héllo");
  (void)f.Wheel(10, 10, true);
  ASSERT_EQ(m.State, ViewState::RESULTS);
  ASSERT_EQ(f.ColumnOf(2, "héllo"), 4);
  struct Case {
    int x;
    int pos;
  };
  for (const Case& c : {Case{60, 5}, Case{9, 5}, Case{6, 2}, Case{4, 0}, Case{0, 0}}) {
    m.State = ViewState::RESULTS;
    m.TextInput.Blur();
    EXPECT_FALSE(f.Click(c.x, 2).empty()) << c.x;
    EXPECT_EQ(m.State, ViewState::INPUT) << c.x;
    EXPECT_TRUE(m.TextInput.Focused()) << c.x;
    EXPECT_EQ(m.TextInput.Position(), c.pos) << c.x;
  }
}

TEST(MouseSearch, HintLineRunsTheHintedAction) {
  MouseFixture f;
  Model& m = f.m;
  const int last = m.Height - 1;
  const int quit = f.ColumnOf(last, "quit");
  ASSERT_GT(quit, 0) << f.rows[static_cast<std::size_t>(last)];
  EXPECT_TRUE(MouseHasKind(f.Click(quit, last), Cmd::Kind::kQuit));
  EXPECT_TRUE(MouseHasKind(f.Click(quit - 3, last), Cmd::Kind::kQuit));  // its key, "^c"
  // The help hint opens the help overlay; a click outside its box closes it.
  EXPECT_FALSE(MouseHasKind(f.Click(f.ColumnOf(last, "help"), last), Cmd::Kind::kQuit));
  EXPECT_EQ(m.State, ViewState::HELP);
  // Between the hints and past them: nothing.
  MouseFixture g;
  EXPECT_TRUE(g.Click(0, last).empty());
  EXPECT_TRUE(g.Click(98, last).empty());
  // The brand in the header is no tab.
  EXPECT_TRUE(g.Click(2, 0).empty());
  EXPECT_EQ(g.m.ActiveTab, 0);
}

TEST(MouseScrollbar, PressDragAndRelease) {
  MouseFixture f(100, 30);
  Model& m = f.m;
  f.Show(MouseResults(15, 15));
  const int bar = m.Width - 2;
  const int bottom = m.Height - 3;
  ASSERT_GT(m.Viewport.TotalLineCount(), m.Viewport.height);
  ASSERT_THAT(f.CellAt(4, bar), ::testing::AnyOf("█", "│"));
  auto middle_row = [&] { return m.FindResultAtY(m.Viewport.YOffset() + m.Viewport.height / 2); };

  // A press on the last body row scrolls to the bottom.
  EXPECT_TRUE(f.Press(bar, bottom).empty());
  EXPECT_TRUE(m.ScrollbarDragging);
  EXPECT_EQ(m.State, ViewState::RESULTS);
  EXPECT_EQ(m.Viewport.YOffset(), m.Viewport.MaxYOffset());
  EXPECT_EQ(m.SelectedIdx, middle_row());
  EXPECT_EQ(f.CellAt(bottom, bar), "█");
  (void)f.Release(bar, bottom);
  EXPECT_FALSE(m.ScrollbarDragging);

  // At the top row: to the top. Motion drags, also off the column.
  (void)f.Press(bar, 4);
  EXPECT_EQ(m.Viewport.YOffset(), 0);
  EXPECT_EQ(m.SelectedIdx, middle_row());
  EXPECT_EQ(f.CellAt(4, bar), "█");
  (void)f.Motion(30, 15);
  const int dragged = m.Viewport.YOffset();
  EXPECT_GT(dragged, 0);
  EXPECT_LT(dragged, m.Viewport.MaxYOffset());
  EXPECT_EQ(m.SelectedIdx, middle_row());
  // The release off the column ends the drag; motion then moves nothing.
  (void)f.Release(30, 15);
  EXPECT_FALSE(m.ScrollbarDragging);
  (void)f.Motion(bar, bottom);
  EXPECT_EQ(m.Viewport.YOffset(), dragged);

  // A list that fits has no scrollbar: the column is part of the rows.
  MouseFixture g(100, 30);
  g.Show(MouseResults(2, 2));
  (void)g.Press(98, g.RowY(1));
  EXPECT_FALSE(g.m.ScrollbarDragging);
  EXPECT_EQ(g.m.SelectedIdx, 1);
}

TEST(MouseContextMenu, OpensAtThePointerAndStaysOnScreen) {
  MouseFixture f(100, 30);
  Model& m = f.m;
  f.Show(MouseResults(15, 15));
  const int y = f.RowY(1);
  EXPECT_TRUE(f.Press(10, y, term::kMouseRight).empty());
  EXPECT_EQ(m.State, ViewState::CONTEXT_MENU);
  EXPECT_EQ(m.SelectedIdx, 1);
  EXPECT_EQ(m.MenuX, 10);
  EXPECT_EQ(m.MenuY, y);
  EXPECT_EQ(m.MenuSelIdx, 0);
  EXPECT_FALSE(m.TextInput.Focused());
  Bounds b = OverlayBounds(m);
  EXPECT_EQ(b.x, 10);
  EXPECT_EQ(b.y, y);
  EXPECT_EQ(f.CellAt(y, 10), "╭");  // drawn where the hit tests see it
  // A click outside closes it.
  (void)f.Click(80, 25);
  EXPECT_EQ(m.State, ViewState::RESULTS);

  // Near the bottom-right corner the box is pushed back onto the screen.
  m.Viewport.GotoBottom();
  f.Draw();
  const int low = m.Height - 4;
  (void)f.Press(m.Width - 4, low, term::kMouseRight);
  ASSERT_EQ(m.State, ViewState::CONTEXT_MENU);
  b = OverlayBounds(m);
  EXPECT_LT(b.x, m.Width - 4);
  EXPECT_LT(b.y, low);
  EXPECT_EQ(b.x + b.width, m.Width - 1);
  EXPECT_EQ(b.y + b.height, m.Height);
  EXPECT_EQ(f.CellAt(b.y, b.x), "╭");
  EXPECT_EQ(f.CellAt(b.y + b.height - 1, b.x + b.width - 1), "╯");

  // Dragged by its top border, the box is drawn where it is hit.
  (void)f.Press(b.x + 2, b.y);
  EXPECT_TRUE(m.IsDragging);
  (void)f.Motion(b.x - 8, b.y - 5);
  (void)f.Release(b.x - 8, b.y - 5);
  const Bounds moved = OverlayBounds(m);
  EXPECT_EQ(moved.x, b.x - 10);
  EXPECT_EQ(moved.y, b.y - 5);
  EXPECT_EQ(f.CellAt(moved.y, moved.x), "╭");
  EXPECT_EQ(m.State, ViewState::CONTEXT_MENU);
}

TEST(MouseDetails, DockedPane) {
  MouseFixture f(120, 30);
  Model& m = f.m;
  f.Show(MouseResults(15, 15));
  m.State = ViewState::RESULTS;
  m.SelectedIdx = 0;
  (void)loadDetails(m, false, true);
  f.Draw();
  ASSERT_EQ(m.State, ViewState::DETAILS);
  ASSERT_TRUE(SearchSplit(m).docked);
  const Bounds pane = DetailsPaneBounds(m);

  // One click on a list row shows its details and opens nothing.
  EXPECT_FALSE(f.Click(10, f.RowY(2)).empty());
  EXPECT_EQ(m.SelectedIdx, 2);
  EXPECT_EQ(m.DetailsURL, "http://m.test/2");
  EXPECT_EQ(m.State, ViewState::DETAILS);
  EXPECT_TRUE(f.Click(10, f.RowY(2)).empty());
  EXPECT_EQ(m.DetailsURL, "http://m.test/2");

  // The wheel over the pane scrolls its text and gives it the focus.
  std::string many;
  for (int i = 0; i < 80; ++i) many += "line " + std::to_string(i) + "\n";
  m.Details.SetContent(many);
  (void)f.Wheel(pane.x + 5, 10, true);
  EXPECT_EQ(m.Details.YOffset(), 3);
  EXPECT_TRUE(m.DetailsFocused);
  EXPECT_EQ(m.SelectedIdx, 2);
  (void)f.Wheel(pane.x + 5, 10, false);
  EXPECT_EQ(m.Details.YOffset(), 0);

  // Over the list it moves the selection and the pane follows, never onto
  // the load-more row.
  EXPECT_FALSE(f.Wheel(10, 10, true).empty());
  EXPECT_FALSE(m.DetailsFocused);
  EXPECT_EQ(m.SelectedIdx, 3);
  EXPECT_EQ(m.DetailsURL, "http://m.test/3");
  for (int i = 0; i < 20; ++i) (void)f.Wheel(10, 10, true);
  EXPECT_EQ(m.SelectedIdx, 9);
  EXPECT_TRUE(f.Wheel(10, 10, true).empty());
  EXPECT_EQ(m.DetailsURL, "http://m.test/9");

  // A click in the pane gives it the focus; the close mark closes it.
  (void)f.Click(pane.x + 10, 12);
  EXPECT_TRUE(m.DetailsFocused);
  ASSERT_EQ(f.CellAt(4, pane.x + pane.width - 1), "×");
  (void)f.Click(pane.x + pane.width - 1, 4);
  EXPECT_EQ(m.State, ViewState::RESULTS);
  EXPECT_TRUE(m.DetailsURL.empty());

  // A right-click on a list row selects it, reloads the pane and opens the
  // menu at the pointer.
  (void)loadDetails(m, false, true);
  f.Draw();
  (void)f.Press(12, f.RowY(8), term::kMouseRight);
  EXPECT_EQ(m.State, ViewState::CONTEXT_MENU);
  EXPECT_EQ(m.SelectedIdx, 8);
  EXPECT_EQ(m.DetailsURL, "http://m.test/8");
  (void)f.Click(110, 28);  // outside the menu
  EXPECT_EQ(m.State, ViewState::DETAILS);

  // The input row closes the pane and focuses the input.
  EXPECT_FALSE(f.Click(30, 2).empty());
  EXPECT_EQ(m.State, ViewState::INPUT);
  EXPECT_TRUE(m.DetailsURL.empty());
  EXPECT_TRUE(m.TextInput.Focused());
  EXPECT_EQ(m.TextInput.Position(), 4);
}

TEST(MouseDetails, ScrollbarBesideThePane) {
  MouseFixture f(120, 30);
  Model& m = f.m;
  f.Show(MouseResults(15, 15));
  m.State = ViewState::RESULTS;
  m.SelectedIdx = 0;
  (void)loadDetails(m, false, true);
  f.Draw();
  const Bounds pane = DetailsPaneBounds(m);
  ASSERT_THAT(f.CellAt(4, pane.x - 1), ::testing::AnyOf("█", "│"));
  // A press at the bottom of the bar selects the row in the middle of the
  // view, never the load-more row, and the pane follows.
  EXPECT_FALSE(f.Press(pane.x - 1, m.Height - 3).empty());
  EXPECT_TRUE(m.ScrollbarDragging);
  EXPECT_EQ(m.Viewport.YOffset(), m.Viewport.MaxYOffset());
  EXPECT_GT(m.SelectedIdx, 0);
  EXPECT_LT(m.SelectedIdx, m.Limit);
  EXPECT_EQ(m.DetailsURL, "http://m.test/" + std::to_string(m.SelectedIdx));
  (void)f.Motion(pane.x - 1, 4);
  EXPECT_EQ(m.Viewport.YOffset(), 0);
  EXPECT_EQ(m.DetailsURL, "http://m.test/" + std::to_string(m.SelectedIdx));
  (void)f.Release(pane.x + 3, 4);
  EXPECT_FALSE(m.ScrollbarDragging);
  EXPECT_EQ(m.State, ViewState::DETAILS);
}

TEST(MouseOverlay, DragCloseMarkAndClickOutside) {
  MouseFixture f(100, 30);
  Model& m = f.m;
  m.OpenOverlay(ViewState::HELP);
  f.Draw();
  const Bounds b = OverlayBounds(m);
  ASSERT_GT(b.width, 0);
  ASSERT_EQ(f.ColumnOf(b.y, "[x]"), b.x + b.width - 4);
  ASSERT_EQ(f.CellAt(b.y, b.x), "╭");

  // The top border drags the box; the offset stops at half the screen.
  EXPECT_TRUE(f.Press(b.x + 3, b.y).empty());
  EXPECT_TRUE(m.IsDragging);
  EXPECT_EQ(m.DragStartX, b.x + 3);
  EXPECT_EQ(m.DragStartY, b.y);
  (void)f.Motion(b.x + 1, b.y + 1);
  EXPECT_EQ(m.OverlayOffX, -2);
  EXPECT_EQ(m.OverlayOffY, 1);
  const Bounds moved = OverlayBounds(m);
  EXPECT_EQ(f.CellAt(moved.y, moved.x), "╭");
  (void)f.Motion(b.x + 500, b.y + 500);
  EXPECT_EQ(m.OverlayOffX, 50);
  EXPECT_EQ(m.OverlayOffY, 15);
  (void)f.Motion(b.x - 500, b.y - 500);
  EXPECT_EQ(m.OverlayOffX, -50);
  EXPECT_EQ(m.OverlayOffY, -15);
  (void)f.Release(0, 0);
  EXPECT_FALSE(m.IsDragging);
  (void)f.Motion(b.x + 9, b.y + 9);
  EXPECT_EQ(m.OverlayOffX, -50);
  EXPECT_EQ(m.State, ViewState::HELP);

  // The close mark closes it; the next overlay opens centred.
  const Bounds now = OverlayBounds(m);
  EXPECT_FALSE(f.Click(now.x + now.width - 3, now.y).empty());  // the input is focused again
  EXPECT_EQ(m.State, ViewState::INPUT);
  EXPECT_EQ(m.OverlayOffX, 0);
  m.OpenOverlay(ViewState::HELP);
  f.Draw();
  EXPECT_EQ(OverlayBounds(m), b);

  // Inside, the help has nothing to click; outside closes it.
  (void)f.Click(b.x + 5, b.y + 2);
  EXPECT_EQ(m.State, ViewState::HELP);
  ASSERT_GE(b.y, 1);
  (void)f.Click(b.x + 5, b.y - 1);
  EXPECT_EQ(m.State, ViewState::INPUT);
}

TEST(MouseOverlay, ThemePickerClosedByMouseTakesBackItsChanges) {
  for (const bool on_the_mark : {true, false}) {
    MouseFixture f(100, 40);
    Model& m = f.m;
    const std::string theme = m.ThemeName;
    ASSERT_EQ(theme, "tokyonight");
    m.OpenThemePicker();
    f.Draw();
    const Bounds b = OverlayBounds(m);
    ASSERT_GT(b.width, 0);
    ASSERT_EQ(f.ColumnOf(b.y, "[x]"), b.x + b.width - 4);
    // What browsing the picker changes.
    m.Cfg.tui.color_scheme = "light";
    m.Cfg.tui.light_theme = "solarized-light";
    m.ThemePickerMode = "light";
    if (on_the_mark) {
      (void)f.Click(b.x + b.width - 2, b.y);
    } else {
      ASSERT_GT(b.x, 0);
      (void)f.Click(b.x - 1, b.y + 3);
    }
    EXPECT_EQ(m.State, ViewState::INPUT) << on_the_mark;
    EXPECT_EQ(m.Cfg.tui.color_scheme, "dark") << on_the_mark;
    EXPECT_EQ(m.Cfg.tui.light_theme, "catppuccin-latte") << on_the_mark;
    EXPECT_EQ(m.ThemePickerMode, "dark") << on_the_mark;
    EXPECT_EQ(m.ThemeName, theme) << on_the_mark;
  }
}

}  // namespace
}  // namespace vesko::cmd::tui::screen
