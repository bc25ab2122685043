// The mouse inside the overlays (delete dialog, priority input, context
// menu, settings, theme picker) and on the History, Rules and Add tabs,
// through the update loop on a model whose frame is drawn after every
// event, as the program does. The tests find what they click in the drawn
// text, so a hit test that disagrees with the drawing fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <any>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/temp_dir.h"
#include "cmd/tui/screen/handle.h"
#include "cmd/tui/screen/model.h"
#include "cmd/tui/screen/mouse.h"
#include "cmd/tui/screen/render.h"
#include "cmd/tui/screen/tabs.h"
#include "cmd/tui/screen/tmux_testing.h"
#include "cmd/tui/screen/screen_testing.h"
#include "config/config.h"
#include "platform/terminal/width.h"

namespace vesko::cmd::tui::screen {
namespace {

using ::testing::HasSubstr;
using term::MouseKind;

// Where a text is drawn: screen row and column of its first cell.
struct OverlayMouseSpot {
  int row = -1;
  int col = -1;
};

void OverlayMouseFlatten(const Cmd& c, std::vector<const Cmd*>& out) {
  if (c.kind() == Cmd::Kind::kBatch) {
    for (const Cmd& sub : c.cmds()) OverlayMouseFlatten(sub, out);
  } else if (!c.empty()) {
    out.push_back(&c);
  }
}

int OverlayMouseCount(const Cmd& c, Cmd::Kind kind) {
  std::vector<const Cmd*> all;
  OverlayMouseFlatten(c, all);
  int n = 0;
  for (const Cmd* x : all) n += x->kind() == kind ? 1 : 0;
  return n;
}

// The background colour a command gives the terminal; "-" when it gives none.
std::string OverlayMouseBackground(const Cmd& c) {
  std::vector<const Cmd*> all;
  OverlayMouseFlatten(c, all);
  for (const Cmd* x : all) {
    if (x->kind() == Cmd::Kind::kDefaultColors) return x->background();
  }
  return "-";
}

// A screen of `w` by `h` cells with three results, the second selected,
// against the server at `base_url` (nothing listens on the default one),
// whose tui.yaml lives in a temporary directory.
struct OverlayMouseFixture {
  vesko::testing::TempDir dir;
  config::Config cfg;
  std::unique_ptr<Model> model;
  Model& m;
  std::vector<std::string> rows;  // the last frame, without styles

  explicit OverlayMouseFixture(std::string scheme = "dark", int w = 100, int h = 30,
                               const std::string& base_url = "http://127.0.0.1:9")
      : cfg(MakeConfig(std::move(scheme), base_url)), model(std::make_unique<Model>(cfg)), m(*model) {
    WindowSize(m, w, h);
    m.WsReady = true;
    auto r = std::make_shared<client::SearchResults>();
    for (int i = 0; i < 3; ++i) {
      client::Document d;
      d.URL = "http://om.test/" + std::to_string(i);
      d.Title = "Overlay doc " + std::to_string(i);
      d.Domain = "om.test";
      r->Documents.push_back(std::move(d));
    }
    r->Total = 3;
    m.TextInput.SetValue("query");
    (void)HandleResults(m, ResultsMsg{r, false});
    m.State = m.PrevState = ViewState::RESULTS;
    m.TextInput.Blur();
    m.SelectedIdx = 1;
    RefreshAndScroll(m);
    Draw();
  }
  ~OverlayMouseFixture() {
    m.Close();
    ResetThemesForTesting();
  }

  config::Config MakeConfig(std::string scheme, const std::string& base_url) {
    ::unsetenv("NO_COLOR");
    config::Config c = config::CreateDefaultConfig();
    EXPECT_TRUE(c.UpdateBaseURL(base_url).has_value());
    c.hotkeys.tui = config::DefaultTUIHotkeys();
    c.tui.color_scheme = std::move(scheme);
    c.tui.dark_theme = "tokyonight";
    c.tui.light_theme = "catppuccin-latte";
    c.tui_path = (dir / "conf" / "tui.yaml").string();
    return c;
  }

  void Draw() { rows = testing::FrameRows(m); }
  // The first place at or below row `from` where `text` is drawn.
  OverlayMouseSpot Find(std::string_view text, int from = 0) const {
    for (int r = from; r < static_cast<int>(rows.size()); ++r) {
      const std::string& row = rows[static_cast<std::size_t>(r)];
      const std::size_t at = row.find(text);
      if (at != std::string::npos) return {r, term::StringWidth(std::string_view(row).substr(0, at))};
    }
    ADD_FAILURE() << "not drawn: " << text;
    return {};
  }

