// The delete dialog and the label editor of `vesko search` on a real
// terminal: the program runs under tmux against the fake server, which
// records the deletions and label updates it receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cmd/tui/screen/tmux_testing.h"

namespace vesko::cmd::tui::screen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TmuxFakeServer;
using testing::TmuxScreen;
using testing::TmuxTestJSON;

TEST(DialogsTmux, DeleteDialog) {
  TmuxFakeServer fake;
  fake.RouteJSON("POST /api/delete", 200, R"({"deleted":1})");
  TmuxScreen tm({"-u", fake.URL(), "search"});
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  tm.Type("rust");
  ASSERT_TRUE(tm.WaitFor("15 results"));
  tm.Keys("Down");
  ASSERT_TRUE(tm.WaitFor("· rust"));

  // The dialog opens with Cancel highlighted: Enter cancels, nothing is sent.
  tm.Keys("C-d");
  ASSERT_TRUE(tm.WaitFor("Delete Result"));
  std::string screen = tm.Screen();
  EXPECT_THAT(screen, HasSubstr("http://rust-lang.org/p0"));
  EXPECT_THAT(screen, HasSubstr("Cancel"));
  EXPECT_THAT(screen, HasSubstr("←/→ select  ↵ confirm  esc cancel"));
  tm.Keys("Enter");
  ASSERT_TRUE(tm.WaitGone("Delete Result"));
  // "n" and Esc cancel as well.
  for (const char* key : {"n", "Escape"}) {
    tm.Keys("C-d");
    ASSERT_TRUE(tm.WaitFor("Delete Result"));
    tm.Keys(key);
    ASSERT_TRUE(tm.WaitGone("Delete Result")) << key;
  }
  EXPECT_EQ(fake.CountRequests("POST /api/delete"), 0u);

  // Tab then Enter deletes, tells, and sends the query again.
  const std::size_t frames = fake.FrameCount();
  tm.Keys("C-d");
  ASSERT_TRUE(tm.WaitFor("Delete Result"));
  tm.Keys("Tab");
  tm.Keys("Enter");
  ASSERT_TRUE(fake.WaitForRequests("POST /api/delete", 1));
  EXPECT_EQ(TmuxTestJSON(fake.LastBody("POST /api/delete")),
            TmuxTestJSON(R"({"query":"url:\"http://rust-lang.org/p0\""})"));
  ASSERT_TRUE(tm.WaitFor("✓ Result deleted"));
  ASSERT_TRUE(fake.WaitForFrames(frames + 1));
  EXPECT_EQ(fake.Frames().back(), R"({"text":"rust","highlight":"tui","limit":11})");
  EXPECT_THAT(tm.Screen(), Not(HasSubstr("Delete Result")));

  // "l" highlights Delete (and does not open the label editor); "y" deletes
  // at once whatever is highlighted.
  tm.Keys("Down");
  tm.Keys("C-d");
  ASSERT_TRUE(tm.WaitFor("Delete Result"));
  tm.Keys("l");
  tm.Keys("Enter");
  ASSERT_TRUE(fake.WaitForRequests("POST /api/delete", 2));
  EXPECT_EQ(TmuxTestJSON(fake.LastBody("POST /api/delete"))["query"], "url:\"http://docs.rs/p1\"");
  EXPECT_THAT(tm.Screen(), Not(HasSubstr("Edit label")));
  ASSERT_TRUE(tm.WaitGone("Delete Result"));
  tm.Keys("C-d");
  ASSERT_TRUE(tm.WaitFor("Delete Result"));
  tm.Keys("y");
  ASSERT_TRUE(fake.WaitForRequests("POST /api/delete", 3));
  ASSERT_TRUE(tm.WaitGone("Delete Result"));

  // A failed deletion says so.
  fake.RouteJSON("POST /api/delete", 500, R"({"error":"disk full"})");
  tm.Keys("C-d");
  ASSERT_TRUE(tm.WaitFor("Delete Result"));
  tm.Keys("y");
  ASSERT_TRUE(tm.WaitFor("! Could not delete result"));
  EXPECT_EQ(fake.CountRequests("POST /api/delete"), 4u);
}

