// The History, Rules and Add tabs of `vesko search` on a real terminal: the
// program runs under tmux against a fake server on 127.0.0.1 that records
// every request with its body.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "cmd/tui/screen/tmux_testing.h"

namespace vesko::cmd::tui::screen {
namespace {

namespace tt = ::vesko::cmd::tui::screen::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// How many times `needle` occurs in `text`.
std::size_t TabsTmuxCount(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(TabsTmux, HistoryListOpenAndDelete) {
  tt::TmuxFakeServer fake;
  fake.RouteJSON("GET /api/history", 200,
                 R"({"documents":[{"query":"kiwi","title":"Kiwi \u001b]0;pwned\u0007 facts","url":"http://kiwi.test/a"},)"
                 R"({"query":"","title":"Banana","url":"http://banana.test/b"}]})");
  tt::TmuxScreen tm({"-u", fake.URL(), "search"});
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  const std::string pane_title = tm.Out("display-message -p -t t '#{pane_title}'");

  tm.Keys("M-2");
  ASSERT_TRUE(tm.WaitFor("2 history items"));
  EXPECT_EQ(fake.CountRequests("GET /api/history?opened=true"), 1u);
  std::string screen = tm.Screen();
  EXPECT_THAT(screen, HasSubstr("[History]"));
  EXPECT_THAT(screen, HasSubstr("Kiwi facts [kiwi]"));
  EXPECT_THAT(screen, HasSubstr("kiwi.test · /a"));
  EXPECT_THAT(screen, HasSubstr("Banana"));
  EXPECT_THAT(screen, Not(HasSubstr("pwned")));
  EXPECT_EQ(tm.Out("display-message -p -t t '#{pane_title}'"), pane_title);

  // Enter opens the entry; the visit is not recorded again.
  tm.Keys("Enter");
  for (int i = 0; i < 600 && tm.Opened().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tm.Opened(), "1:http://kiwi.test/a\n");

  // ctrl+d asks first; confirming deletes the entry and lists the history again.
  tm.Keys("C-d");
  ASSERT_TRUE(tm.WaitFor("Delete History Entry"));
  EXPECT_THAT(tm.Screen(), HasSubstr("http://kiwi.test/a"));
  fake.RouteJSON("GET /api/history", 200,
                 R"({"documents":[{"query":"","title":"Banana","url":"http://banana.test/b"}]})");
  tm.Keys("y");
  ASSERT_TRUE(tm.WaitFor("1 history item"));
  EXPECT_EQ(fake.CountRequests("POST /api/history"), 1u);
  EXPECT_EQ(tt::TmuxTestJSON(fake.LastBody("POST /api/history")),
            nlohmann::json::parse(R"({"url":"http://kiwi.test/a","query":"kiwi","delete":true})"));
  EXPECT_EQ(fake.CountRequests("GET /api/history?opened=true"), 2u);
  screen = tm.Screen();
  EXPECT_THAT(screen, Not(HasSubstr("Kiwi facts")));
  EXPECT_THAT(screen, Not(HasSubstr("Delete History Entry")));

  // Tab goes back to the Search tab.
  tm.Keys("Tab");
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  tm.Keys("C-c");
  EXPECT_EQ(tm.WaitForExit(), "[exit 0]\n") << tm.Stderr() << "\n" << tm.Screen();
}

// GET /api/rules answering `json`; while `hold` is set, answers wait until
// it is cleared (the bound only ends a failed test: it outlasts the several
// screen waits a held answer spans on a busy machine).
struct TabsTmuxRules {
  std::mutex mu;
  std::condition_variable cv;
  std::string json;
  bool hold = false;

  void Set(std::string j, bool h) {
    {
      std::lock_guard lock(mu);
      json = std::move(j);
      hold = h;
    }
    cv.notify_all();
  }
  void Serve(tt::httpd::ResponseWriter& w) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return !hold; });
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(json);
  }
};

TEST(TabsTmux, RulesEditSaveDeleteAndAliasRename) {
  tt::TmuxFakeServer fake;
  TabsTmuxRules rules;
  rules.Set(R"({"skip":["ads.test"],"priority":["docs.test","wiki.test"],)"
            R"("aliases":{"gh":"https://github.com/search?q={}\u001b]0;pwned\u0007"}})",
            false);
  fake.Route("GET /api/rules", [&](tt::httpd::ResponseWriter& w, tt::httpd::Request&, const std::string&) { rules.Serve(w); });
  fake.RouteJSON("POST /api/rules", 200, "");
  fake.RouteJSON("POST /api/add_alias", 500, R"({"error":"boom"})");
  fake.RouteJSON("POST /api/delete_alias", 200, "");
  tt::TmuxScreen tm({"-u", fake.URL(), "search"}, 120, 40);
  ASSERT_TRUE(tm.WaitFor("Type to search"));

  tm.Keys("M-3");
  ASSERT_TRUE(tm.WaitFor("4 rules"));
  std::string screen = tm.Screen();
  EXPECT_THAT(screen, HasSubstr("[Rules]"));
  EXPECT_THAT(screen, HasSubstr("Skip Patterns"));
  EXPECT_THAT(screen, HasSubstr("▸ ads.test"));
  EXPECT_THAT(screen, HasSubstr("gh → https://github.com/search?q={}"));
  EXPECT_THAT(screen, Not(HasSubstr("pwned")));
  // The empty Versioning and Allow lists show their placeholder lines.
  EXPECT_EQ(TabsTmuxCount(screen, "No entries yet — use the form above to add one."), 2u) << screen;

  // Down from the last Skip row lands on the first Priority row.
  tm.Keys("Down");
  ASSERT_TRUE(tm.WaitFor("▸ docs.test"));
  EXPECT_THAT(tm.Screen(), Not(HasSubstr("▸ ads.test")));
  tm.Keys("Up");
  ASSERT_TRUE(tm.WaitFor("▸ ads.test"));

  // Tab, a pattern and Enter: the form carries the new skip list.
  rules.Set(R"({"skip":["ads.test","tracker.test"],"priority":["docs.test","wiki.test"],)"
            R"("aliases":{"gh":"https://github.com/search?q={}"}})",
            false);
  tm.Keys("Tab");
  tm.Type("tracker.test");
  tm.Keys("Enter");
  ASSERT_TRUE(fake.WaitForRequests("POST /api/rules", 1));
  EXPECT_EQ(fake.LastBody("POST /api/rules"),
            "allow=&priority=docs.test%0Awiki.test&skip=ads.test%0Atracker.test&versioning=");
  ASSERT_TRUE(tm.WaitFor("✓ Rules saved"));
  ASSERT_TRUE(tm.WaitFor("5 rules"));  // shown once the reload is in

  // "Delete Rule" while a reload brings a changed list: the pattern shown
  // in the dialog is the one removed.
  tm.Keys("Down");
  ASSERT_TRUE(tm.WaitFor("▸ tracker.test"));
  const std::size_t gets = fake.CountRequests("GET /api/rules");
  rules.Set(R"({"skip":["new.test","ads.test","tracker.test"],"priority":["docs.test","wiki.test"],)"
            R"("aliases":{"gh":"https://github.com/search?q={}"}})",
            true);
  tm.Keys("C-o");
  ASSERT_TRUE(fake.WaitForRequests("GET /api/rules", gets + 1));
  tm.Keys("C-d");
  ASSERT_TRUE(tm.WaitFor("Delete Rule"));
  EXPECT_THAT(tm.Screen(), HasSubstr("tracker.test"));
  rules.Set(R"({"skip":["new.test","ads.test","tracker.test"],"priority":["docs.test","wiki.test"],)"
            R"("aliases":{"gh":"https://github.com/search?q={}"}})",
            false);
  ASSERT_TRUE(tm.WaitFor("new.test"));
  // What the server lists after the deletion.
  rules.Set(R"({"skip":["new.test","ads.test"],"priority":["docs.test","wiki.test"],"versioning":["after.test"],)"
            R"("aliases":{"gh":"https://github.com/search?q={}"}})",
            false);
  tm.Keys("y");
  ASSERT_TRUE(fake.WaitForRequests("POST /api/rules", 2));
  EXPECT_EQ(fake.LastBody("POST /api/rules"), "allow=&priority=docs.test%0Awiki.test&skip=new.test%0Aads.test&versioning=");
  ASSERT_TRUE(tm.WaitFor("after.test"));

  // Editing the alias keyword while the server refuses the new one: the old
  // alias is not deleted.
  for (int i = 0; i < 8; ++i) tm.Keys("Down");
  ASSERT_TRUE(tm.WaitFor("▸ gh → "));
  tm.Keys("Enter");
  tm.Type("x");
  tm.Keys("Enter");
  ASSERT_TRUE(tm.WaitFor("! Could not save rules"));
  EXPECT_EQ(fake.CountRequests("POST /api/add_alias"), 1u);
  EXPECT_EQ(fake.LastBody("POST /api/add_alias"),
            "alias-keyword=ghx&alias-value=https%3A%2F%2Fgithub.com%2Fsearch%3Fq%3D%7B%7D");
  EXPECT_EQ(fake.CountRequests("POST /api/delete_alias"), 0u);
  EXPECT_THAT(tm.Screen(), HasSubstr("gh → https://github.com/search?q={}"));

  // Accepted: the new keyword is added first, then the old one deleted.
  fake.RouteJSON("POST /api/add_alias", 200, "");
  tm.Keys("Enter");
  tm.Type("x");
  tm.Keys("Enter");
  ASSERT_TRUE(fake.WaitForRequests("POST /api/delete_alias", 1));
  EXPECT_EQ(fake.LastBody("POST /api/delete_alias"), "alias=gh");
  std::vector<std::string> alias_requests;
  for (const std::string& r : fake.Requests()) {
    if (r.find("alias") != std::string::npos) alias_requests.push_back(r);
  }
  EXPECT_THAT(alias_requests,
              ::testing::ElementsAre("POST /api/add_alias", "POST /api/add_alias", "POST /api/delete_alias"));

  tm.Keys("C-c");
  EXPECT_EQ(tm.WaitForExit(), "[exit 0]\n") << tm.Stderr() << "\n" << tm.Screen();
}

TEST(TabsTmux, AddFormCyclesAndSubmits) {
  tt::TmuxFakeServer fake;
  fake.RouteJSON("POST /api/add", 200, "");
  tt::TmuxScreen tm({"-u", fake.URL(), "search"});
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  tm.Keys("M-4");
  ASSERT_TRUE(tm.WaitFor("Add Document"));
  EXPECT_THAT(tm.Screen(), HasSubstr("Add a document"));

  // Submit without a URL.
  tm.Keys("Tab Tab Tab Enter");
  ASSERT_TRUE(tm.WaitFor("! URL is required"));
  EXPECT_EQ(fake.CountRequests("POST /api/add"), 0u);

  // Tab cycles URL, Title, Text, Submit; Enter in the text area adds a line.
  tm.Type("example.org");
  tm.Keys("Tab");
  tm.Type("Ex");
  tm.Keys("Tab");
  tm.Type("a");
  tm.Keys("Enter");
  tm.Type("b");
  // The new line stands under the first, indented like it.
  ASSERT_TRUE(tm.WaitFor("    a\n    b"));
  std::string screen = tm.Screen();
  EXPECT_THAT(screen, HasSubstr("    example.org"));
  EXPECT_THAT(screen, HasSubstr("    Ex"));
  EXPECT_THAT(screen, HasSubstr("    a"));
  tm.Keys("Tab Enter");
  ASSERT_TRUE(tm.WaitFor("✓ Document added"));
  EXPECT_EQ(fake.LastBody("POST /api/add"), "text=a%0Ab&title=Ex&url=https%3A%2F%2Fexample.org");
  screen = tm.Screen();
  EXPECT_THAT(screen, Not(HasSubstr("example.org")));

  // The URL field has the keyboard again; four Tabs come back to it.
  tm.Type("z");
  tm.Keys("Tab Tab Tab Tab");
  tm.Type("y");
  ASSERT_TRUE(tm.WaitFor("    zy"));

  // Esc goes back to the Search tab; the field keeps its text.
  tm.Keys("Escape");
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  tm.Keys("M-4");
  ASSERT_TRUE(tm.WaitFor("    zy"));
  tm.Keys("C-c");
  EXPECT_EQ(tm.WaitForExit(), "[exit 0]\n") << tm.Stderr() << "\n" << tm.Screen();
}

}  // namespace
}  // namespace vesko::cmd::tui::screen