  Cmd Send(MouseKind kind, std::uint8_t button, int x, int y) {
    Cmd c = Update(m, Msg(term::MouseEvent{x, y, button, 0, kind}));
    Draw();
    return c;
  }
  Cmd Click(int x, int y) {
    Cmd c = Send(MouseKind::kPress, term::kMouseLeft, x, y);
    (void)Send(MouseKind::kRelease, term::kMouseNone, x, y);
    return c;
  }
  Cmd ClickOn(std::string_view text, int from = 0) {
    const OverlayMouseSpot s = Find(text, from);
    return Click(s.col, s.row);
  }
  Cmd Wheel(int x, int y, bool down) {
    return Send(MouseKind::kWheel, down ? term::kMouseWheelDown : term::kMouseWheelUp, x, y);
  }
  Cmd Key(std::string name) { return Update(m, Msg(term::KeyEvent{std::move(name), {}})); }
  // Opens the overlay of a common action and draws it.
  void Open(std::string_view action) {
    (void)DispatchCommonAction(m, action);
    Draw();
  }

  std::vector<Msg> Run(const Cmd& cmd) { return testing::RunNow(cmd); }
};

// --- the delete dialog and the priority-pattern input ---

// The drawn box whose top border is on row `y`: its left column and width.
std::pair<int, int> OverlayMouseBoxAt(const OverlayMouseFixture& f, int y) {
  const OverlayMouseSpot left = f.Find("╭", y);
  const OverlayMouseSpot right = f.Find("╮", y);
  EXPECT_EQ(left.row, y);
  EXPECT_EQ(right.row, y);
  return {left.col, right.col - left.col + 1};
}

// Where a click lands on the button row: the left half of the box counts
// as Cancel, the right half as the other button, which is drawn wholly in
// that half (its first and last cells confirm).
enum class OverlayMouseButtonSpot {
  kOnCancel,
  kLastLeftColumn,
  kFirstRightColumn,
  kBeforeRightBorder,
  kConfirmFirstCell,
  kConfirmLastCell,
};

struct OverlayMouseButtonCase {
  OverlayMouseButtonSpot spot;
  bool confirms;
};

constexpr OverlayMouseButtonCase kOverlayMouseButtonCases[] = {
    {OverlayMouseButtonSpot::kOnCancel, false},
    {OverlayMouseButtonSpot::kLastLeftColumn, false},
    {OverlayMouseButtonSpot::kFirstRightColumn, true},
    {OverlayMouseButtonSpot::kBeforeRightBorder, true},
    {OverlayMouseButtonSpot::kConfirmFirstCell, true},
    {OverlayMouseButtonSpot::kConfirmLastCell, true},
};

int OverlayMouseButtonColumn(const OverlayMouseFixture& f, OverlayMouseButtonSpot spot, int border_row,
                             int button_row) {
  const auto [x, w] = OverlayMouseBoxAt(f, border_row);
  switch (spot) {
    case OverlayMouseButtonSpot::kOnCancel: return f.Find("Cancel", button_row).col + 2;
    case OverlayMouseButtonSpot::kLastLeftColumn: return x + w / 2 - 1;
    case OverlayMouseButtonSpot::kFirstRightColumn: return x + w / 2;
    case OverlayMouseButtonSpot::kBeforeRightBorder: return x + w - 2;
    case OverlayMouseButtonSpot::kConfirmFirstCell:
    case OverlayMouseButtonSpot::kConfirmLastCell: {
      const std::string& row = f.rows[static_cast<std::size_t>(button_row)];
      const std::string_view label = row.find(" Delete ") != std::string::npos ? " Delete " : " Confirm ";
      const int col = f.Find(label, button_row).col;
      return spot == OverlayMouseButtonSpot::kConfirmFirstCell ? col : col + static_cast<int>(label.size()) - 1;
    }
  }
  return -1;
}

TEST(OverlayMouseDialog, LeftHalfCancelsRightHalfDeletesMessageRowsDoNothing) {
  testing::TmuxFakeServer fake;
  fake.RouteJSON("POST /api/delete", 200, R"({"deleted":1})");
  {
    // The title and URL rows take no clicks.
    OverlayMouseFixture f("dark", 100, 30, fake.URL());
    (void)f.Key("ctrl+d");
    f.Draw();
    ASSERT_EQ(f.m.State, ViewState::DIALOG);
    const OverlayMouseSpot title = f.Find("Delete Result");
    for (const OverlayMouseSpot s : {title, f.Find("http://om.test/1", title.row)}) {
      EXPECT_TRUE(f.Click(s.col + 1, s.row).empty());
      EXPECT_EQ(f.m.State, ViewState::DIALOG);
    }
  }
  for (const OverlayMouseButtonCase& c : kOverlayMouseButtonCases) {
    OverlayMouseFixture f("dark", 100, 30, fake.URL());
    (void)f.Key("ctrl+d");
    f.Draw();
    ASSERT_EQ(f.m.State, ViewState::DIALOG);
    const OverlayMouseSpot title = f.Find("Delete Result");
    const int button_row = title.row + 4;
    ASSERT_EQ(f.Find(" Delete ", title.row + 1).row, button_row);
    const int x = OverlayMouseButtonColumn(f, c.spot, title.row - 2, button_row);
    const std::size_t before = fake.CountRequests("POST /api/delete");
    const Cmd cmd = f.Click(x, button_row);
    const int spot = static_cast<int>(c.spot);
    EXPECT_EQ(f.m.State, ViewState::RESULTS) << spot;
    EXPECT_FALSE(static_cast<bool>(f.m.DialogConfirm)) << spot;
    const std::vector<Msg> msgs = f.Run(cmd);
    EXPECT_EQ(msgs.size(), c.confirms ? 1u : 0u) << spot;
    EXPECT_EQ(fake.CountRequests("POST /api/delete") - before, c.confirms ? 1u : 0u) << spot;
  }
  EXPECT_EQ(testing::TmuxTestJSON(fake.LastBody("POST /api/delete")),
            testing::TmuxTestJSON(R"({"query":"url:\"http://om.test/1\""})"));
}

TEST(OverlayMouseDialog, PrioritizeConfirmWithABlankPatternOnlyCloses) {
  testing::TmuxFakeServer fake;
  fake.RouteJSON("GET /api/rules", 200, R"({"skip":[],"priority":["a.test"],"versioning":[],"allow":[]})");
  fake.RouteJSON("POST /api/rules", 200, "");
  struct Case {
    std::string pattern;
    OverlayMouseButtonSpot spot;
    bool saves;
  };
  const Case cases[] = {
      {"   ", OverlayMouseButtonSpot::kBeforeRightBorder, false},
      {"", OverlayMouseButtonSpot::kFirstRightColumn, false},
      {"  docs.rs/*  ", OverlayMouseButtonSpot::kOnCancel, false},
      {"  docs.rs/*  ", OverlayMouseButtonSpot::kLastLeftColumn, false},
      {"  docs.rs/*  ", OverlayMouseButtonSpot::kFirstRightColumn, true},
      {"  docs.rs/*  ", OverlayMouseButtonSpot::kConfirmFirstCell, true},
  };
  for (const Case& c : cases) {
    OverlayMouseFixture f("dark", 100, 30, fake.URL());
    f.m.OpenContextMenu(10, 8, 0, 0);
    f.m.MenuSelIdx = 4;
    (void)f.Key("enter");
    ASSERT_EQ(f.m.State, ViewState::PRIORITIZE_INPUT);
    f.m.PrioritizeInput.SetValue(c.pattern);
    f.Draw();
    // The "Pattern:" line is no button.
    (void)f.ClickOn("Pattern:");
    ASSERT_EQ(f.m.State, ViewState::PRIORITIZE_INPUT);
    const OverlayMouseSpot title = f.Find("Add Priority Pattern");
    const int button_row = title.row + 5;
    ASSERT_EQ(f.Find(" Confirm ", title.row).row, button_row);
    const int x = OverlayMouseButtonColumn(f, c.spot, title.row - 2, button_row);
    const std::size_t before = fake.CountRequests("POST /api/rules");
    const Cmd cmd = f.Click(x, button_row);
    const std::string what = c.pattern + "/" + std::to_string(static_cast<int>(c.spot));
    EXPECT_EQ(f.m.State, ViewState::RESULTS) << what;
    EXPECT_FALSE(f.m.PrioritizeInput.Focused()) << what;
    EXPECT_FALSE(f.m.IsDragging);
    const std::vector<Msg> msgs = f.Run(cmd);
    EXPECT_EQ(fake.CountRequests("POST /api/rules") - before, c.saves ? 1u : 0u) << what;
    if (c.saves) {
      ASSERT_EQ(msgs.size(), 1u);
      ASSERT_NE(std::any_cast<RulesSavedMsg>(&msgs[0]), nullptr);
      EXPECT_EQ(testing::TmuxTestQueryValue(fake.LastBody("POST /api/rules"), "priority"), "a.test\ndocs.rs/*");
    } else {
      EXPECT_TRUE(msgs.empty()) << what;
    }
  }
}

// --- the context menu ---

TEST(OverlayMouseMenu, DetailsOpensThePaneAndTheBlankRowDoesNothing) {
  OverlayMouseFixture f;
  const OverlayMouseSpot row = f.Find("Overlay doc 2");
  (void)f.Send(MouseKind::kPress, term::kMouseRight, row.col, row.row);
  ASSERT_EQ(f.m.State, ViewState::CONTEXT_MENU);
  ASSERT_EQ(f.m.SelectedIdx, 2);
  // The blank row between the top border and "Open".
  const OverlayMouseSpot open = f.Find("▸ Open");
  (void)f.Click(open.col, open.row - 1);
  EXPECT_EQ(f.m.State, ViewState::CONTEXT_MENU);
  EXPECT_EQ(f.m.MenuSelIdx, 0);
  (void)f.ClickOn("Details", open.row);
  EXPECT_EQ(f.m.State, ViewState::DETAILS);
  EXPECT_EQ(f.m.DetailsURL, "http://om.test/2");
}

TEST(OverlayMouseMenu, AfterADragTheEntryUnderThePointerIsHit) {
  OverlayMouseFixture f;
  const OverlayMouseSpot row = f.Find("Overlay doc 0");
  (void)f.Send(MouseKind::kPress, term::kMouseRight, row.col, row.row);
  ASSERT_EQ(f.m.State, ViewState::CONTEXT_MENU);
  const OverlayMouseSpot handle = f.Find("≡", row.row);
  (void)f.Send(MouseKind::kPress, term::kMouseLeft, handle.col, handle.row);
  (void)f.Send(MouseKind::kMotion, term::kMouseLeft, handle.col + 20, handle.row + 6);
  (void)f.Send(MouseKind::kRelease, term::kMouseNone, handle.col + 20, handle.row + 6);
  EXPECT_EQ(f.Find("≡").row, handle.row + 6);
  // "Copy URL" is where it is drawn now.
  const Cmd cmd = f.ClickOn("Copy URL");
  EXPECT_EQ(f.m.State, ViewState::RESULTS);
  EXPECT_EQ(OverlayMouseCount(cmd, Cmd::Kind::kWrite), 1);  // the clipboard
  EXPECT_EQ(f.m.MenuSelIdx, 1);
}

// --- the settings ---

TEST(OverlayMouseSettings, FirstClickHighlightsSecondActs) {
  OverlayMouseFixture f;
  f.Open("toggle_settings");
  ASSERT_EQ(f.m.State, ViewState::SETTINGS);
  ASSERT_GT(f.m.SettingsCount, 2);
  const OverlayMouseSpot header = f.Find("Keybindings");
  // The second visible key row.
  const Cmd first = f.Click(header.col + 4, header.row + 2);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(f.m.SettingsIdx, f.m.SettingsStart + 2);
  EXPECT_FALSE(f.m.SettingsEditMode);
  EXPECT_THAT(f.rows[static_cast<std::size_t>(header.row + 2)], HasSubstr("▸"));
  (void)f.Click(header.col + 4, header.row + 2);
  EXPECT_TRUE(f.m.SettingsEditMode);
  EXPECT_THAT(f.rows[static_cast<std::size_t>(header.row + 2)], HasSubstr("Press a key..."));
  // The header and the rows around the lists take no clicks.
  (void)f.Key("esc");  // leaves capture mode, the binding unchanged
  const int idx = f.m.SettingsIdx;
  f.Draw();
  (void)f.Click(header.col + 2, header.row);
  (void)f.ClickOn("Settings");
  EXPECT_EQ(f.m.SettingsIdx, idx);
  EXPECT_FALSE(f.m.SettingsEditMode);
  EXPECT_EQ(f.m.State, ViewState::SETTINGS);
}

TEST(OverlayMouseSettings, TwoClicksOnTheAppearanceRowCycleTheModeOnce) {
  OverlayMouseFixture f("dark");
  f.Open("toggle_settings");
  f.m.SettingsIdx = 3;
  f.Draw();
  const Cmd first = f.ClickOn("Appearance");
  EXPECT_EQ(f.m.SettingsIdx, 0);
  EXPECT_EQ(f.cfg.tui.color_scheme, "dark");
  EXPECT_TRUE(first.empty());
  EXPECT_FALSE(std::filesystem::exists(f.dir / "conf" / "tui.yaml"));
  const Cmd second = f.ClickOn("Appearance");
  EXPECT_EQ(f.cfg.tui.color_scheme, "light");
  EXPECT_EQ(f.m.ThemeName, "catppuccin-latte");
  EXPECT_NE(OverlayMouseBackground(second), "-");
  EXPECT_THAT(f.rows[static_cast<std::size_t>(f.Find("Appearance").row)], HasSubstr("Light theme"));
  EXPECT_TRUE(std::filesystem::exists(f.dir / "conf" / "tui.yaml"));
}

TEST(OverlayMouseSettings, WheelMovesTheHighlightWithinTheRows) {
  OverlayMouseFixture f;
  f.Open("toggle_settings");
  const OverlayMouseSpot a = f.Find("Appearance");
  (void)f.Wheel(a.col, a.row, false);
  EXPECT_EQ(f.m.SettingsIdx, 0);
  (void)f.Wheel(a.col, a.row, true);
  (void)f.Wheel(a.col, a.row, true);
  EXPECT_EQ(f.m.SettingsIdx, 2);
  const int last = static_cast<int>(f.cfg.hotkeys.tui.size());
  f.m.SettingsIdx = last;
  f.Draw();
  (void)f.Wheel(a.col, a.row, true);
  EXPECT_EQ(f.m.SettingsIdx, last);
}

// --- the theme picker ---

TEST(OverlayMousePicker, ModeLabelsSwitchTheModeGapsDoNothing) {
  struct Case {
    std::string label;  // as drawn when it is not the current mode
    std::string mode;
  };
  const Case cases[] = {{" terminal ", "terminal"}, {" auto ", "auto"}, {" light ", "light"}};
  for (const Case& c : cases) {
    OverlayMouseFixture f("dark");
    f.Open("toggle_theme");
    ASSERT_EQ(f.m.State, ViewState::THEME_PICKER);
    const OverlayMouseSpot mode_row = f.Find("Mode: ");
    const OverlayMouseSpot s = f.Find(c.label, mode_row.row);
    ASSERT_EQ(s.row, mode_row.row);
    // The gap before the label, then each end of the label.
    (void)f.Click(s.col - 1, s.row);
    EXPECT_EQ(f.m.ThemePickerMode, "dark") << c.mode;
    const int width = static_cast<int>(c.label.size());
    const Cmd cmd = f.Click(s.col + width - 1, s.row);
    EXPECT_EQ(f.m.ThemePickerMode, c.mode);
    EXPECT_EQ(f.cfg.tui.color_scheme, c.mode);
    EXPECT_EQ(f.m.State, ViewState::THEME_PICKER);
    EXPECT_NE(OverlayMouseBackground(cmd), "-") << c.mode;
    EXPECT_THAT(f.rows[static_cast<std::size_t>(s.row)], HasSubstr("[" + c.mode + "]"));
    (void)f.Click(s.col, s.row);  // the current mode again: no change
    EXPECT_EQ(f.m.ThemePickerMode, c.mode);
  }
}

TEST(OverlayMousePicker, HeaderSelectsNothingFirstVisibleRowSelectsTheWindowStart) {
  // A short window whose dark list is scrolled: its last theme is the
  // configured one.
  OverlayMouseFixture f("terminal", 100, 20);
  const ThemeClasses lists = ClassifyThemes();
  ASSERT_GT(lists.dark.size(), 4u);
  f.cfg.tui.dark_theme = lists.dark.back();
  f.Open("toggle_theme");
  ASSERT_GT(f.m.ThemeDarkStart, 0);
  const int dark_before = f.m.DarkThemeIdx;
  const Cmd header = f.ClickOn("Dark Themes");
  EXPECT_TRUE(header.empty());
  EXPECT_EQ(f.m.DarkThemeIdx, dark_before);
  EXPECT_EQ(f.m.ThemePickerMode, "terminal");
  const OverlayMouseSpot h = f.Find("Dark Themes");
  const int start = f.m.ThemeDarkStart;
  const std::string name = lists.dark[static_cast<std::size_t>(start)];
  ASSERT_THAT(f.rows[static_cast<std::size_t>(h.row + 1)], HasSubstr(name));
  const Cmd row = f.Click(h.col + 4, h.row + 1);
  EXPECT_EQ(f.m.DarkThemeIdx, start);
  EXPECT_EQ(f.m.ThemePickerSection, 0);
  EXPECT_EQ(f.m.ThemePickerMode, "dark");  // out of the terminal's colours
  EXPECT_EQ(f.cfg.tui.color_scheme, "dark");
  EXPECT_EQ(f.m.ThemeName, name);
  EXPECT_NE(OverlayMouseBackground(row), "-");
  EXPECT_EQ(f.cfg.tui.dark_theme, lists.dark.back());  // nothing confirmed yet

  // A light row: that list becomes the active one.
  const OverlayMouseSpot lh = f.Find("Light Themes");
  (void)f.Click(lh.col + 4, lh.row + 2);
  EXPECT_EQ(f.m.ThemePickerSection, 1);
  EXPECT_EQ(f.m.LightThemeIdx, f.m.ThemeLightStart + 1);
  EXPECT_EQ(f.m.ThemePickerMode, "dark");
  EXPECT_EQ(f.m.ThemeName, lists.light[static_cast<std::size_t>(f.m.LightThemeIdx)]);
}

TEST(OverlayMousePicker, CloseMarkRestoresThePreviousSettingsAndPalette) {
  OverlayMouseFixture f("dark");
  const std::string theme = f.m.ThemeName;
  const std::string background = f.m.BackgroundHex;
  f.Open("toggle_theme");
  // Browse: another mode, another light theme.
  (void)f.ClickOn(" light ", f.Find("Mode: ").row);
  const OverlayMouseSpot lh = f.Find("Light Themes");
  (void)f.Click(lh.col + 4, lh.row + 3);
  ASSERT_NE(f.m.ThemeName, theme);
  ASSERT_EQ(f.cfg.tui.color_scheme, "light");
  const OverlayMouseSpot mark = f.Find("[x]");
  const Cmd cmd = f.Click(mark.col + 1, mark.row);
  EXPECT_EQ(f.m.State, ViewState::RESULTS);
  EXPECT_EQ(f.cfg.tui.color_scheme, "dark");
  EXPECT_EQ(f.cfg.tui.light_theme, "catppuccin-latte");
  EXPECT_EQ(f.cfg.tui.dark_theme, "tokyonight");
  EXPECT_EQ(f.m.ThemePickerMode, "dark");
  EXPECT_EQ(f.m.ThemeName, theme);
  EXPECT_EQ(f.m.BackgroundHex, background);
  EXPECT_EQ(OverlayMouseBackground(cmd), background);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "conf" / "tui.yaml"));
}

