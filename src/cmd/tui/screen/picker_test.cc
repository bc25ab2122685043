// The theme picker and the settings overlay on a model, through the update
// loop's entry points: their windows, content lines, keys, live preview,
// cancelling and tui.yaml.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "cmd/tui/screen/handle.h"
#include "cmd/tui/screen/model.h"
#include "cmd/tui/screen/picker.h"
#include "cmd/tui/screen/render.h"
#include "cmd/tui/screen/settings.h"
#include "config/config.h"
#include "platform/terminal/style.h"
#include "platform/terminal/width.h"

namespace vesko::cmd::tui::screen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string PickerPlain(std::string_view s) { return platform::terminal::StripEscapes(s); }

std::vector<std::string> PickerLines(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string PickerReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

term::KeyEvent PickerKey(std::string name) {
  const bool typed = name.size() == 1;
  return term::KeyEvent{name, typed ? name : std::string()};
}

// Every command of a batch, flattened.
void PickerFlatten(const Cmd& c, std::vector<const Cmd*>& out) {
  if (c.kind() == Cmd::Kind::kBatch) {
    for (const Cmd& sub : c.cmds()) PickerFlatten(sub, out);
  } else if (!c.empty()) {
    out.push_back(&c);
  }
}

// The background colour a command sets for the terminal; "-" when it sets
// none.
std::string PickerBackground(const Cmd& c) {
  std::vector<const Cmd*> all;
  PickerFlatten(c, all);
  for (const Cmd* x : all) {
    if (x->kind() == Cmd::Kind::kDefaultColors) return x->background();
  }
  return "-";
}

bool PickerIsErrTimer(const Cmd& c) {
  if (c.kind() != Cmd::Kind::kTimer) return false;
  const Msg msg = c.fn()();
  return std::any_cast<SettingsErrClearMsg>(&msg) != nullptr;
}

// A model of 100 by 30 cells on the default keys and the terminal's own
// colours, whose tui.yaml lives in a temporary directory.
struct PickerFixture {
  vesko::testing::TempDir dir;
  config::Config cfg;
  std::unique_ptr<Model> model;
  Model& m;

  explicit PickerFixture(std::string scheme = "terminal", int w = 100, int h = 30)
      : cfg(MakeConfig(scheme)), model(MakeModel()), m(*model) {
    WindowSize(m, w, h);
  }
  ~PickerFixture() {
    m.Close();
    ResetThemesForTesting();
  }

  config::Config MakeConfig(const std::string& scheme) {
    ::unsetenv("NO_COLOR");
    config::Config c = config::CreateDefaultConfig();
    EXPECT_TRUE(c.UpdateBaseURL("http://127.0.0.1:9").has_value());
    c.hotkeys.tui = config::DefaultTUIHotkeys();
    c.tui.color_scheme = scheme;
    c.tui.dark_theme = "tokyonight";
    c.tui.light_theme = "catppuccin-latte";
    c.tui_path = (dir / "conf" / "tui.yaml").string();
    return c;
  }
  std::unique_ptr<Model> MakeModel() { return std::make_unique<Model>(cfg); }

  std::filesystem::path Yaml() const { return dir / "conf" / "tui.yaml"; }
  Cmd Press(const std::string& name) { return Update(m, Msg(PickerKey(name))); }
  // Makes every write of tui.yaml fail: its directory would have to be
  // made below a plain file.
  void BreakSaving() {
    dir.Write("blocker", "x");
    cfg.tui_path = (dir / "blocker" / "tui.yaml").string();
  }
  // Registers user themes that turn the named built-in themes dark.
  void DarkenThemes(const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      dir.Write("themes/" + n + ".yaml", "name: " + n + "\nbase00: '282828'\nbase05: 'ebdbb2'\n");
    }
    LoadUserThemes((dir / "themes").string());
  }
};

