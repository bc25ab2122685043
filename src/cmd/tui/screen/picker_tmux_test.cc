// The theme picker and the settings overlay of `vesko search` on a real
// terminal: the program runs under tmux against the fake server with its
// own HOME, where it keeps tui.yaml.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/tui/screen/tmux_testing.h"

namespace vesko::cmd::tui::screen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TmuxFakeServer;
using testing::TmuxScreen;
using vesko::testing::ReadFileText;

// The header row with its colours (the first row: capture-pane -e starts
// it from plain text, so equal colours give equal bytes).
std::string PickerTmuxStyled(const TmuxScreen& tm) {
  const std::string screen = tm.Screen(true);
  return screen.substr(0, screen.find('\n'));
}

std::filesystem::path PickerTmuxYaml(const TmuxScreen& tm) {
  return std::filesystem::path(tm.Path("home")) / ".config" / "vesko" / "tui.yaml";
}

TEST(PickerTmux, ThemePickerPreviewCancelAndConfirm) {
  TmuxFakeServer fake;
  TmuxScreen tm({"-u", fake.URL(), "search"});
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  // Written with its defaults when the screen started.
  const std::string before = ReadFileText(PickerTmuxYaml(tm));
  ASSERT_THAT(before, HasSubstr("color_scheme: terminal\n"));
  const std::string plain_colours = PickerTmuxStyled(tm);

  tm.Keys("C-t");
  ASSERT_TRUE(tm.WaitFor("Dark Themes"));
  std::string screen = tm.Screen();
  EXPECT_THAT(screen, HasSubstr("Mode: [terminal]  auto   dark   light "));
  EXPECT_THAT(screen, HasSubstr("Terminal mode keeps your terminal colors (pass-through)."));
  EXPECT_THAT(screen, HasSubstr("▸ ● tokyonight"));
  EXPECT_THAT(screen, HasSubstr("  ● catppuccin-latte"));
  EXPECT_THAT(screen, HasSubstr("↓ navigate  ⇥ section  ^t mode  ↵ confirm  ⎋ cancel"));

  // The mode key cycles the four modes.
  for (const char* mode : {"[auto]", "[dark]", "[light]", "[terminal]"}) {
    tm.Keys("C-t");
    ASSERT_TRUE(tm.WaitFor(mode));
  }

  // Moving leaves terminal mode and previews the theme under the cursor.
  tm.Keys("k");
  ASSERT_TRUE(tm.WaitFor("▸   rose-pine"));
  ASSERT_TRUE(tm.WaitFor("[dark]"));
  tm.Keys("Escape");
  ASSERT_TRUE(tm.WaitGone("Dark Themes"));
  // Nothing written, and the terminal's own colours again.
  EXPECT_EQ(ReadFileText(PickerTmuxYaml(tm)), before);
  EXPECT_EQ(PickerTmuxStyled(tm), plain_colours);

  // A dark and a light theme chosen and confirmed.
  tm.Keys("C-t");
  ASSERT_TRUE(tm.WaitFor("Dark Themes"));
  tm.Keys("k");
  ASSERT_TRUE(tm.WaitFor("▸   rose-pine"));
  const std::string previewed = PickerTmuxStyled(tm);
  tm.Keys("Tab");
  tm.Keys("j");
  ASSERT_TRUE(tm.WaitFor("▸   gruvbox-light"));
  tm.Keys("Enter");
  ASSERT_TRUE(tm.WaitGone("Dark Themes"));
  const std::string saved = ReadFileText(PickerTmuxYaml(tm));
  EXPECT_THAT(saved, HasSubstr("color_scheme: dark\n"));
  EXPECT_THAT(saved, HasSubstr("dark_theme: rose-pine\n"));
  EXPECT_THAT(saved, HasSubstr("light_theme: gruvbox-light\n"));
  EXPECT_THAT(saved, HasSubstr("  ctrl+t: toggle_theme\n"));
  EXPECT_NE(PickerTmuxStyled(tm), plain_colours);
  EXPECT_NE(previewed, plain_colours);

  // Opened again, the saved themes carry the mark.
  tm.Keys("C-t");
  ASSERT_TRUE(tm.WaitFor("▸ ● rose-pine"));
  EXPECT_THAT(tm.Screen(), HasSubstr("  ● gruvbox-light"));
  EXPECT_THAT(tm.Screen(), HasSubstr("[dark]"));
  tm.Keys("Escape");
  ASSERT_TRUE(tm.WaitGone("Dark Themes"));

  tm.Keys("C-c");
  EXPECT_EQ(tm.WaitForExit(), "[exit 0]\n") << tm.Stderr() << "\n" << tm.Screen();
}