TEST(DialogsTmux, LabelEditor) {
  TmuxFakeServer fake;
  fake.RouteJSON("POST /api/label", 200, "{}");
  TmuxScreen tm({"-u", fake.URL(), "search"});
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  tm.Type("rust");
  ASSERT_TRUE(tm.WaitFor("15 results"));
  tm.Keys("Down");
  ASSERT_TRUE(tm.WaitFor("· rust"));

  // Letters bound to actions are typed into the field.
  tm.Keys("l");
  ASSERT_TRUE(tm.WaitFor("Edit label"));
  EXPECT_THAT(tm.Screen(), HasSubstr("http://rust-lang.org/p0"));
  EXPECT_THAT(tm.Screen(), HasSubstr("↵ save  ⎋ cancel  empty label clears it"));
  tm.Type("jky");
  ASSERT_TRUE(tm.WaitFor("jky"));
  tm.Keys("Enter");
  ASSERT_TRUE(fake.WaitForRequests("POST /api/label", 1));
  EXPECT_EQ(TmuxTestJSON(fake.LastBody("POST /api/label")),
            TmuxTestJSON(R"({"url":"http://rust-lang.org/p0","label":"jky"})"));
  ASSERT_TRUE(tm.WaitFor("✓ Label saved"));
  ASSERT_TRUE(tm.WaitFor("[jky] [rust-lang.org] Rust page 0"));
  EXPECT_THAT(tm.Screen(), Not(HasSubstr("Edit label")));

  // The editor holds the current label; emptied, it clears it.
  tm.Keys("l");
  ASSERT_TRUE(tm.WaitFor("Edit label"));
  tm.Keys("BSpace");
  tm.Keys("BSpace");
  tm.Keys("BSpace");
  tm.Keys("Enter");
  ASSERT_TRUE(fake.WaitForRequests("POST /api/label", 2));
  EXPECT_EQ(TmuxTestJSON(fake.LastBody("POST /api/label"))["label"], "");
  ASSERT_TRUE(tm.WaitFor("✓ Label cleared"));
  ASSERT_TRUE(tm.WaitGone("[jky]"));

  // Esc leaves without a request.
  tm.Keys("l");
  ASSERT_TRUE(tm.WaitFor("Edit label"));
  tm.Type("zz");
  tm.Keys("Escape");
  ASSERT_TRUE(tm.WaitGone("Edit label"));
  EXPECT_EQ(fake.CountRequests("POST /api/label"), 2u);
}

TEST(DialogsTmux, ContextMenuOpenAndPrioritize) {
  TmuxFakeServer fake;
  fake.RouteJSON("GET /api/rules", 200, R"({"skip":[],"priority":["a.test"],"versioning":[],"allow":[]})");
  fake.RouteJSON("POST /api/rules", 200, "");
  TmuxScreen tm({"-u", fake.URL(), "search"});
  ASSERT_TRUE(tm.WaitFor("Type to search"));
  tm.Type("rust");
  ASSERT_TRUE(tm.WaitFor("15 results"));

  // A right-click on the second result (screen row 8, reported from 1)
  // opens its menu; Enter on "Open" opens it and records the visit.
  tm.Raw("\x1b[<2;11;9M");
  tm.Raw("\x1b[<2;11;9m");
  ASSERT_TRUE(tm.WaitFor("▸ Open"));
  EXPECT_THAT(tm.Screen(), HasSubstr("  Prioritize"));
  tm.Keys("Enter");
  ASSERT_TRUE(fake.WaitForHistory(1));
  EXPECT_EQ(TmuxTestJSON(fake.History()[0])["url"], "http://docs.rs/p1");
  for (int i = 0; i < 600 && tm.Opened().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tm.Opened(), "1:http://docs.rs/p1\n");
  ASSERT_TRUE(tm.WaitGone("▸ Open"));

  // "Prioritize": the input opens empty; the pattern is appended to the
  // server's priority patterns.
  tm.Raw("\x1b[<2;11;9M");
  tm.Raw("\x1b[<2;11;9m");
  ASSERT_TRUE(tm.WaitFor("▸ Open"));
  for (int i = 0; i < 4; ++i) tm.Keys("Down");
  ASSERT_TRUE(tm.WaitFor("▸ Prioritize"));
  tm.Keys("Enter");
  ASSERT_TRUE(tm.WaitFor("Add Priority Pattern"));
  tm.Type("docs.rs/*");
  ASSERT_TRUE(tm.WaitFor("docs.rs/*"));
  tm.Keys("Enter");
  ASSERT_TRUE(fake.WaitForRequests("POST /api/rules", 1));
  std::vector<std::string> rules;
  for (const std::string& r : fake.Requests()) {
    if (r.find("/api/rules") != std::string::npos) rules.push_back(r);
  }
  ASSERT_GE(rules.size(), 2u);
  EXPECT_EQ(rules[0], "GET /api/rules");
  EXPECT_EQ(rules[1], "POST /api/rules");
  EXPECT_EQ(testing::TmuxTestQueryValue(fake.LastBody("POST /api/rules"), "priority"), "a.test\ndocs.rs/*");
  ASSERT_TRUE(tm.WaitGone("Add Priority Pattern"));
}

}  // namespace
}  // namespace vesko::cmd::tui::screen
