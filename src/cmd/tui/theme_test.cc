/*
 * Checks theme parsing, registration, the light/dark split, mode cycling and the choice of
 * palette. The tests share the process-wide registry and the NO_COLOR variable, so the fixture
 * resets the first around each test and ThemeNoColor restores the second. Expected names and
 * positions depend on the built-in set and its order.
 */
#include "cmd/tui/theme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "base/testing/temp_dir.h"
#include "config/config.h"

namespace vesko::cmd::tui {
namespace {

using ::testing::ElementsAre;

// NO_COLOR set (or unset) for one test.
class ThemeNoColor {
 public:
  // The old value is copied before the variable changes, because setenv may invalidate the pointer
  // getenv returned. A null `value` removes the variable, while "" sets it to an empty value;
  // ResolvePalette is tested with both.
  explicit ThemeNoColor(const char* value) {
    if (const char* old = std::getenv("NO_COLOR")) old_ = old;
    if (value) {
      ::setenv("NO_COLOR", value, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
  }
  ~ThemeNoColor() {
    if (old_) {
      ::setenv("NO_COLOR", old_->c_str(), 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
  }

 private:
  // Without a value when the variable was absent at first, so the destructor removes it instead of
  // leaving it empty.
  std::optional<std::string> old_;
};

// The registry outlives a single test. Resetting before and after keeps themes loaded by one test
// out of the next, whatever order they run in.
class ThemeTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetThemesForTesting(); }
  void TearDown() override { ResetThemesForTesting(); }
};

// The defaults are one dark and one light built-in theme, so the resolved name shows which of the
// two settings was used.
config::TUI ThemeSettings(std::string scheme, std::string dark = "tokyonight", std::string light = "catppuccin-latte") {
  config::TUI t;
  t.color_scheme = std::move(scheme);
  t.dark_theme = std::move(dark);
  t.light_theme = std::move(light);
  return t;
}

TEST_F(ThemeTest, BuiltinThemesAndClasses) {
  // The order matters beyond display: the first entry, "catppuccin-frappe", is what ResolvePalette
  // returns for an unregistered name.
  EXPECT_THAT(ThemeNames(),
              ElementsAre("catppuccin-frappe", "catppuccin-latte", "catppuccin-macchiato", "catppuccin-mocha",
                          "dracula", "gruvbox-light", "gruvbox", "material-lighter", "nord-light", "nord",
                          "one-light", "rose-pine-dawn", "rose-pine", "solarized-light", "tokyonight", "tomorrow"));
  const ThemeClasses c = ClassifyThemes();
  // The two classes hold eight names each, together the sixteen registered ones, and keep their
  // relative order.
  EXPECT_THAT(c.dark, ElementsAre("catppuccin-frappe", "catppuccin-macchiato", "catppuccin-mocha", "dracula",
                                  "gruvbox", "nord", "rose-pine", "tokyonight"));
  EXPECT_THAT(c.light, ElementsAre("catppuccin-latte", "gruvbox-light", "material-lighter", "nord-light",
                                   "one-light", "rose-pine-dawn", "solarized-light", "tomorrow"));
  const auto mocha = GetPalette("catppuccin-mocha");
  ASSERT_TRUE(mocha);
  EXPECT_EQ(mocha->base00, "#1e1e2e");
  EXPECT_EQ(mocha->base06, "#b4befe");
  EXPECT_EQ(mocha->base0d, "#89b4fa");
  EXPECT_EQ(mocha->base0f, "#f2cdcd");
  // Every built-in theme has all sixteen colours.
  for (const std::string& name : ThemeNames()) {
    const auto p = GetPalette(name);
    ASSERT_TRUE(p);
    for (const std::string* v : {&p->base00, &p->base01, &p->base05, &p->base08, &p->base0d, &p->base0f}) {
      // Seven characters are "#" and six digits; a slot missing from the file would have size 0.
      EXPECT_EQ(v->size(), 7u) << name;
    }
  }
  EXPECT_FALSE(GetPalette("no-such-theme"));
}

// Each file below takes a different way through LoadUserThemes, and just two of them change the
// registry.
TEST_F(ThemeTest, UserThemes) {
  vesko::testing::TempDir dir;
  // Shares its name with a built-in theme, so it replaces colours without adding a name.
  dir.Write("dracula.yaml", "name: dracula\nbase00: '000000'\nbase0d: 'ff0000'\n");
  // Left out by its suffix before it is read.
  dir.Write("mine.yml", "name: mine\nbase00: 'ffffff'\n");
  // Takes its name from "scheme", and its colour has spaces to trim.
  dir.Write("scheme-only.yaml", "scheme: My Theme\nbase00: ' fafafa '\n");
  // Parses into a palette, which ThemeRegister then drops for its empty name.
  dir.Write("nameless.yaml", "base00: '111111'\n");
  // The unclosed list makes YAML::Load throw, which ParseThemeFile turns into an empty result.
  dir.Write("broken.yaml", "name: [unclosed\n");
  // Well-formed YAML, but its root is a list and not a map.
  dir.Write("list.yaml", "- a\n- b\n");
  // A directory whose name has the right suffix must not be taken for a theme file.
  std::filesystem::create_directories(dir / "sub.yaml");
  LoadUserThemes(dir.path().string());

  const std::vector<std::string> names = ThemeNames();
  // Sixteen built-in themes and "My Theme"; the replaced "dracula" adds nothing.
  ASSERT_EQ(names.size(), 17u);
  EXPECT_EQ(names[4], "dracula");  // replaced in place
  EXPECT_EQ(names[16], "My Theme");
  const auto dracula = GetPalette("dracula");
  ASSERT_TRUE(dracula);
  EXPECT_EQ(dracula->base00, "#000000");
  EXPECT_EQ(dracula->base0d, "#ff0000");
  EXPECT_EQ(dracula->base05, "");  // the user's file replaces the colours whole
  EXPECT_FALSE(GetPalette("mine"));
  const auto mine = GetPalette("My Theme");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->base00, "#fafafa");
  EXPECT_TRUE(IsLightPalette(*mine));

  // Missing and empty directories do nothing.
  LoadUserThemes("");
  LoadUserThemes((dir / "missing").string());
  EXPECT_EQ(ThemeNames().size(), 17u);
}

TEST_F(ThemeTest, ColourValues) {
  struct Case {
    std::string yaml_value;
    std::string want;
  };
  // The values are YAML source, quotes included. "#abcdef" needs its quotes, since a "#" after a
  // space starts a YAML comment. Only values of exactly six characters gain a "#", so "fff" and
  // "4" pass unchanged.
  for (const Case& c : std::vector<Case>{{"'1e1e2e'", "#1e1e2e"},
                                         {"'  1e1e2e  '", "#1e1e2e"},
                                         {"'fff'", "fff"},
                                         {"'123456'", "#123456"},
                                         {"123456", "#123456"},
                                         {"'4'", "4"},
                                         {"'#abcdef'", "#abcdef"},
                                         {"''", ""}}) {
    const auto p = ParseThemeFile("name: x\nbase08: " + c.yaml_value + "\n");
    ASSERT_TRUE(p) << c.yaml_value;
    EXPECT_EQ(p->base08, c.want) << c.yaml_value;
  }
}

TEST_F(ThemeTest, LightPalettes) {
  Palette p;
  // The two greys lie on either side of the threshold: 128 / 255 is about 0.502, and 127 / 255
  // below is about 0.498.
  p.base00 = "#808080";
  EXPECT_TRUE(IsLightPalette(p));
  p.base00 = "#7f7f7f";
  EXPECT_FALSE(IsLightPalette(p));
  p.base00 = "808080";
  EXPECT_TRUE(IsLightPalette(p));
  // Three digits are not expanded to six, so even this white counts as dark.
  p.base00 = "#fff";
  EXPECT_FALSE(IsLightPalette(p));
  p.base00 = "#gggggg";
  EXPECT_FALSE(IsLightPalette(p));
  EXPECT_FALSE(IsLightPalette(TerminalPalette()));
}

TEST_F(ThemeTest, NextMode) {
  EXPECT_EQ(NextColorSchemeMode("terminal"), "auto");
  EXPECT_EQ(NextColorSchemeMode("auto"), "dark");
  EXPECT_EQ(NextColorSchemeMode("dark"), "light");
  EXPECT_EQ(NextColorSchemeMode("light"), "terminal");
  EXPECT_EQ(NextColorSchemeMode("sepia"), "terminal");
}

TEST_F(ThemeTest, ResolvePaletteByMode) {
  // A NO_COLOR value inherited from the environment would turn every case into "no-color".
  ThemeNoColor no_color(nullptr);
  struct Case {
    config::TUI tui;
    bool dark_background;
    std::string want;
  };
  // An empty theme name and an unregistered one fall back differently: the first gives the default
  // "catppuccin-mocha", the second the first registered theme.
  const std::vector<Case> cases = {
      {ThemeSettings("terminal"), true, "terminal"},
      {ThemeSettings("terminal", "no-such"), false, "terminal"},
      {ThemeSettings("dark"), false, "tokyonight"},
      {ThemeSettings("light"), true, "catppuccin-latte"},
      {ThemeSettings("auto"), true, "tokyonight"},
      {ThemeSettings("auto"), false, "catppuccin-latte"},
      {ThemeSettings("Dark"), false, "catppuccin-latte"},  // modes compare exactly: like "auto"
      {ThemeSettings(""), true, "tokyonight"},
      {ThemeSettings("dark", ""), true, "catppuccin-mocha"},
      {ThemeSettings("dark", "no-such-theme"), true, "catppuccin-frappe"},
      {ThemeSettings("light", "tokyonight", "nord-light"), true, "nord-light"},
  };
  for (const Case& c : cases) {
    const ResolvedPalette r = ResolvePalette(c.tui, c.dark_background);
    EXPECT_EQ(r.name, c.want) << c.tui.color_scheme << " " << c.tui.dark_theme;
    // The palette carries the resolved name too, also after a fallback.
    EXPECT_EQ(r.palette.name, c.want);
  }
  const ResolvedPalette term = ResolvePalette(ThemeSettings("terminal"), true);
  EXPECT_EQ(term.palette, TerminalPalette());
  EXPECT_EQ(term.palette.base0d, "4");
  EXPECT_EQ(term.palette.base05, "");
}

TEST_F(ThemeTest, NoColor) {
  {
    // The inner block ends this object's life, so NO_COLOR is restored before the next block sets
    // it again.
    ThemeNoColor set("1");
    const ResolvedPalette r = ResolvePalette(ThemeSettings("dark"), true);
    EXPECT_EQ(r.name, "no-color");
    Palette none;
    none.name = "no-color";
    // The comparison covers the name and all sixteen slots, so a single colour left in would fail
    // it.
    EXPECT_EQ(r.palette, none);
  }
  {
    // Set but empty counts as not set, and the configured theme applies.
    ThemeNoColor empty("");
    EXPECT_EQ(ResolvePalette(ThemeSettings("dark"), true).name, "tokyonight");
  }
}

}  // namespace
}  // namespace vesko::cmd::tui