TEST(PickerTmux, SettingsRebindRestoreAndAppearance) {
  TmuxFakeServer fake;
  TmuxScreen tm({"-u", fake.URL(), "search"});
  ASSERT_TRUE(tm.WaitFor("Type to search"));

  tm.Keys("C-s");
  ASSERT_TRUE(tm.WaitFor("Keybindings (1–20/21)"));
  EXPECT_THAT(tm.Screen(), HasSubstr("▸ Appearance  Terminal (pass-through)"));
  for (int i = 0; i < 14; ++i) tm.Keys("j");
  ASSERT_TRUE(tm.WaitFor("▸ f1   →  toggle_help"));
  tm.Keys("Enter");
  ASSERT_TRUE(tm.WaitFor("▸ Press a key...  →  toggle_help"));
  EXPECT_THAT(tm.Screen(), HasSubstr("press any key to bind  esc restore default"));

  // Keys that cannot be taken are refused and the row keeps waiting.
  tm.Keys("C-d");
  ASSERT_TRUE(tm.WaitFor("^d already bound to delete_result"));
  tm.Keys("Enter");
  ASSERT_TRUE(tm.WaitFor("Cannot bind Enter"));
  EXPECT_THAT(tm.Screen(), HasSubstr("▸ Press a key...  →  toggle_help"));

  // f2 takes the binding and tui.yaml has it.
  tm.Keys("F2");
  ASSERT_TRUE(tm.WaitFor("▸ f2   →  toggle_help"));
  std::string yaml = ReadFileText(PickerTmuxYaml(tm));
  EXPECT_THAT(yaml, HasSubstr("  f2: toggle_help\n"));
  EXPECT_THAT(yaml, Not(HasSubstr("f1:")));
  tm.Keys("Escape");
  ASSERT_TRUE(tm.WaitGone("Keybindings"));

  // f1 no longer opens the help (had it, f2 would close it again); f2 does.
  tm.Keys("F1");
  tm.Keys("F2");
  ASSERT_TRUE(tm.WaitFor("Keyboard shortcuts"));
  tm.Keys("Escape");
  ASSERT_TRUE(tm.WaitGone("Keyboard shortcuts"));

  // Esc while the row waits gives back the default key.
  tm.Keys("C-s");
  ASSERT_TRUE(tm.WaitFor("Keybindings"));
  for (int i = 0; i < 14; ++i) tm.Keys("j");
  ASSERT_TRUE(tm.WaitFor("▸ f2   →  toggle_help"));
  tm.Keys("Enter");
  ASSERT_TRUE(tm.WaitFor("▸ Press a key..."));
  tm.Keys("Escape");
  ASSERT_TRUE(tm.WaitFor("▸ f1   →  toggle_help"));

  // The appearance row cycles the mode and saves it, with the restored key.
  for (int i = 0; i < 14; ++i) tm.Keys("k");
  ASSERT_TRUE(tm.WaitFor("▸ Appearance  Terminal (pass-through)"));
  tm.Keys("Enter");
  ASSERT_TRUE(tm.WaitFor("▸ Appearance  Auto (dark/light)"));
  yaml = ReadFileText(PickerTmuxYaml(tm));
  EXPECT_THAT(yaml, HasSubstr("color_scheme: auto\n"));
  EXPECT_THAT(yaml, HasSubstr("  f1: toggle_help\n"));
  EXPECT_THAT(yaml, Not(HasSubstr("f2:")));

  // ctrl+t opens the picker above the settings; Esc comes back to them.
  tm.Keys("C-t");
  ASSERT_TRUE(tm.WaitFor("Dark Themes"));
  tm.Keys("Escape");
  ASSERT_TRUE(tm.WaitFor("Keybindings"));
  tm.Keys("Escape");
  ASSERT_TRUE(tm.WaitGone("Keybindings"));
  tm.Keys("F1");
  ASSERT_TRUE(tm.WaitFor("Keyboard shortcuts"));
  tm.Keys("Escape");
  ASSERT_TRUE(tm.WaitGone("Keyboard shortcuts"));

  tm.Keys("C-c");
  EXPECT_EQ(tm.WaitForExit(), "[exit 0]\n") << tm.Stderr() << "\n" << tm.Screen();
}

}  // namespace
}  // namespace vesko::cmd::tui::screen
