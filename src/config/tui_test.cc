#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "config/config.h"
#include "config/test_env.h"
#include "config/yaml.h"

namespace vesko::config {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedEnv;

// A record whose configuration file sits in env.root()/etc.
Config WithFile(IsolatedEnv& env) {
  Config c = CreateDefaultConfig();
  c.fname = (env.root() / "etc/config.yml").string();
  return c;
}

TEST(TUIConfigTest, FirstUseWritesDefaults) {
  IsolatedEnv env;
  Config c = WithFile(env);
  c.LoadTUIConfig();
  EXPECT_EQ(c.tui_path, (env.root() / "etc/tui.yaml").string());
  EXPECT_EQ(c.tui.dark_theme, "tokyonight");
  EXPECT_EQ(c.tui.light_theme, "catppuccin-latte");
  EXPECT_EQ(c.tui.color_scheme, "terminal");
  EXPECT_EQ(c.hotkeys.tui.size(), 21u);
  auto text = ReadFile(env.root() / "etc/tui.yaml");
  ASSERT_TRUE(text.has_value());
  auto doc = ParseYAML(*text);
  ASSERT_TRUE(doc.has_value() && doc->is_map());
  const auto& m = doc->as_map();
  EXPECT_EQ(m.at("dark_theme"), Value("tokyonight"));
  EXPECT_EQ(m.at("light_theme"), Value("catppuccin-latte"));
  EXPECT_EQ(m.at("color_scheme"), Value("terminal"));
  EXPECT_FALSE(m.contains("themes_dir"));
  ASSERT_TRUE(m.at("hotkeys").is_map());
  EXPECT_EQ(m.at("hotkeys").as_map().size(), 21u);
  EXPECT_EQ(m.at("hotkeys").as_map().at("ctrl+c"), Value("quit"));
  EXPECT_EQ(fs::status(env.root() / "etc/tui.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Keys are written in ascending order.
  EXPECT_LT(text->find("color_scheme"), text->find("dark_theme"));
  EXPECT_LT(text->find("hotkeys"), text->find("light_theme"));

  // Read back unchanged.
  Config again = WithFile(env);
  again.LoadTUIConfig();
  EXPECT_EQ(again.hotkeys.tui, c.hotkeys.tui);
}

std::vector<std::string> KeysOf(const StringMap& bindings, const std::string& action) {
  std::vector<std::string> keys;
  for (const auto& [k, a] : bindings) {
    if (a == action) keys.push_back(k);
  }
  return keys;
}

TEST(TUIConfigTest, PartialBindingsAreCompleted) {
  IsolatedEnv env;
  env.Write("etc/tui.yaml", "dark_theme: ''\nthemes_dir: /t\nHotkeys:\n  CTRL+Q: quit\n");
  Config c = WithFile(env);
  c.LoadTUIConfig();
  EXPECT_EQ(c.tui.dark_theme, "tokyonight");
  EXPECT_EQ(c.tui.themes_dir, "/t");
  EXPECT_EQ(KeysOf(c.hotkeys.tui, "quit"), std::vector<std::string>{"ctrl+q"});
  for (const char* action : {"toggle_focus", "scroll_up", "scroll_down", "toggle_help", "tab_add"}) {
    EXPECT_EQ(KeysOf(c.hotkeys.tui, action).size(), 1u) << action;
  }
  EXPECT_EQ(c.hotkeys.tui.size(), 18u);

  env.Write("etc/tui.yaml", "hotkeys:\n  tab: toggle_help\n");
  Config t = WithFile(env);
  t.LoadTUIConfig();
  EXPECT_EQ(t.hotkeys.tui.at("tab"), "toggle_help");
  EXPECT_FALSE(t.hotkeys.tui.contains("f1"));
  EXPECT_EQ(KeysOf(t.hotkeys.tui, "toggle_focus"), std::vector<std::string>{"esc"});
}

TEST(TUIConfigTest, EmptyHotkeysKeepConfigurationAndBadFilesFallBack) {
  IsolatedEnv env;
  env.Write("etc/tui.yaml", "hotkeys: {}\n");
  Config c = WithFile(env);
  c.hotkeys.tui = {{"x", "quit"}};
  c.LoadTUIConfig();
  EXPECT_EQ(c.hotkeys.tui.at("x"), "quit");
  EXPECT_FALSE(c.hotkeys.tui.contains("ctrl+c"));

  env.Write("etc/tui.yaml", "dark_theme: [unclosed\n");
  Config bad = WithFile(env);
  bad.LoadTUIConfig();
  EXPECT_EQ(bad.tui.dark_theme, "tokyonight");
  EXPECT_EQ(bad.hotkeys.tui.size(), 21u);
  EXPECT_EQ(*ReadFile(env.root() / "etc/tui.yaml"), "dark_theme: [unclosed\n");  // not rewritten
}

TEST(TUIConfigTest, LocationWithoutConfigFile) {
  IsolatedEnv env;
  env.Write("home/.config/marvik/tui.yaml", "dark_theme: found\n");
  Config c = CreateDefaultConfig();
  c.LoadTUIConfig();
  EXPECT_EQ(c.tui_path, (env.home() / ".config/marvik/tui.yaml").string());
  EXPECT_EQ(c.tui.dark_theme, "found");

  IsolatedEnv fresh;
  Config d = CreateDefaultConfig();
  EXPECT_EQ(d.tuiConfigPath(), (fresh.home() / ".config/vesko/tui.yaml").string());
}

TEST(HotkeysTest, Validate) {
  struct Case {
    StringMap web, tui;
    std::string error;
  };
  const Case cases[] = {
      {{{"alt+j", "select_next_result"}, {"f12", "show_hotkeys"}, {"arrowup", "autocomplete"}}, {{"esc", "quit"}}, ""},
      {{{"alt+x", "fly"}}, {}, "unknown hotkey action: fly"},
      {{{"ctrl+shift+a", "open_result"}}, {}, "invalid hotkey definition: ctrl+shift+a"},
      {{{"Alt+J", "open_result"}}, {}, "invalid hotkey definition: Alt+J"},
      {{{"f13", "open_result"}}, {}, "invalid hotkey definition: f13"},
      {{}, {{"q", "explode"}}, "unknown tui hotkey action: explode"},
  };
  for (const auto& tc : cases) {
    Hotkeys h{tc.web, tc.tui};
    auto st = h.Validate();
    if (tc.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << tc.error;
      EXPECT_EQ(st.error().text(), tc.error);
    }
  }
  EXPECT_TRUE(CreateDefaultConfig().hotkeys.Validate());
}

TEST(HotkeysTest, ToJSON) {
  EXPECT_EQ(Hotkeys{}.ToJSON(), "{}");
  Hotkeys h;
  h.web = {{"alt+j", "select_next_result"}, {"/", "focus_search_input"}};
  EXPECT_EQ(h.ToJSON(), R"({"/":"focus_search_input","alt+j":"select_next_result"})");
}

}  // namespace
}  // namespace vesko::config
