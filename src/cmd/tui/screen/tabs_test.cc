// The History, Rules and Add tabs without a terminal: their text and
// clickable blocks, their keys, and their commands run against a fake
// server on 127.0.0.1 with the answers fed back through the update loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cmd/tui/screen/handle.h"
#include "cmd/tui/screen/model.h"
#include "cmd/tui/screen/render.h"
#include "cmd/tui/screen/tabs.h"
#include "cmd/tui/screen/tmux_testing.h"
#include "config/config.h"
#include "cmd/tui/screen/screen_testing.h"
#include "platform/terminal/width.h"

namespace vesko::cmd::tui::screen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace tt = ::vesko::cmd::tui::screen::testing;
using term::KeyEvent;

config::Config TabsConfig(const std::string& url) {
  config::Config cfg = config::CreateDefaultConfig();
  EXPECT_TRUE(cfg.UpdateBaseURL(url).has_value());
  cfg.hotkeys.tui = config::DefaultTUIHotkeys();
  cfg.tui.color_scheme = "dark";
  cfg.tui.dark_theme = "tokyonight";
  return cfg;
}

// A model of 100 by 30 cells talking to `url`.
struct TabsFixture {
  config::Config cfg;
  Model m;
  explicit TabsFixture(const std::string& url = "http://127.0.0.1:9") : cfg(TabsConfig(url)), m(cfg) {
    WindowSize(m, 100, 30);
  }
  ~TabsFixture() { m.Close(); }
};

// Runs `c` and hands every message it yields to the update loop, again
// for the commands those return, until nothing is left.
void TabsDrive(Model& m, const Cmd& c) {
  for (const Msg& msg : testing::RunNow(c)) TabsDrive(m, Update(m, msg));
}

KeyEvent TabsKey(std::string name) {
  if (name == "space") return KeyEvent{name, " "};
  const bool typed = term::StringWidth(name) == 1 && name.size() <= 4;
  return KeyEvent{name, typed ? name : ""};
}

// Presses the keys; their commands are dropped.
void TabsPress(Model& m, std::initializer_list<std::string> keys) {
  for (const std::string& k : keys) (void)Update(m, Msg(TabsKey(k)));
}

// Presses the keys and runs what they start.
void TabsPressDrive(Model& m, std::initializer_list<std::string> keys) {
  for (const std::string& k : keys) TabsDrive(m, Update(m, Msg(TabsKey(k))));
}

client::HistoryItem TabsHistoryItem(std::string query, std::string title, std::string url) {
  client::HistoryItem h;
  h.Query = std::move(query);
  h.Title = std::move(title);
  h.URL = std::move(url);
  return h;
}

TEST(TabsView, HistoryBlocksAndTargets) {
  TabsFixture f;
  Model& m = f.m;
  m.ActiveTab = 1;
  m.HistoryLoading = true;
  EXPECT_THAT(term::StripEscapes(HistoryTab(m)), HasSubstr(" loading…"));
  m.HistoryLoading = false;
  EXPECT_THAT(testing::PlainLines(HistoryTab(m)),
              ElementsAre("", "  No history yet", "  Open a search result and it will appear here."));

  m.HistoryItems = {TabsHistoryItem("abcdefghijklmnopqrstuvwxyz", "", "http://x.test/page"),
                    TabsHistoryItem("", "Title \x1b]0;pwned\x07 two", "http://y.test/")};
  m.HistoryIdx = 1;
  const std::vector<std::string> lines = testing::PlainLines(HistoryTab(m));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  // No title: the URL takes the room and the cut query follows it.
  EXPECT_THAT(lines[2], HasSubstr("http://x.test/page [abcdefghijklmnopqrs…]"));
  EXPECT_THAT(lines[3], HasSubstr("x.test · /page"));
  EXPECT_EQ(lines[4], "");
  EXPECT_THAT(lines[5], HasSubstr("Title two"));
  EXPECT_THAT(lines[5], Not(HasSubstr("pwned")));
  ASSERT_EQ(m.WorkspaceTargets.size(), 2u);
  EXPECT_EQ(m.WorkspaceTargets[0], (WorkspaceTarget{2, 2, WorkspaceTargetKind::TargetHistoryItem, 0, 0}));
  EXPECT_EQ(m.WorkspaceTargets[1], (WorkspaceTarget{5, 2, WorkspaceTargetKind::TargetHistoryItem, 0, 1}));
  EXPECT_EQ(m.WorkspaceSelectionY, 5);
}