TEST(PickerWindows, WindowedListAndRangeHeader) {
  struct Case {
    int n, room, cursor;
    ListWindow want;
  };
  for (const Case& c : {Case{0, 5, 0, {0, 0}}, Case{5, 0, 2, {0, 0}}, Case{11, 6, 0, {0, 6}}, Case{11, 6, 10, {5, 11}},
                        Case{11, 6, 5, {2, 8}}, Case{5, 6, 4, {0, 5}}, Case{21, 20, 20, {1, 21}},
                        Case{21, 20, 0, {0, 20}}, Case{3, 1, 2, {2, 3}}}) {
    EXPECT_EQ(windowedList(c.n, c.room, c.cursor), c.want) << c.n << " " << c.room << " " << c.cursor;
  }
  EXPECT_EQ(rangeHeader("Dark Themes", 0, 6, 11), "Dark Themes (1–6/11)");
  EXPECT_EQ(rangeHeader("Dark Themes", 5, 11, 11), "Dark Themes (6–11/11)");
  EXPECT_EQ(rangeHeader("Light Themes", 0, 5, 5), "Light Themes");
  EXPECT_EQ(rangeHeader("Keybindings", 0, 0, 0), "Keybindings");
}

TEST(PickerRender, ThemeWindowsFollowTheCursorAndTheHeight) {
  PickerFixture f("dark", 100, 24);
  // Three light themes made dark: 11 dark and 5 light.
  f.DarkenThemes({"gruvbox-light", "material-lighter", "nord-light"});
  ASSERT_EQ(ClassifyThemes().dark.size(), 11u);
  ASSERT_EQ(ClassifyThemes().light.size(), 5u);
  f.cfg.tui.dark_theme = "catppuccin-frappe";
  f.cfg.tui.light_theme = "one-light";
  f.Press("ctrl+t");
  ASSERT_EQ(f.m.State, ViewState::THEME_PICKER);
  EXPECT_EQ(f.m.DarkThemeIdx, 0);
  EXPECT_EQ(f.m.LightThemeIdx, 1);  // one-light, after catppuccin-latte

  std::string frame = PickerPlain(View(f.m));
  EXPECT_EQ(f.m.ThemeDarkStart, 0);
  EXPECT_EQ(f.m.ThemeDarkCount, 6);
  EXPECT_EQ(f.m.ThemeLightStart, 0);
  EXPECT_EQ(f.m.ThemeLightCount, 5);
  EXPECT_THAT(frame, HasSubstr("Dark Themes (1–6/11)"));
  EXPECT_THAT(frame, Not(HasSubstr("Light Themes (")));

  // The box's rows as the mouse reads them: mode row 2, dark header 5,
  // dark rows from 6, light header at count + 7.
  const std::vector<std::string> box =
      PickerLines(PickerPlain(renderOverlayBox(ThemePicker(f.m), f.m.Styles.theme_border, 95)));
  ASSERT_EQ(box.size(), static_cast<std::size_t>(f.m.Height - 1));  // the light list has a spare row
  EXPECT_THAT(box[2], HasSubstr("Mode:  terminal   auto  [dark]  light "));
  EXPECT_THAT(box[3], HasSubstr("Terminal mode keeps your terminal colors (pass-through)."));
  EXPECT_THAT(box[5], HasSubstr("Dark Themes"));
  // The configured theme carries its mark; the cursor mark is drawn in the
  // active list only.
  EXPECT_THAT(box[6], HasSubstr("▸ ● catppuccin-frappe"));
  EXPECT_THAT(box[static_cast<std::size_t>(f.m.ThemeDarkCount + 7)], HasSubstr("Light Themes"));
  const std::string one_light = box[static_cast<std::size_t>(f.m.ThemeDarkCount + 9)];
  EXPECT_THAT(one_light, HasSubstr("  ● one-light"));
  EXPECT_THAT(one_light, Not(HasSubstr("▸")));
  EXPECT_THAT(box[box.size() - 3], HasSubstr("↓ navigate  ⇥ section  ^t mode  ↵ confirm  ⎋ cancel"));

  // The cursor on the last dark theme shows the last six.
  f.m.DarkThemeIdx = 10;
  frame = PickerPlain(View(f.m));
  EXPECT_EQ(f.m.ThemeDarkStart, 5);
  EXPECT_EQ(f.m.ThemeDarkCount, 6);
  EXPECT_THAT(frame, HasSubstr("Dark Themes (6–11/11)"));

  // At 14 rows each list still gets one.
  WindowSize(f.m, 100, 14);
  (void)OverlayBounds(f.m);
  EXPECT_EQ(f.m.ThemeDarkCount, 1);
  EXPECT_EQ(f.m.ThemeLightCount, 1);
  EXPECT_EQ(f.m.ThemeDarkStart, 10);
}