TEST(OverlayMousePicker, WheelInTerminalModeAtTheTopSwitchesTheModeAndPreviews) {
  OverlayMouseFixture f("terminal");
  const ThemeClasses lists = ClassifyThemes();
  f.cfg.tui.dark_theme = lists.dark.front();
  f.Open("toggle_theme");
  ASSERT_EQ(f.m.DarkThemeIdx, 0);
  const OverlayMouseSpot h = f.Find("Dark Themes");
  const Cmd cmd = f.Wheel(h.col, h.row + 1, false);
  EXPECT_EQ(f.m.DarkThemeIdx, 0);
  EXPECT_EQ(f.m.ThemePickerMode, "dark");
  EXPECT_EQ(f.cfg.tui.color_scheme, "dark");
  EXPECT_EQ(f.m.ThemeName, lists.dark.front());
  EXPECT_NE(OverlayMouseBackground(cmd), "-");
  // Out of terminal mode the wheel moves the active list.
  const Cmd down = f.Wheel(h.col, h.row + 1, true);
  EXPECT_EQ(f.m.DarkThemeIdx, 1);
  EXPECT_EQ(f.m.ThemeName, lists.dark[1]);
  EXPECT_NE(OverlayMouseBackground(down), "-");
  // At the top again: nothing moves, nothing is shown anew.
  (void)f.Wheel(h.col, h.row + 1, false);
  EXPECT_TRUE(f.Wheel(h.col, h.row + 1, false).empty());
  EXPECT_EQ(f.m.DarkThemeIdx, 0);
}