TEST(TabsView, RulesSectionsPlaceholdersAndEditing) {
  TabsFixture f;
  Model& m = f.m;
  m.ActiveTab = 2;
  m.RulesSection = 1;
  m.RulesFormFocus = 3;
  std::vector<std::string> lines = testing::PlainLines(RulesTab(m));
  // Five sections of heading, form, placeholder and a blank line.
  ASSERT_EQ(lines.size(), 21u);
  const char* headings[] = {"Skip Patterns", "Priority Patterns", "Versioning Patterns", "Allow Patterns", "Aliases"};
  for (int s = 0; s < 5; ++s) {
    EXPECT_EQ(lines[1 + 4 * s], std::string("  ") + headings[s]);
    EXPECT_THAT(lines[2 + 4 * s], HasSubstr(s == 4 ? "Keyword:" : "Pattern:"));
    EXPECT_THAT(lines[2 + 4 * s], HasSubstr(" + Add "));
    EXPECT_EQ(lines[3 + 4 * s], "    No entries yet — use the form above to add one.");
  }
  EXPECT_THAT(lines[18], HasSubstr("Value:"));
  EXPECT_EQ(m.WorkspaceSelectionY, 6);  // the Priority form line
  ASSERT_EQ(m.WorkspaceTargets.size(), 5u);
  EXPECT_EQ(m.WorkspaceTargets[1], (WorkspaceTarget{6, 1, WorkspaceTargetKind::TargetRulesSection, 1, 0}));

  // Entries, aliases in keyword order whatever the server sent, server text
  // cleaned; editing a Skip entry shows Save on the Skip form only.
  m.RulesData.Skip = {"a.test", "b\x1b[2Jtest"};
  m.RulesData.Aliases = {{"zz", "https://z/?q={}"}, {"gh", "https://github.com/search?q={}"}};
  m.RulesSection = 0;
  m.RulesIdx = 1;
  m.RulesEditingIdx = 0;
  m.RulesEditingSection = 0;
  lines = testing::PlainLines(RulesTab(m));
  EXPECT_THAT(lines[2], HasSubstr(" Save "));
  EXPECT_EQ(lines[3], "      a.test");
  EXPECT_THAT(lines[4], HasSubstr("  ▸ btest"));
  EXPECT_EQ(m.WorkspaceSelectionY, 4);
  for (std::size_t i = 5; i < lines.size(); ++i) EXPECT_THAT(lines[i], Not(HasSubstr(" Save "))) << i;
  const std::string all = term::StripEscapes(RulesTab(m));
  EXPECT_LT(all.find("gh → https://github.com/search?q={}"), all.find("zz → https://z/?q={}"));
  EXPECT_EQ(m.WorkspaceTargets[2], (WorkspaceTarget{4, 1, WorkspaceTargetKind::TargetRulesEntry, 0, 1}));
}

TEST(TabsView, AddFormAndStatus) {
  TabsFixture f;
  Model& m = f.m;
  m.ActiveTab = 3;
  m.AddFocusIdx = 3;
  m.AddStatus = "Could not add document: broken";
  m.AddStatusKind = NoticeKind::NoticeError;
  const std::vector<std::string> lines = testing::PlainLines(AddTab(m));
  EXPECT_EQ(lines[1], "  Add Document");
  EXPECT_EQ(lines[3], "  URL:");
  EXPECT_EQ(lines[6], "  Title:");
  EXPECT_EQ(lines[9], "  Text:");
  EXPECT_EQ(lines[16], "   Submit ");
  EXPECT_EQ(lines[18], "  ! Could not add document: broken");
  // Every line of the five-line text area stands under its label.
  for (int i = 10; i < 15; ++i) EXPECT_TRUE(lines[i].starts_with("    ")) << i << ": " << lines[i];
  EXPECT_EQ(m.WorkspaceSelectionY, 16);
  ASSERT_EQ(m.WorkspaceTargets.size(), 4u);
  EXPECT_EQ(m.WorkspaceTargets[0], (WorkspaceTarget{3, 2, WorkspaceTargetKind::TargetAddField, 0, 0}));
  EXPECT_EQ(m.WorkspaceTargets[2], (WorkspaceTarget{9, 6, WorkspaceTargetKind::TargetAddField, 0, 2}));
  EXPECT_EQ(m.WorkspaceTargets[3], (WorkspaceTarget{16, 1, WorkspaceTargetKind::TargetAddSubmit, 0, 3}));
}