TEST(PickerRender, SwatchCells) {
  const auto before = platform::terminal::ActiveColorProfile();
  platform::terminal::SetColorProfile(platform::terminal::ColorProfile::kTrueColor);
  const std::string mocha = renderSwatch(*GetPalette("catppuccin-mocha"));
  EXPECT_EQ(PickerPlain(mocha), std::string(16, ' '));
  EXPECT_THAT(mocha, HasSubstr("48;2;24;24;37"));  // base01 181825 first
  Palette odd;
  odd.base01 = "not a colour";
  EXPECT_EQ(renderSwatch(odd), std::string(16, ' '));
  platform::terminal::SetColorProfile(before);
}

TEST(PickerRender, SettingsWindowRowsAndFooter) {
  PickerFixture f("dark", 100, 30);
  f.Press("ctrl+s");
  ASSERT_EQ(f.m.State, ViewState::SETTINGS);
  std::string frame = PickerPlain(View(f.m));
  EXPECT_EQ(f.m.SettingsStart, 0);
  EXPECT_EQ(f.m.SettingsCount, 20);
  EXPECT_THAT(frame, HasSubstr("Keybindings (1–20/21)"));
  EXPECT_THAT(frame, HasSubstr("▸ Appearance  Dark theme"));
  EXPECT_THAT(frame, HasSubstr("↓ navigate  ↵ change mode  ^t themes  ⎋ close"));

  // The box's rows as the mouse reads them: appearance on row 3, key rows
  // from row 6, the first showing SettingsStart + 1.
  std::vector<std::string> box =
      PickerLines(PickerPlain(renderOverlayBox(Settings(f.m), f.m.Styles.help_border, 95)));
  EXPECT_THAT(box[2], HasSubstr("Settings"));
  EXPECT_THAT(box[3], HasSubstr("Appearance"));
  EXPECT_THAT(box[6], HasSubstr("  M-1  →  tab_search"));
  EXPECT_THAT(box[6 + 13], HasSubstr("  f1   →  toggle_help"));

  // The last binding selected: bindings 2 to 21.
  f.m.SettingsIdx = 21;
  frame = PickerPlain(View(f.m));
  EXPECT_EQ(f.m.SettingsStart, 1);
  EXPECT_EQ(f.m.SettingsCount, 20);
  EXPECT_THAT(frame, HasSubstr("Keybindings (2–21/21)"));
  EXPECT_THAT(frame, HasSubstr("▸ y    →  copy_result"));
  EXPECT_THAT(frame, HasSubstr("  Appearance  Dark theme"));
  EXPECT_THAT(frame, HasSubstr("↓ navigate  ↵ rebind  ^t themes  ⎋ close"));

  // Capture mode and an error line, which costs two rows.
  f.m.SettingsEditMode = true;
  f.m.SettingsEditErr = "^d already bound to delete_result";
  frame = PickerPlain(View(f.m));
  EXPECT_EQ(f.m.SettingsCount, 18);
  EXPECT_THAT(frame, HasSubstr("▸ Press a key...  →  copy_result"));
  EXPECT_THAT(frame, HasSubstr("  ^d already bound to delete_result"));
  EXPECT_THAT(frame, HasSubstr("press any key to bind  esc restore default"));

  // Without hotkeys: the appearance row and a plain header.
  f.cfg.hotkeys.tui.clear();
  f.m.SettingsIdx = 0;
  f.m.SettingsEditMode = false;
  f.m.SettingsEditErr.clear();
  box = PickerLines(PickerPlain(renderOverlayBox(Settings(f.m), f.m.Styles.help_border, 95)));
  EXPECT_EQ(f.m.SettingsCount, 0);
  EXPECT_THAT(box[5], HasSubstr("Keybindings"));
  EXPECT_THAT(box[5], Not(HasSubstr("(")));
}