// --- the History, Rules and Add tabs ---

std::vector<client::HistoryItem> OverlayMouseHistory(int n) {
  std::vector<client::HistoryItem> items;
  for (int i = 0; i < n; ++i) {
    client::HistoryItem item;
    item.Query = "q" + std::to_string(i);
    item.URL = "http://hist.test/" + std::to_string(i);
    item.Title = "History entry " + std::to_string(i);
    items.push_back(std::move(item));
  }
  return items;
}

TEST(OverlayMouseTabs, HistoryFirstClickHighlightsWheelMoves) {
  OverlayMouseFixture f;
  (void)SwitchTab(f.m, "tab_history");
  Cmd unused;
  ASSERT_TRUE(TabsUpdate(f.m, Msg(HistoryFetchedMsg{OverlayMouseHistory(4), std::nullopt}), &unused));
  f.Draw();
  // Both lines of an entry's block are its target.
  const OverlayMouseSpot e2 = f.Find("History entry 2");
  EXPECT_TRUE(f.Click(e2.col, e2.row + 1).empty());
  EXPECT_EQ(f.m.HistoryIdx, 2);
  // The blank line between blocks and the header take nothing.
  (void)f.Click(e2.col, e2.row - 1);
  (void)f.Click(5, 1);
  EXPECT_EQ(f.m.HistoryIdx, 2);
  (void)f.Wheel(e2.col, e2.row, true);
  (void)f.Wheel(e2.col, e2.row, true);
  EXPECT_EQ(f.m.HistoryIdx, 3);
  (void)f.Wheel(e2.col, e2.row, false);
  EXPECT_EQ(f.m.HistoryIdx, 2);
}