TEST(TabsView, WorkspaceFrameKeepsTheSelectionInView) {
  TabsFixture f;
  Model& m = f.m;
  (void)SwitchTab(m, "tab_history");
  m.HistoryLoading = false;
  for (int i = 0; i < 30; ++i) {
    m.HistoryItems.push_back(TabsHistoryItem("", "Entry " + std::to_string(i), "http://h.test/" + std::to_string(i)));
  }
  m.HistoryIdx = 20;
  m.WsReady = true;
  const std::vector<std::string> frame = testing::PlainLines(View(m));
  ASSERT_EQ(frame.size(), 30u);
  EXPECT_THAT(frame[0], HasSubstr("[History]"));
  EXPECT_THAT(frame[0], HasSubstr("30 history items"));
  EXPECT_THAT(frame[26], HasSubstr("Entry 20"));  // second line from the bottom of the workspace
  EXPECT_THAT(frame[29], HasSubstr("navigate"));
  m.HistoryIdx = 0;
  EXPECT_THAT(testing::PlainLines(View(m))[2], HasSubstr("Entry 0"));
}

TEST(TabsKeys, SwitchingTabs) {
  TabsFixture f;
  Model& m = f.m;
  m.DetailsURL = "http://d.test/";
  const Cmd c = Update(m, Msg(KeyEvent{"alt+2", ""}));
  EXPECT_EQ(m.ActiveTab, 1);
  EXPECT_TRUE(m.HistoryLoading);
  EXPECT_EQ(m.DetailsURL, "");
  EXPECT_EQ(m.State, ViewState::RESULTS);
  EXPECT_FALSE(c.empty());
  // The active tab again: no reload.
  m.HistoryLoading = false;
  EXPECT_TRUE(SwitchTab(m, "tab_history").empty());
  EXPECT_FALSE(m.HistoryLoading);
  (void)SwitchTab(m, "tab_rules");
  EXPECT_TRUE(m.RulesLoading);
  EXPECT_EQ(m.RulesFormFocus, 3);
  (void)SwitchTab(m, "tab_add");
  EXPECT_EQ(m.AddFocusIdx, 0);
  EXPECT_TRUE(m.AddInputs[0].Focused());
  // Esc on the Add tab and Tab on the History tab return to Search.
  TabsPress(m, {"e", "x", "esc"});
  EXPECT_EQ(m.ActiveTab, 0);
  EXPECT_EQ(m.State, ViewState::INPUT);
  EXPECT_EQ(m.AddInputs[0].Value(), "ex");
  (void)SwitchTab(m, "tab_history");
  TabsPress(m, {"tab"});
  EXPECT_EQ(m.ActiveTab, 0);
}

TEST(TabsKeys, FromTheDetailsPaneAndQuitLetters) {
  config::Config cfg = TabsConfig("http://127.0.0.1:9");
  cfg.hotkeys.tui["q"] = "quit";
  Model m(cfg);
  WindowSize(m, 100, 30);
  auto results = std::make_shared<client::SearchResults>();
  client::Document doc;
  doc.URL = "http://d.test/";
  doc.Title = "D";
  results->Documents.push_back(doc);
  m.Results = results;
  m.SelectedIdx = 0;
  (void)ExecuteAction(m, "toggle_preview");
  ASSERT_EQ(m.State, ViewState::DETAILS);
  (void)Update(m, Msg(KeyEvent{"alt+3", ""}));
  EXPECT_EQ(m.ActiveTab, 2);
  EXPECT_EQ(m.State, ViewState::RESULTS);
  EXPECT_TRUE(m.overlayStack.empty());
  EXPECT_EQ(m.DetailsURL, "");
  // A letter bound to quit is typed while a tab field has the keyboard.
  (void)SwitchTab(m, "tab_add");
  auto quits = [](const Cmd& c, auto&& self) -> bool {
    if (c.kind() == Cmd::Kind::kQuit) return true;
    for (const Cmd& sub : c.cmds()) {
      if (self(sub, self)) return true;
    }
    return false;
  };
  EXPECT_FALSE(quits(Update(m, Msg(TabsKey("q"))), quits));
  EXPECT_EQ(m.AddInputs[0].Value(), "q");
  (void)Update(m, Msg(TabsKey("tab")));
  (void)Update(m, Msg(TabsKey("tab")));
  (void)Update(m, Msg(TabsKey("tab")));
  ASSERT_EQ(m.AddFocusIdx, 3);
  EXPECT_TRUE(quits(Update(m, Msg(TabsKey("q"))), quits));
  m.Close();
}