TEST(PickerRender, AppearanceLabels) {
  const std::pair<std::string, std::string> cases[] = {{"auto", "Auto (dark/light)"},
                                                       {"dark", "Dark theme"},
                                                       {"light", "Light theme"},
                                                       {"terminal", "Terminal (pass-through)"},
                                                       {"", "Terminal (pass-through)"},
                                                       {"Dark", "Dark"}};
  for (const auto& [scheme, label] : cases) EXPECT_EQ(appearanceLabel(scheme), label) << scheme;
}

TEST(PickerKeys, BrowsingPreviewsAndEscRestores) {
  PickerFixture f;
  const std::string name_before = f.m.ThemeName;
  const auto title_before = f.m.Styles.title;
  ASSERT_EQ(name_before, "terminal");
  f.Press("ctrl+t");
  ASSERT_EQ(f.m.State, ViewState::THEME_PICKER);
  const ThemeClasses lists = ClassifyThemes();
  ASSERT_EQ(lists.dark[static_cast<std::size_t>(f.m.DarkThemeIdx)], "tokyonight");
  ASSERT_EQ(lists.light[static_cast<std::size_t>(f.m.LightThemeIdx)], "catppuccin-latte");

  // Tab in terminal mode switches lists without a preview.
  EXPECT_TRUE(f.Press("tab").empty());
  EXPECT_EQ(f.m.ThemePickerSection, 1);
  EXPECT_EQ(f.m.ThemeName, "terminal");
  EXPECT_EQ(f.m.ThemePickerMode, "terminal");

  // Moving leaves terminal mode for the active list's and previews.
  Cmd c = f.Press("j");
  EXPECT_EQ(f.m.ThemePickerMode, "light");
  EXPECT_EQ(f.cfg.tui.color_scheme, "light");
  EXPECT_EQ(f.m.ThemeName, lists.light[1]);
  EXPECT_EQ(PickerBackground(c), f.m.BackgroundHex);
  f.Press("tab");
  f.Press("k");
  EXPECT_EQ(f.m.ThemeName, lists.dark[static_cast<std::size_t>(f.m.DarkThemeIdx)]);
  EXPECT_NE(f.m.ThemeName, "tokyonight");
  // At the top the index stays and the theme is previewed again.
  for (int i = 0; i < 20; ++i) f.Press("up");
  EXPECT_EQ(f.m.DarkThemeIdx, 0);
  EXPECT_EQ(f.m.ThemeName, lists.dark[0]);
  // The configured themes have not changed.
  EXPECT_EQ(f.cfg.tui.dark_theme, "tokyonight");
  EXPECT_EQ(f.cfg.tui.light_theme, "catppuccin-latte");

  // Esc restores all three settings and the palette, and writes nothing.
  c = f.Press("esc");
  EXPECT_EQ(f.m.State, ViewState::INPUT);
  EXPECT_TRUE(f.m.TextInput.Focused());
  EXPECT_EQ(f.cfg.tui.color_scheme, "terminal");
  EXPECT_EQ(f.cfg.tui.dark_theme, "tokyonight");
  EXPECT_EQ(f.cfg.tui.light_theme, "catppuccin-latte");
  EXPECT_EQ(f.m.ThemePickerMode, "terminal");
  EXPECT_EQ(f.m.ThemeName, name_before);
  EXPECT_EQ(f.m.Styles.title, title_before);
  EXPECT_EQ(PickerBackground(c), "");  // the terminal's own colours again
  EXPECT_FALSE(std::filesystem::exists(f.Yaml()));
}