TEST(OverlayMouseTabs, RulesFormStartsANewEntryRowLeavesTheFormWheelStaysInTheSection) {
  OverlayMouseFixture f;
  (void)SwitchTab(f.m, "tab_rules");
  client::RulesResponse rules;
  rules.Skip = {"ads.test", "track.test"};
  rules.Priority = {"docs.rs/*"};
  rules.Aliases = {{"gh", "github.com"}};
  Cmd unused;
  ASSERT_TRUE(TabsUpdate(f.m, Msg(RulesFetchedMsg{rules, std::nullopt}), &unused));
  f.Draw();

  struct FormCase {
    std::string title;
    int section;
    int focus;
  };
  const FormCase forms[] = {{"Priority Patterns", 1, 0}, {"Skip Patterns", 0, 0}, {"Aliases", 4, 1}};
  for (const FormCase& c : forms) {
    const OverlayMouseSpot t = f.Find(c.title);
    // The title line is no target; the form line below it is.
    (void)f.Click(t.col, t.row);
    EXPECT_EQ(f.m.RulesFormFocus, 3) << c.title;
    f.m.RulesEditingIdx = 0;
    (void)f.Click(t.col + 2, t.row + 1);
    EXPECT_EQ(f.m.RulesSection, c.section) << c.title;
    EXPECT_EQ(f.m.RulesFormFocus, c.focus) << c.title;
    EXPECT_EQ(f.m.RulesEditingIdx, -1) << c.title;
    EXPECT_EQ(f.m.RulesEditingSection, c.section) << c.title;
    ASSERT_NE(f.m.FocusedRulesInput(), nullptr);
    EXPECT_TRUE(f.m.FocusedRulesInput()->Focused()) << c.title;
    // Back to the list: esc leaves the form.
    (void)f.Key("esc");
    f.Draw();
  }

  // A row: highlighted, the form left, every input blurred.
  (void)f.ClickOn("Skip Patterns");
  (void)f.Click(f.Find("Skip Patterns").col + 2, f.Find("Skip Patterns").row + 1);
  ASSERT_EQ(f.m.RulesFormFocus, 0);
  const OverlayMouseSpot row = f.Find("track.test");
  (void)f.Click(row.col, row.row);
  EXPECT_EQ(f.m.RulesFormFocus, 3);
  EXPECT_EQ(f.m.RulesSection, 0);
  EXPECT_EQ(f.m.RulesIdx, 1);
  EXPECT_FALSE(f.m.RulesPatternInputs[0].Focused());

  // The wheel at the section's last row stays there; up moves within it.
  (void)f.Wheel(row.col, row.row, true);
  EXPECT_EQ(f.m.RulesSection, 0);
  EXPECT_EQ(f.m.RulesIdx, 1);
  (void)f.Wheel(row.col, row.row, false);
  (void)f.Wheel(row.col, row.row, false);
  EXPECT_EQ(f.m.RulesSection, 0);
  EXPECT_EQ(f.m.RulesIdx, 0);
  // A section without entries: the wheel does nothing.
  (void)f.ClickOn("docs.rs/*");
  ASSERT_EQ(f.m.RulesSection, 1);
  (void)f.Wheel(row.col, row.row, true);
  EXPECT_EQ(f.m.RulesSection, 1);
  EXPECT_EQ(f.m.RulesIdx, 0);

  // While the rules load, clicks do nothing.
  f.m.RulesLoading = true;
  const int focus = f.m.RulesFormFocus;
  (void)f.Click(row.col, row.row);
  EXPECT_EQ(f.m.RulesFormFocus, focus);
}