TEST(TabsKeys, HistoryMovesCopiesAndDeletes) {
  TabsFixture f;
  Model& m = f.m;
  (void)SwitchTab(m, "tab_history");
  TabsPress(m, {"down", "up", "ctrl+d"});
  EXPECT_EQ(m.HistoryIdx, 0);
  EXPECT_EQ(m.State, ViewState::RESULTS);
  m.HistoryItems = {TabsHistoryItem("q", "A", "http://a.test/"), TabsHistoryItem("", "B", "http://b.test/")};
  TabsPress(m, {"j", "j"});
  EXPECT_EQ(m.HistoryIdx, 1);
  TabsPress(m, {"k"});
  EXPECT_EQ(m.HistoryIdx, 0);
  // Copying takes the highlighted entry.
  const Cmd copy = Update(m, Msg(TabsKey("y")));
  EXPECT_EQ(m.Notice, "URL copied");
  bool copied = false;
  for (const Cmd& c : copy.cmds()) {
    copied |= c.kind() == Cmd::Kind::kWrite && c.bytes().find("aHR0cDovL2EudGVzdC8=") != std::string::npos;
  }
  EXPECT_TRUE(copied);
  TabsPress(m, {"ctrl+d"});
  EXPECT_EQ(m.State, ViewState::DIALOG);
  EXPECT_EQ(m.DialogMsg, "Delete History Entry");
  EXPECT_EQ(m.DialogURL, "http://a.test/");
  EXPECT_EQ(m.DialogReturnTab, 1);
  EXPECT_EQ(m.DialogBtnIdx, 0);
  ASSERT_TRUE(m.DialogConfirm);
}

TEST(TabsKeys, RulesNavigationAcrossSections) {
  TabsFixture f;
  Model& m = f.m;
  m.ActiveTab = 2;
  m.RulesData.Skip = {"s0", "s1"};
  m.RulesData.Priority = {"p0", "p1"};
  m.RulesData.Aliases = {{"a", "x"}};
  struct Step {
    std::string key;
    int section, idx;
  };
  const Step steps[] = {
      {"down", 0, 1}, {"down", 1, 0},  // the last Skip row goes to the first Priority row
      {"up", 0, 1},                    // and back to the last Skip row
      {"down", 1, 0}, {"down", 1, 1}, {"down", 2, 0},  // into the empty Versioning section
      {"down", 3, 0}, {"down", 4, 0}, {"down", 4, 0},  // the end of Aliases stays
      {"up", 3, 0},   {"up", 2, 0},   {"up", 1, 1},
  };
  for (const Step& s : steps) {
    TabsPress(m, {s.key});
    EXPECT_EQ(m.RulesSection, s.section) << s.key;
    EXPECT_EQ(m.RulesIdx, s.idx) << s.key;
  }
  // Enter on an empty section does nothing; ctrl+o reloads.
  m.RulesSection = 2;
  m.RulesIdx = 0;
  TabsPress(m, {"enter"});
  EXPECT_EQ(m.RulesFormFocus, 3);
  TabsPress(m, {"ctrl+o"});
  EXPECT_TRUE(m.RulesLoading);
}