TEST(PickerKeys, EscRestoresAnEmptyColourScheme) {
  PickerFixture f("");
  f.Press("ctrl+t");
  EXPECT_EQ(f.m.ThemePickerMode, "terminal");
  f.Press("ctrl+t");  // the mode key: auto
  f.Press("down");
  EXPECT_EQ(f.cfg.tui.color_scheme, "auto");
  f.Press("esc");
  EXPECT_EQ(f.cfg.tui.color_scheme, "");
  EXPECT_EQ(f.m.ThemePickerMode, "");
}

TEST(PickerKeys, ModeKeyCycles) {
  PickerFixture f;
  f.Press("ctrl+t");
  struct Step {
    std::string mode;
    std::string theme;
  };
  for (const Step& s : {Step{"auto", "tokyonight"}, Step{"dark", "tokyonight"}, Step{"light", "catppuccin-latte"},
                        Step{"terminal", "terminal"}, Step{"auto", "tokyonight"}}) {
    f.Press("ctrl+t");
    EXPECT_EQ(f.m.ThemePickerMode, s.mode);
    EXPECT_EQ(f.cfg.tui.color_scheme, s.mode);
    EXPECT_EQ(f.m.ThemeName, s.theme) << s.mode;
  }
  f.m.ThemePickerMode = "sepia";
  f.Press("ctrl+t");
  EXPECT_EQ(f.m.ThemePickerMode, "terminal");
  EXPECT_FALSE(std::filesystem::exists(f.Yaml()));
}

TEST(PickerKeys, ConfirmWritesTheThreeSettings) {
  PickerFixture f;
  f.Press("ctrl+t");
  f.Press("k");    // dark mode, the theme above tokyonight
  f.Press("tab");  // the light list, previewed
  f.Press("j");
  const ThemeClasses lists = ClassifyThemes();
  const std::string dark = lists.dark[static_cast<std::size_t>(f.m.DarkThemeIdx)];
  const std::string light = lists.light[1];
  const Cmd c = f.Press("enter");
  EXPECT_EQ(f.m.State, ViewState::INPUT);
  EXPECT_EQ(f.cfg.tui.color_scheme, "dark");
  EXPECT_EQ(f.cfg.tui.dark_theme, dark);
  EXPECT_EQ(f.cfg.tui.light_theme, light);
  EXPECT_EQ(f.m.ThemeName, dark);  // dark mode shows the dark theme
  EXPECT_EQ(PickerBackground(c), f.m.BackgroundHex);
  const std::string yaml = PickerReadFile(f.Yaml());
  EXPECT_THAT(yaml, HasSubstr("color_scheme: dark\n"));
  EXPECT_THAT(yaml, HasSubstr("dark_theme: " + dark + "\n"));
  EXPECT_THAT(yaml, HasSubstr("light_theme: " + light + "\n"));
  EXPECT_THAT(yaml, HasSubstr("toggle_help"));  // the hotkeys go with them

  // Opened again, the picker starts on the saved themes.
  f.Press("ctrl+t");
  EXPECT_EQ(lists.dark[static_cast<std::size_t>(f.m.DarkThemeIdx)], dark);
  EXPECT_EQ(f.m.LightThemeIdx, 1);
}

TEST(PickerKeys, EmptyLightListAndFailedSave) {
  PickerFixture f;
  f.DarkenThemes(ClassifyThemes().light);
  ASSERT_TRUE(ClassifyThemes().light.empty());
  f.BreakSaving();
  f.Press("ctrl+t");
  f.Press("tab");
  EXPECT_TRUE(f.Press("down").empty());  // nothing to preview
  EXPECT_EQ(f.m.ThemePickerMode, "light");
  f.Press("enter");
  // The light theme stays; the failed write changes nothing on screen.
  EXPECT_EQ(f.m.State, ViewState::INPUT);
  EXPECT_EQ(f.cfg.tui.light_theme, "catppuccin-latte");
  EXPECT_EQ(f.cfg.tui.color_scheme, "light");
  EXPECT_TRUE(f.m.Notice.empty());
}