TEST(OverlayMouseTabs, AddFieldsTakeTheFocusSubmitSubmits) {
  testing::TmuxFakeServer fake;
  fake.RouteJSON("POST /api/add", 200, "{}");
  OverlayMouseFixture f("dark", 100, 30, fake.URL());
  (void)SwitchTab(f.m, "tab_add");
  f.Draw();
  ASSERT_EQ(f.m.AddFocusIdx, 0);
  (void)f.ClickOn("Title:");
  EXPECT_EQ(f.m.AddFocusIdx, 1);
  EXPECT_TRUE(f.m.AddInputs[1].Focused());
  EXPECT_FALSE(f.m.AddInputs[0].Focused());
  (void)f.ClickOn("Text:");
  EXPECT_EQ(f.m.AddFocusIdx, 2);
  EXPECT_FALSE(f.m.AddInputs[1].Focused());
  EXPECT_TRUE(f.m.AddText.Focused());

  // Submit with no URL: the form says so and the URL field takes the focus.
  EXPECT_EQ(OverlayMouseCount(f.ClickOn("Submit"), Cmd::Kind::kRun), 0);
  EXPECT_EQ(f.m.AddStatus, "URL is required");
  EXPECT_EQ(f.m.AddFocusIdx, 0);

  f.m.AddInputs[0].SetValue("example.org/page");
  f.Draw();
  const Cmd cmd = f.ClickOn("Submit");
  EXPECT_EQ(f.m.AddFocusIdx, 3);
  EXPECT_FALSE(f.m.AddText.Focused());
  EXPECT_EQ(f.m.AddStatus, "Adding...");
  const std::vector<Msg> msgs = f.Run(cmd);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_NE(std::any_cast<AddResultMsg>(&msgs[0]), nullptr);
  EXPECT_EQ(testing::TmuxTestQueryValue(fake.LastBody("POST /api/add"), "url"), "https://example.org/page");
}

TEST(OverlayMouseTabs, AddWheelScrollsTheFormThreeLinesPerNotch) {
  OverlayMouseFixture f("dark", 100, 16);
  (void)SwitchTab(f.m, "tab_add");
  f.Draw();
  ASSERT_GT(f.m.Workspace.TotalLineCount(), f.m.Workspace.height + 3);
  (void)f.Wheel(10, 6, true);
  EXPECT_EQ(f.m.Workspace.YOffset(), 3);
  // Only the wheel scrolls: a release or a motion does not.
  (void)f.Send(MouseKind::kRelease, term::kMouseNone, 10, 6);
  (void)f.Send(MouseKind::kMotion, term::kMouseLeft, 10, 7);
  EXPECT_EQ(f.m.Workspace.YOffset(), 3);
  // The blocks moved with the text: a field is hit where it is drawn now.
  (void)f.ClickOn("Title:");
  EXPECT_EQ(f.m.AddFocusIdx, 1);
  (void)f.Wheel(10, 6, false);
  (void)f.Wheel(10, 6, false);
  EXPECT_EQ(f.m.Workspace.YOffset(), 0);
}

}  // namespace
}  // namespace vesko::cmd::tui::screen
