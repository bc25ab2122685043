/*
 * Checks the display forms, the action lookup, the key choice and the hint bar of KeyMap. Most
 * tests start from the default hotkeys of the config and erase keys from a copy to force one
 * fallback at a time. The expected texts spell out those defaults, so changing a default hotkey
 * means changing them here too.
 */
#include "cmd/tui/keymap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/config.h"

namespace vesko::cmd::tui {
namespace {

using platform::terminal::KeyEvent;

KeyMap KeymapOf(const std::map<std::string, std::string>& hotkeys) {
  KeyMap k;
  k.Rebuild(hotkeys);
  return k;
}

// "key text:description" of each hint.
std::vector<std::string> KeymapHintTexts(const KeyMap& k) {
  std::vector<std::string> out;
  for (const Hint& h : k.ShortHints()) out.push_back(h.binding.help_key + ":" + h.binding.help_desc);
  return out;
}

// The "ctrl+alt+left" case pins down that a symbol is not used after a modifier, and the empty
// name that nothing is added to it.
TEST(KeyMapTest, FormatKey) {
  for (const auto& [key, want] : std::vector<std::pair<std::string, std::string>>{
           {"up", "↑"}, {"down", "↓"}, {"left", "←"}, {"right", "→"}, {"enter", "↵"}, {"esc", "⎋"}, {"tab", "⇥"},
           {"shift+tab", "⇤"}, {"", ""}, {"ctrl+d", "^d"}, {"alt+1", "M-1"}, {"f1", "f1"},
           {"ctrl+alt+left", "^M-left"}, {"j", "j"}}) {
    EXPECT_EQ(FormatKey(key), want) << key;
  }
}

TEST(KeyMapTest, BindingsFromDefaults) {
  const KeyMap k = KeymapOf(config::DefaultTUIHotkeys());
  const auto focus = k.Binding("toggle_focus");
  ASSERT_TRUE(focus);
  // ElementsAre also checks the order: "esc" sorts before "tab", and the help key text follows the
  // same order.
  EXPECT_THAT(focus->keys, ::testing::ElementsAre("esc", "tab"));
  EXPECT_EQ(focus->help_key, "⎋/⇥");
  EXPECT_EQ(focus->help_desc, "change focus");
  EXPECT_EQ(k.Binding("scroll_down")->help_key, "↓/j");
  EXPECT_EQ(k.Action(KeyEvent{"ctrl+d", ""}), "delete_result");
  EXPECT_EQ(k.Action(KeyEvent{"alt+3", ""}), "tab_rules");
  EXPECT_EQ(k.Action(KeyEvent{"j", "j"}), "scroll_down");
  EXPECT_EQ(k.Action(KeyEvent{"x", "x"}), "");
  // A KeyMap that was never rebuilt has no bindings map at all, and the lookup must cope with
  // that.
  EXPECT_EQ(KeyMap().Action(KeyEvent{"j", "j"}), "");
}

TEST(KeyMapTest, KeyChoiceForHints) {
  const KeyMap k = KeymapOf(config::DefaultTUIHotkeys());
  EXPECT_EQ(k.BestKey("scroll_up"), "k");  // k sorts before up; both one cell
  // "k" would be typed into the input, so the choice falls on "up", the other key.
  EXPECT_EQ(k.SearchInputKey("scroll_up"), "↑");
  EXPECT_EQ(k.BestKey("no_such_action"), "");
  // scroll_down offers "down", since "j" is one character. toggle_focus offers "tab" because it is
  // preferred, although "esc" sorts first.
  EXPECT_EQ(k.FocusResultsKeys(), "↓/⇥");

  auto only_esc = config::DefaultTUIHotkeys();
  only_esc.erase("tab");
  // With "tab" gone the preferred key is not found, and the ordinary choice gives "esc".
  EXPECT_EQ(KeymapOf(only_esc).FocusResultsKeys(), "↓/⎋");

  auto narrow = config::DefaultTUIHotkeys();
  narrow.erase("down");
  narrow.erase("esc");
  // Only "j" is left for scroll_down, which cannot serve in the input, so its half and the slash
  // both disappear.
  EXPECT_EQ(KeymapOf(narrow).FocusResultsKeys(), "⇥");
}

TEST(KeyMapTest, EdgeCases) {
  const KeyMap both = KeymapOf({{"ctrl+x", "quit"}, {"ctrl+alt+x", "quit"}});
  // Keys are sorted by configured name, not by display form: "ctrl+alt+x" precedes "ctrl+x"
  // because "a" sorts before "x".
  EXPECT_EQ(both.Binding("quit")->help_key, "^M-x/^x");

  const KeyMap unknown = KeymapOf({{"z", "fly_away"}});
  ASSERT_TRUE(unknown.Binding("fly_away"));
  EXPECT_EQ(unknown.Binding("fly_away")->help_desc, "fly_away");
  // An action outside OrderedActions has a binding, with its own name as description, but a key
  // press does not yield it.
  EXPECT_EQ(unknown.Action(KeyEvent{"z", "z"}), "");

  const auto full = KeymapOf({{"ctrl+c", "quit"}}).FullHelp();
  // Columns without a bound action are kept as empty ones, so the count stays at three.
  ASSERT_EQ(full.size(), 3u);
  EXPECT_TRUE(full[0].empty());
  ASSERT_EQ(full[1].size(), 1u);
  EXPECT_EQ(full[1][0].help_key, "^c");
  EXPECT_TRUE(full[2].empty());

  const auto defaults_full = KeymapOf(config::DefaultTUIHotkeys()).FullHelp();
  // 8, 6 and 4 make 18, the number of entries in OrderedActions: the defaults bind each action and
  // the columns show each one.
  EXPECT_EQ(defaults_full[0].size(), 8u);
  EXPECT_EQ(defaults_full[1].size(), 6u);
  EXPECT_EQ(defaults_full[2].size(), 4u);
}

TEST(KeyMapTest, ShortHintsPerContext) {
  const KeyMap k = KeymapOf(config::DefaultTUIHotkeys());
  struct Case {
    KeyContext context;
    std::vector<std::string> want;
  };
  // The last case is a value outside the enum, which must get the same hints as kResults.
  const std::vector<Case> cases = {
      {KeyContext::kSearch, {"↓/⇥:focus results", "^o:sort", "^e:semantic", "f1:help", "^c:quit"}},
      {KeyContext::kSearchEmpty, {"M-2:history", "^t:appearance", "f1:help", "^c:quit"}},
      {KeyContext::kSuggestion, {"↵:try suggestion", "f1:help", "^c:quit"}},
      {KeyContext::kResults,
       {"⎋/⇥:search", "↓/j:navigate", "↵:open", "y:copy", "v:preview", "^d:delete", "f1:help"}},
      {KeyContext::kHistory, {"↓/j:navigate", "↵:open", "y:copy", "^d:delete", "⎋/⇥:back", "f1:help"}},
      {KeyContext::kRules, {"⎋/⇥:form/list", "↓/j:navigate", "↵:add/edit", "^d:delete", "f1:help"}},
      {KeyContext::kAdd, {"⎋/⇥:next/back", "↵:continue/submit", "f1:help"}},
      {KeyContext::kDetails,
       {"⎋/⇥:results/preview", "↓/j:navigate/scroll", "↵:open", "y:copy", "l:label", "v:close preview", "f1:help"}},
      {static_cast<KeyContext>(42),
       {"⎋/⇥:search", "↓/j:navigate", "↵:open", "y:copy", "v:preview", "^d:delete", "f1:help"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeymapHintTexts(k.For(c.context)), c.want) << static_cast<int>(c.context);
  }
  // The search input's first hint falls back to scroll_down, then away.
  auto no_focus = config::DefaultTUIHotkeys();
  no_focus.erase("tab");
  no_focus.erase("esc");
  const KeyMap nf = KeymapOf(no_focus).For(KeyContext::kSearch);
  // The hint's action changes to the fallback, while its wording stays "focus results".
  EXPECT_EQ(nf.ShortHints().front().action, "scroll_down");
  EXPECT_EQ(KeymapHintTexts(nf).front(), "↓:focus results");
  auto neither = no_focus;
  neither.erase("down");
  // "j" still moves down in the results, but it does not count for the input, so the first hint
  // vanishes and sort leads.
  EXPECT_EQ(KeymapHintTexts(KeymapOf(neither).For(KeyContext::kSearch)).front(), "^o:sort");
  // Unbound actions leave their hints out; ShortHelp follows ShortHints.
  const KeyMap few = KeymapOf({{"ctrl+c", "quit"}}).For(KeyContext::kSearchEmpty);
  EXPECT_EQ(KeymapHintTexts(few), (std::vector<std::string>{"^c:quit"}));
  EXPECT_EQ(few.ShortHelp().size(), 1u);
  // Copies share the bindings but not the context.
  const KeyMap copy = k.For(KeyContext::kAdd);
  // For works on a copy, so `k` keeps the default context after all the calls above.
  EXPECT_EQ(k.context(), KeyContext::kSearch);
  EXPECT_EQ(copy.Binding("quit")->help_key, "^c");
}

}  // namespace
}  // namespace vesko::cmd::tui