TEST(PickerKeys, NoColourAndOpeningFromTheSettings) {
  PickerFixture f;
  f.m.ThemeName = "no-color";
  f.Press("ctrl+t");
  EXPECT_EQ(f.m.State, ViewState::INPUT);
  f.m.ThemeName = "terminal";

  f.Press("ctrl+s");
  ASSERT_EQ(f.m.State, ViewState::SETTINGS);
  f.Press("ctrl+t");
  ASSERT_EQ(f.m.State, ViewState::THEME_PICKER);
  f.Press("j");
  f.Press("esc");
  EXPECT_EQ(f.m.State, ViewState::SETTINGS);
  EXPECT_EQ(f.cfg.tui.color_scheme, "terminal");
  f.Press("esc");
  EXPECT_EQ(f.m.State, ViewState::INPUT);
  EXPECT_TRUE(f.m.TextInput.Focused());
}

TEST(PickerSettingsKeys, MovingAppearanceAndRebinding) {
  PickerFixture f;
  f.Press("ctrl+s");
  f.Press("up");
  EXPECT_EQ(f.m.SettingsIdx, 0);
  // Enter on the appearance row cycles the mode and writes it.
  f.Press("enter");
  EXPECT_EQ(f.cfg.tui.color_scheme, "auto");
  EXPECT_EQ(f.m.ThemePickerMode, "auto");
  EXPECT_EQ(f.m.ThemeName, "tokyonight");
  EXPECT_THAT(PickerReadFile(f.Yaml()), HasSubstr("color_scheme: auto\n"));

  // Row 14 is f1 → toggle_help.
  for (int i = 0; i < 14; ++i) f.Press("j");
  ASSERT_EQ(f.m.SettingsIdx, 14);
  f.Press("enter");
  ASSERT_TRUE(f.m.SettingsEditMode);

  struct Refused {
    std::string key;
    std::string err;
  };
  for (const Refused& r : {Refused{"ctrl+d", "^d already bound to delete_result"},
                           Refused{"enter", "Cannot bind Enter"}, Refused{"j", "j already bound to scroll_down"}}) {
    const Cmd c = f.Press(r.key);
    EXPECT_EQ(f.m.SettingsEditErr, r.err);
    EXPECT_TRUE(f.m.SettingsEditMode);
    EXPECT_TRUE(PickerIsErrTimer(c)) << r.key;
  }
  Update(f.m, Msg(SettingsErrClearMsg{}));
  EXPECT_EQ(f.m.SettingsEditErr, "");

  // A free key takes the binding; the key map follows and tui.yaml too.
  EXPECT_TRUE(f.Press("f2").empty());
  EXPECT_FALSE(f.m.SettingsEditMode);
  EXPECT_EQ(f.cfg.hotkeys.tui.count("f1"), 0u);
  EXPECT_EQ(f.cfg.hotkeys.tui.at("f2"), "toggle_help");
  EXPECT_EQ(f.m.Keys.Action(PickerKey("f1")), "");
  EXPECT_EQ(f.m.Keys.Action(PickerKey("f2")), "toggle_help");
  std::string yaml = PickerReadFile(f.Yaml());
  EXPECT_THAT(yaml, HasSubstr("  f2: toggle_help\n"));
  EXPECT_THAT(yaml, Not(HasSubstr("f1:")));

  // Esc in capture mode gives the default key back, written with the next
  // save only.
  f.Press("enter");
  EXPECT_TRUE(f.Press("esc").empty());
  EXPECT_FALSE(f.m.SettingsEditMode);
  EXPECT_EQ(f.cfg.hotkeys.tui.at("f1"), "toggle_help");
  EXPECT_EQ(f.cfg.hotkeys.tui.count("f2"), 0u);
  EXPECT_EQ(f.m.Keys.Action(PickerKey("f1")), "toggle_help");
  EXPECT_EQ(PickerReadFile(f.Yaml()), yaml);
  // On a row with its default key Esc changes nothing.
  f.Press("enter");
  f.Press("esc");
  EXPECT_EQ(f.cfg.hotkeys.tui, config::DefaultTUIHotkeys());

  // After a binding the rows sort again and the highlight keeps its number.
  for (int i = 0; i < 30; ++i) f.Press("down");
  ASSERT_EQ(f.m.SettingsIdx, 21);  // y → copy_result, the last row
  f.Press("enter");
  f.Press("f3");
  EXPECT_EQ(f.m.SettingsIdx, 21);
  EXPECT_EQ(f.m.SortedSettingsItems()[20].Action, "toggle_preview");  // v is now last
  EXPECT_THAT(PickerReadFile(f.Yaml()), HasSubstr("  f3: copy_result\n"));
  EXPECT_THAT(PickerReadFile(f.Yaml()), HasSubstr("  f1: toggle_help\n"));

  f.Press("esc");
  EXPECT_EQ(f.m.State, ViewState::INPUT);
}