TEST(TabsKeys, RulesFormTypingTabAndEsc) {
  TabsFixture f;
  Model& m = f.m;
  m.ActiveTab = 2;
  m.RulesSection = 4;
  // Tab starts a new alias: keyword, then value, then back to the list
  // with both texts kept; letters bound to actions are typed.
  TabsPress(m, {"tab", "j", "k", "y", "tab", "l", "v", "q"});
  EXPECT_EQ(m.RulesAliasKeyInput.Value(), "jky");
  EXPECT_EQ(m.RulesAliasValInput.Value(), "lvq");
  EXPECT_EQ(m.RulesFormFocus, 2);
  TabsPress(m, {"tab"});
  EXPECT_EQ(m.RulesFormFocus, 3);
  EXPECT_EQ(m.RulesAliasKeyInput.Value(), "jky");
  // Esc in the form empties all six fields.
  m.RulesSection = 0;
  TabsPress(m, {"tab", "a"});
  EXPECT_EQ(m.RulesPatternInputs[0].Value(), "a");
  EXPECT_EQ(m.RulesEditingSection, 0);
  TabsPress(m, {"esc"});
  EXPECT_EQ(m.RulesFormFocus, 3);
  EXPECT_EQ(m.ActiveTab, 2);
  EXPECT_EQ(m.RulesPatternInputs[0].Value(), "");
  EXPECT_EQ(m.RulesAliasKeyInput.Value(), "");
  EXPECT_EQ(m.RulesAliasValInput.Value(), "");
  // A blank pattern is not saved; a paste lands in the focused field as one line.
  TabsPress(m, {"tab", "space", "enter"});
  EXPECT_TRUE(m.RulesData.Skip.empty());
  TabsPress(m, {"tab"});
  (void)Update(m, Msg(term::PasteEvent{"x\x1b]0;t\x07\ny"}));
  EXPECT_EQ(m.RulesPatternInputs[0].Value(), "x y");
  // Esc in the list goes back to Search.
  TabsPress(m, {"esc", "esc"});
  EXPECT_EQ(m.ActiveTab, 0);
}

TEST(TabsKeys, AddFocusCycleAndSubmitChecks) {
  TabsFixture f;
  Model& m = f.m;
  (void)SwitchTab(m, "tab_add");
  TabsPress(m, {"tab"});
  EXPECT_EQ(m.AddFocusIdx, 1);
  TabsPress(m, {"tab"});
  EXPECT_EQ(m.AddFocusIdx, 2);
  TabsPress(m, {"tab"});
  EXPECT_EQ(m.AddFocusIdx, 3);
  EXPECT_FALSE(m.AddText.Focused());
  TabsPress(m, {"tab"});
  EXPECT_EQ(m.AddFocusIdx, 0);
  // Enter moves URL → Title → Text, where it starts a new line.
  TabsPress(m, {"enter", "enter", "a", "enter", "b"});
  EXPECT_EQ(m.AddFocusIdx, 2);
  EXPECT_EQ(m.AddText.Value(), "a\nb");
  // Submit without a URL.
  TabsPress(m, {"tab", "enter"});
  EXPECT_EQ(m.AddStatus, "URL is required");
  EXPECT_EQ(m.AddStatusKind, NoticeKind::NoticeError);
  EXPECT_EQ(m.AddFocusIdx, 0);
  EXPECT_TRUE(m.AddInputs[0].Focused());
  // A paste into the text area keeps its lines, not its escape sequences.
  m.AddFocusIdx = 2;
  m.AddText.Reset();
  (void)m.AddText.Focus();
  (void)Update(m, Msg(term::PasteEvent{"x\x1b[31m\ny"}));
  EXPECT_EQ(m.AddText.Value(), "x\ny");
  m.AddText.Blur();
  m.AddFocusIdx = 0;
  // A URL with any scheme is sent as it is.
  m.AddInputs[0].SetValue("  ftp://x.test/a ");
  EXPECT_FALSE(submitAdd(m).empty());
  EXPECT_EQ(m.AddInputs[0].Value(), "  ftp://x.test/a ");
  EXPECT_EQ(m.AddStatus, "Adding...");
}

TEST(TabsCommands, HistoryFetchDeleteAndRefetch) {
  tt::TmuxFakeServer fake;
  fake.RouteJSON("GET /api/history", 200,
                 R"({"documents":[{"query":"q1","title":"One","url":"http://one.test/"},)"
                 R"({"query":"","title":"Two","url":"http://two.test/"}]})");
  TabsFixture f(fake.URL());
  Model& m = f.m;
  TabsDrive(m, Update(m, Msg(KeyEvent{"alt+2", ""})));
  EXPECT_FALSE(m.HistoryLoading);
  ASSERT_EQ(m.HistoryItems.size(), 2u);
  EXPECT_EQ(fake.Requests().back(), "GET /api/history?opened=true");
  TabsPress(m, {"ctrl+d"});
  ASSERT_TRUE(m.DialogConfirm);
  fake.RouteJSON("GET /api/history", 200, R"({"documents":[{"query":"","title":"Two","url":"http://two.test/"}]})");
  TabsDrive(m, m.DialogConfirm());
  const std::vector<std::string> reqs = fake.Requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[reqs.size() - 2], "POST /api/history");
  EXPECT_EQ(tt::TmuxTestJSON(fake.LastBody("POST /api/history")),
            nlohmann::json::parse(R"({"url":"http://one.test/","query":"q1","delete":true})"));
  EXPECT_EQ(reqs.back(), "GET /api/history?opened=true");
  ASSERT_EQ(m.HistoryItems.size(), 1u);
  EXPECT_EQ(m.HistoryItems[0].Title, "Two");
  // A failed fetch becomes an error notice.
  fake.RouteJSON("GET /api/history", 500, R"({"error":"down"})");
  TabsDrive(m, FetchHistoryCmd(m));
  EXPECT_THAT(m.Notice, HasSubstr("Could not load history: "));
  EXPECT_EQ(m.NoticeKind, NoticeKind::NoticeError);
  EXPECT_EQ(m.HistoryItems.size(), 1u);
}

TEST(TabsCommands, RulesSaveAndAliasRename) {
  tt::TmuxFakeServer fake;
  fake.RouteJSON("GET /api/rules", 200, R"({"skip":["a.test"],"priority":["p.test"],"aliases":{"g":"https://g/?q={}"}})");
  fake.RouteJSON("POST /api/rules", 200, "");
  fake.RouteJSON("POST /api/add_alias", 200, "");
  fake.RouteJSON("POST /api/delete_alias", 200, "");
  TabsFixture f(fake.URL());
  Model& m = f.m;
  TabsDrive(m, Update(m, Msg(KeyEvent{"alt+3", ""})));
  ASSERT_EQ(m.RulesData.Skip, std::vector<std::string>{"a.test"});
  EXPECT_EQ(term::StripEscapes(workspaceStatus(m)), "3 rules");
  // Tab, a pattern and Enter: the form carries the new skip list; the
  // rules are loaded again.
  TabsPressDrive(m, {"tab", "b", ".", "t", "enter"});
  EXPECT_EQ(fake.CountRequests("POST /api/rules"), 1u);
  EXPECT_EQ(fake.LastBody("POST /api/rules"), "allow=&priority=p.test&skip=a.test%0Ab.t&versioning=");
  EXPECT_EQ(fake.CountRequests("GET /api/rules"), 2u);
  EXPECT_EQ(m.Notice, "Rules saved");
  EXPECT_FALSE(m.RulesLoading);
  EXPECT_EQ(m.RulesFormFocus, 3);

  // Editing the alias keyword adds the new one, then deletes the old one.
  m.RulesSection = 4;
  m.RulesIdx = 0;
  TabsPress(m, {"enter"});
  EXPECT_EQ(m.RulesFormFocus, 1);
  EXPECT_EQ(m.RulesAliasKeyInput.Value(), "g");
  EXPECT_EQ(m.RulesAliasValInput.Value(), "https://g/?q={}");
  TabsPressDrive(m, {"h", "enter"});
  std::vector<std::string> reqs = fake.Requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[reqs.size() - 3], "POST /api/add_alias");
  EXPECT_EQ(reqs[reqs.size() - 2], "POST /api/delete_alias");
  EXPECT_EQ(fake.LastBody("POST /api/add_alias"), "alias-keyword=gh&alias-value=https%3A%2F%2Fg%2F%3Fq%3D%7B%7D");
  EXPECT_EQ(fake.LastBody("POST /api/delete_alias"), "alias=g");

  // When the add fails, the old keyword is not deleted.
  fake.RouteJSON("POST /api/add_alias", 500, R"({"error":"no"})");
  m.RulesSection = 4;
  m.RulesIdx = 0;
  TabsPress(m, {"enter"});
  TabsPressDrive(m, {"x", "enter"});
  EXPECT_EQ(fake.CountRequests("POST /api/add_alias"), 2u);
  EXPECT_EQ(fake.CountRequests("POST /api/delete_alias"), 1u);
  EXPECT_THAT(m.Notice, HasSubstr("Could not save rules: "));
  // Keeping the keyword replaces the value with one add.
  fake.RouteJSON("POST /api/add_alias", 200, "");
  TabsPress(m, {"enter", "tab", "ctrl+u", "v"});
  TabsPressDrive(m, {"enter"});
  EXPECT_EQ(fake.LastBody("POST /api/add_alias"), "alias-keyword=g&alias-value=v");
  EXPECT_EQ(fake.CountRequests("POST /api/delete_alias"), 1u);
  EXPECT_EQ(m.RulesFormFocus, 3);
}

TEST(TabsCommands, DeleteRuleRemovesThePatternShown) {
  tt::TmuxFakeServer fake;
  fake.RouteJSON("POST /api/rules", 200, "");
  fake.RouteJSON("GET /api/rules", 200, R"({"skip":["x.test","a.test","c.test"]})");
  fake.RouteJSON("POST /api/delete_alias", 200, "");
  TabsFixture f(fake.URL());
  Model& m = f.m;
  m.ActiveTab = 2;
  m.RulesData.Skip = {"a.test", "b.test", "c.test"};
  m.RulesIdx = 1;
  TabsPress(m, {"ctrl+d"});
  EXPECT_EQ(m.State, ViewState::DIALOG);
  EXPECT_EQ(m.DialogMsg, "Delete Rule");
  EXPECT_EQ(m.DialogURL, "b.test");
  EXPECT_EQ(m.DialogReturnTab, 2);
  // The list changes while the dialog is open: the entry shown goes, not
  // the one now at its row.
  (void)Update(m, Msg(RulesFetchedMsg{client::RulesResponse{{}, {"x.test", "a.test", "b.test", "c.test"}, {}, {}, {}},
                                      std::nullopt}));
  const Cmd save = m.DialogConfirm();
  m.DismissDialog();
  EXPECT_EQ(m.State, ViewState::RESULTS);
  EXPECT_EQ(m.ActiveTab, 2);
  EXPECT_EQ(m.RulesData.Skip, (std::vector<std::string>{"x.test", "a.test", "c.test"}));
  TabsDrive(m, save);
  EXPECT_EQ(fake.LastBody("POST /api/rules"), "allow=&priority=&skip=x.test%0Aa.test%0Ac.test&versioning=");

  // Gone from the list: nothing is deleted and the rules are loaded again.
  m.RulesIdx = 1;
  TabsPress(m, {"ctrl+d"});
  (void)Update(m, Msg(RulesFetchedMsg{client::RulesResponse{{}, {"x.test"}, {}, {}, {}}, std::nullopt}));
  const std::size_t gets = fake.CountRequests("GET /api/rules");
  TabsDrive(m, m.DialogConfirm());
  m.DismissDialog();
  EXPECT_EQ(fake.CountRequests("POST /api/rules"), 1u);
  EXPECT_EQ(fake.CountRequests("GET /api/rules"), gets + 1);
  EXPECT_EQ(m.RulesData.Skip, (std::vector<std::string>{"x.test", "a.test", "c.test"}));

  // An alias is deleted by its keyword.
  m.RulesData.Aliases = {{"b", "2"}, {"a", "1"}};
  m.RulesSection = 4;
  m.RulesIdx = 1;
  TabsPress(m, {"ctrl+d"});
  EXPECT_EQ(m.DialogURL, "b");
  TabsDrive(m, m.DialogConfirm());
  EXPECT_EQ(fake.LastBody("POST /api/delete_alias"), "alias=b");
}

TEST(TabsCommands, AddSubmitsAndResets) {
  tt::TmuxFakeServer fake;
  fake.RouteJSON("POST /api/add", 200, "");
  TabsFixture f(fake.URL());
  Model& m = f.m;
  (void)SwitchTab(m, "tab_add");
  m.AddInputs[0].SetValue("example.org");
  m.AddInputs[1].SetValue(" Example ");
  m.AddText.SetValue("\nbody\n");
  TabsDrive(m, submitAdd(m));
  EXPECT_EQ(fake.LastBody("POST /api/add"), "text=body&title=Example&url=https%3A%2F%2Fexample.org");
  EXPECT_EQ(m.AddStatus, "Document added");
  EXPECT_EQ(m.AddStatusKind, NoticeKind::NoticeSuccess);
  EXPECT_EQ(m.AddInputs[0].Value(), "");
  EXPECT_EQ(m.AddInputs[1].Value(), "");
  EXPECT_EQ(m.AddText.Value(), "");
  EXPECT_TRUE(m.AddInputs[0].Focused());
  fake.RouteJSON("POST /api/add", 400, R"({"error":"bad url"})");
  m.AddInputs[0].SetValue("https://x.test/");
  TabsDrive(m, submitAdd(m));
  EXPECT_THAT(m.AddStatus, HasSubstr("Could not add document: "));
  EXPECT_EQ(m.AddStatusKind, NoticeKind::NoticeError);
  EXPECT_EQ(m.AddInputs[0].Value(), "https://x.test/");
}

}  // namespace
}  // namespace vesko::cmd::tui::screen