TEST(PickerSettingsKeys, DefaultKeyConflictAndFailedSaves) {
  PickerFixture f;
  f.cfg.hotkeys.tui.erase("f1");
  f.cfg.hotkeys.tui.erase("y");
  f.cfg.hotkeys.tui["f2"] = "toggle_help";
  f.cfg.hotkeys.tui["f1"] = "copy_result";
  f.m.Keys.Rebuild(f.cfg.hotkeys.tui);
  f.BreakSaving();
  f.Press("ctrl+s");
  const auto items = f.m.SortedSettingsItems();
  const auto row = std::find_if(items.begin(), items.end(), [](const SettingsItem& i) { return i.Key == "f2"; });
  f.m.SettingsIdx = static_cast<int>(row - items.begin()) + 1;
  f.Press("enter");
  const Cmd c = f.Press("esc");
  EXPECT_EQ(f.m.SettingsEditErr, "default f1 conflicts with copy_result");
  EXPECT_FALSE(f.m.SettingsEditMode);
  EXPECT_TRUE(PickerIsErrTimer(c));
  EXPECT_EQ(f.cfg.hotkeys.tui.at("f2"), "toggle_help");

  // A failed write keeps the binding and shows nothing.
  f.Press("enter");
  EXPECT_EQ(f.m.SettingsEditErr, "");  // capture mode clears the line
  f.Press("f4");
  EXPECT_EQ(f.cfg.hotkeys.tui.at("f4"), "toggle_help");
  EXPECT_EQ(f.m.SettingsEditErr, "");
  EXPECT_EQ(f.m.Keys.Action(PickerKey("f4")), "toggle_help");

  // A failed appearance write shows in the overlay until cleared.
  f.m.SettingsIdx = 0;
  EXPECT_TRUE(f.Press("enter").kind() == Cmd::Kind::kDefaultColors);
  EXPECT_EQ(f.cfg.tui.color_scheme, "auto");
  EXPECT_EQ(f.m.SettingsEditErr, "Could not save appearance");
  EXPECT_THAT(PickerPlain(View(f.m)), HasSubstr("  Could not save appearance"));
  Update(f.m, Msg(SettingsErrClearMsg{}));
  EXPECT_EQ(f.m.SettingsEditErr, "");
  // Moving stops at the last row.
  for (int i = 0; i < 40; ++i) f.Press("down");
  EXPECT_EQ(f.m.SettingsIdx, static_cast<int>(f.cfg.hotkeys.tui.size()));
}

}  // namespace
}  // namespace vesko::cmd::tui::screen
