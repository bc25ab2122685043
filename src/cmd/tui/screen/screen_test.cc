// The search screen's model, layout, result list, text utilities, query
// frames and preview debounce, driven through the update loop's entry points
// without a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/tui/screen/commands.h"
#include "cmd/tui/screen/handle.h"
#include "cmd/tui/screen/model.h"
#include "cmd/tui/screen/network.h"
#include "cmd/tui/screen/render.h"
#include "cmd/tui/screen/text.h"
#include "config/config.h"
#include "cmd/tui/screen/screen_testing.h"
#include "platform/terminal/style.h"
#include "platform/terminal/width.h"
#include "platform/wsclient/wsclient.h"

namespace vesko::cmd::tui::screen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The base URL is a loopback address, and the hotkeys and themes are set explicitly because tests
// compare key hints and styled text against them.
config::Config ScreenConfig() {
  config::Config cfg = config::CreateDefaultConfig();
  EXPECT_TRUE(cfg.UpdateBaseURL("http://127.0.0.1:9").has_value());
  cfg.hotkeys.tui = config::DefaultTUIHotkeys();
  cfg.tui.color_scheme = "dark";
  cfg.tui.dark_theme = "tokyonight";
  cfg.tui.light_theme = "catppuccin-latte";
  return cfg;
}

// A model of the given size whose search channel is up (without a
// connection: frames are not written).
struct ScreenFixture {
  // Must stay declared before m: members are built in declaration order and the model is
  // constructed from this configuration.
  config::Config cfg = ScreenConfig();
  Model m{cfg};
  explicit ScreenFixture(int w = 120, int h = 30, bool ready = true) {
    // Sizing comes first because layout, header and viewport tests read widths derived from it.
    WindowSize(m, w, h);
    m.WsReady = ready;
  }
  // Closes the model on every way out of a test, including a failed ASSERT. Tests that build a
  // Model by hand call Close themselves.
  ~ScreenFixture() { m.Close(); }
};

client::Document ScreenDoc(std::string url, std::string title, double score = 1, std::string domain = "x.test",
                           std::uint64_t user = 0) {
  client::Document d;
  d.URL = std::move(url);
  d.Title = std::move(title);
  d.Score = score;
  d.Domain = std::move(domain);
  d.UserID = user;
  return d;
}

// History items are numbered from 0 under h.test and documents under d.test, so a test can tell
// from a URL which row it got. The total is separate from the number of documents, as a server may
// report more hits than it sends.
ResultsPtr ScreenResults(int hist, int docs, std::uint64_t total) {
  auto r = std::make_shared<client::SearchResults>();
  for (int i = 0; i < hist; ++i) {
    client::SearchHistoryItem h;
    h.URL = "http://h.test/" + std::to_string(i);
    h.Title = "Hist " + std::to_string(i);
    r->History.push_back(h);
  }
  for (int i = 0; i < docs; ++i) r->Documents.push_back(ScreenDoc("http://d.test/" + std::to_string(i), "Doc " + std::to_string(i)));
  r->Total = total;
  return r;
}

// Removes styling so that expected strings hold whatever the theme or color profile.
std::string ScreenPlain(std::string_view s) { return platform::terminal::StripEscapes(s); }

TEST(ScreenModel, TotalResultsAndLoadMoreRow) {
  struct Case {
    int hist, docs, limit;
    int total;
  };
  // The rows are history plus documents, cut at the limit, plus one load-more row when something
  // was cut. 3 + 9 = 12 at limit 10 gives 10 + 1 = 11; exactly 10 gives 10 with no extra row; 5 +
  // 30 at limit 20 gives 21.
  for (const Case& c : {Case{3, 9, 10, 11}, Case{0, 10, 10, 10}, Case{2, 3, 10, 5}, Case{0, 0, 10, 0}, Case{5, 30, 20, 21}}) {
    ScreenFixture f;
    f.m.Results = ScreenResults(c.hist, c.docs, c.docs);
    f.m.Limit = c.limit;
    EXPECT_EQ(f.m.GetTotalResults(), c.total) << c.hist << "+" << c.docs;
  }
  ScreenFixture f;
  // At the default limit of 10, rows 0 to 2 are history, 3 to 9 are documents and 10 is the
  // load-more row, which has neither URL nor document.
  f.m.Results = ScreenResults(3, 9, 9);
  f.m.SelectedIdx = 10;  // the load-more row
  EXPECT_EQ(f.m.GetSelectedURL(), "");
  EXPECT_EQ(f.m.GetSelectedDocument(), nullptr);
  f.m.SelectedIdx = 1;
  EXPECT_EQ(f.m.GetSelectedURL(), "http://h.test/1");
  EXPECT_EQ(f.m.GetSelectedDocument(), nullptr);  // a history item
  // The first document follows the three history rows, so row 3 maps to document 0.
  f.m.SelectedIdx = 3;
  ASSERT_NE(f.m.GetSelectedDocument(), nullptr);
  EXPECT_EQ(f.m.GetSelectedDocument()->URL, "http://d.test/0");
  EXPECT_EQ(f.m.GetSelectedTitle(), "Doc 0");
}

TEST(ScreenModel, VisibleDocumentsWithSemanticHits) {
  ScreenFixture f;
  auto r = std::make_shared<client::SearchResults>();
  r->Documents = {ScreenDoc("http://a.test/", "A", 4, "b.test"), ScreenDoc("http://b.test/", "B", 2, "a.test"),
                  ScreenDoc("http://c.test/", "C", 0.5, "c.test", 7)};
  // This hit brings a document that is not among the results, so it must show up as a row of its
  // own.
  client::SemanticHit extra;
  extra.DocID = "http://e.test/";
  extra.Similarity = 0.9;
  extra.Doc = ScreenDoc("http://e.test/", "E", 0, "e.test");
  client::SemanticHit keyed;  // no document: lends its similarity through the key
  // The key is the user ID, a colon and the URL; it matches C, the one document created with user
  // 7.
  keyed.DocID = "7:http://c.test/";
  keyed.Similarity = 1.0;
  r->SemanticHits = {extra, keyed};
  f.m.Results = r;

  // Asks the model again on each call, so the same helper shows the order after every change of
  // sort, weight or score.
  auto urls = [&] {
    std::vector<std::string> out;
    for (const auto* d : f.m.VisibleDocuments()) out.push_back(d->URL);
    return out;
  };
  // Off: the server's order, also with the domain sort.
  f.m.SortMode = "domain";
  // With semantic search off the domain sort is left to the server, which gets it in the query
  // frame; the model does not reorder what came back.
  EXPECT_EQ(urls(), (std::vector<std::string>{"http://a.test/", "http://b.test/", "http://c.test/"}));
  f.m.SortMode.clear();
  f.m.SemanticOn = true;
  // Weight 0.4 (0, 1 and negative use it too); scores over the top score 4:
  // A 0.6, B 0.3, C 0.4 + 0.075, E 0.36.
  for (double w : {0.0, 1.0, -2.0}) {
    f.m.SemanticWeight = w;
    // The text score counts for 1 - 0.4 = 0.6: A is 0.6 × 4/4, B is 0.6 × 2/4, and C is 0.4 × 1.0
    // + 0.6 × 0.5/4 = 0.475. That puts C and E between A and B.
    EXPECT_EQ(urls(), (std::vector<std::string>{"http://a.test/", "http://c.test/", "http://e.test/", "http://b.test/"}))
        << w;
  }
  f.m.SortMode = "domain";
  // With semantic search on, the merged list is sorted here. B comes first because its domain
  // field is a.test although its URL says b.test.
  EXPECT_EQ(urls(), (std::vector<std::string>{"http://b.test/", "http://a.test/", "http://c.test/", "http://e.test/"}));
  // Scores all below 1 are divided by 1.
  for (auto& d : r->Documents) d.Score = 0.1;
  f.m.SortMode.clear();
  f.m.SemanticWeight = 0.5;
  // C gets 0.5 × 1.0 + 0.5 × 0.1 = 0.55 and E gets 0.5 × 0.9 = 0.45, while A and B have only 0.05.
  // The new scores reach the model because it shares the object behind r.
  EXPECT_EQ(urls().front(), "http://c.test/");
}

// Follows State, PrevState and the stack together: opening pushes the visible state, dismissing
// restores it, and PrevState names what lies directly beneath.
TEST(ScreenModel, OverlayStack) {
  ScreenFixture f;
  Model& m = f.m;
  m.State = m.PrevState = ViewState::RESULTS;
  m.OverlayOffX = 3;
  m.OpenOverlay(ViewState::HELP);
  EXPECT_EQ(m.State, ViewState::HELP);
  EXPECT_EQ(m.PrevState, ViewState::RESULTS);
  // A new overlay starts centred again; an offset left over from dragging an earlier one is not
  // carried over.
  EXPECT_EQ(m.OverlayOffX, 0);
  m.OpenOverlay(ViewState::DIALOG);
  EXPECT_EQ(m.PrevState, ViewState::HELP);
  // Under open overlays the base is replaced but the visible state is not.
  EXPECT_FALSE(m.ReplaceBaseState(ViewState::RESULTS, ViewState::INPUT));
  EXPECT_EQ(m.overlayStack.front(), ViewState::INPUT);
  m.DismissOverlay();
  EXPECT_EQ(m.State, ViewState::HELP);
  // With HELP visible again, the state below it is the replaced base, INPUT, and no longer
  // RESULTS.
  EXPECT_EQ(m.PrevState, ViewState::INPUT);
  m.DismissOverlay();
  EXPECT_EQ(m.State, ViewState::INPUT);
  EXPECT_EQ(m.PrevState, ViewState::INPUT);
  // An empty stack falls back to the previous state.
  m.State = ViewState::HELP;
  m.PrevState = ViewState::RESULTS;
  m.DismissOverlay();
  EXPECT_EQ(m.State, ViewState::RESULTS);
  EXPECT_TRUE(m.ReplaceBaseState(ViewState::RESULTS, ViewState::INPUT));
  // The second call finds INPUT and not the expected RESULTS, so it changes nothing and says so.
  EXPECT_FALSE(m.ReplaceBaseState(ViewState::RESULTS, ViewState::INPUT));
  m.OpenOverlay(ViewState::HELP);
  m.SetBaseState(ViewState::RESULTS);
  // Setting the base state directly drops the open overlays instead of waiting for each to be
  // dismissed.
  EXPECT_TRUE(m.overlayStack.empty());
  EXPECT_EQ(m.State, ViewState::RESULTS);
  EXPECT_EQ(m.PrevState, ViewState::RESULTS);
}

TEST(ScreenModel, FindResultAtY) {
  ScreenFixture f;
  f.m.LineOffsets = {2, 5, 9};
  EXPECT_EQ(f.m.FindResultAtY(0), -1);
  EXPECT_EQ(f.m.FindResultAtY(2), 0);
  EXPECT_EQ(f.m.FindResultAtY(4), 0);
  EXPECT_EQ(f.m.FindResultAtY(5), 1);
  EXPECT_EQ(f.m.FindResultAtY(40), 2);
}

// Each notice has its own timer, and a timer may clear only the notice it was started for.
// Warnings and errors stay longer than plain notices.
TEST(ScreenModel, NoticeIsNotClearedByAnOlderTimer) {
  ScreenFixture f;
  Cmd first = f.m.Notify("one");
  Cmd second = f.m.NotifyError("two");
  ASSERT_EQ(first.kind(), Cmd::Kind::kTimer);
  EXPECT_EQ(first.delay(), std::chrono::milliseconds(2500));
  EXPECT_EQ(second.delay(), std::chrono::milliseconds(6000));
  EXPECT_EQ(f.m.NotifyWarning("three").delay(), std::chrono::milliseconds(4000));
  // Calling the timer's function directly yields its message without the wait. It belongs to
  // "one", which has been replaced twice, so "three" must survive.
  Update(f.m, first.fn()());
  EXPECT_EQ(f.m.Notice, "three");
  Cmd last = f.m.NotifySuccess("four");
  Update(f.m, last.fn()());
  EXPECT_EQ(f.m.Notice, "");
}

TEST(ScreenLoop, WindowSizeWidths) {
  struct Case {
    int w, h;
    int input, help;
    int viewport_h;
  };
  // The input is 6 cells narrower than the window, the help 4, and the viewport 6 lines shorter.
  // At height 5 that would be -1, so the viewport is held at 1.
  for (const Case& c : {Case{100, 30, 94, 96, 24}, Case{20, 5, 14, 16, 1}}) {
    config::Config cfg = ScreenConfig();
    Model m(cfg);
    // A model without the fixture, because the fixture already sends a first size and this test
    // has to see the answer to it.
    const Cmd first = WindowSize(m, c.w, c.h);
    EXPECT_EQ(first.kind(), Cmd::Kind::kClearScreen);
    EXPECT_TRUE(m.Ready);
    EXPECT_EQ(m.TextInput.width, c.input) << c.w;
    EXPECT_EQ(m.Help.width, c.help) << c.w;
    EXPECT_EQ(m.Viewport.height, c.viewport_h) << c.w;
    // A repeated size must not clear the screen again; a change of one column must.
    EXPECT_TRUE(WindowSize(m, c.w, c.h).empty());
    EXPECT_EQ(WindowSize(m, c.w + 1, c.h).kind(), Cmd::Kind::kClearScreen);
    m.Close();
  }
}

// Covers how the selection follows new results, and when the answer to them includes a command.
TEST(ScreenLoop, ResultsMessageSelection) {
  ScreenFixture f;
  Model& m = f.m;
  m.State = m.PrevState = ViewState::RESULTS;
  m.TextInput.Blur();
  m.SelectedIdx = 8;
  HandleResults(m, ResultsMsg{ScreenResults(0, 5, 5), true});
  // Row 8 no longer exists among 5 results, so the selection moves to the last one, index 4.
  EXPECT_EQ(m.SelectedIdx, 4);
  // An empty answer while the list has the focus gives it back to the input.
  const Cmd c = HandleResults(m, ResultsMsg{nullptr, false});
  EXPECT_EQ(m.SelectedIdx, -1);
  EXPECT_EQ(m.State, ViewState::INPUT);
  EXPECT_TRUE(m.TextInput.Focused());
  // This message did not come from the channel, so the command is there for giving the focus back
  // and not for a new listener.
  EXPECT_FALSE(c.empty());
  // While typing nothing gets selected.
  HandleResults(m, ResultsMsg{ScreenResults(0, 5, 5), true});
  EXPECT_EQ(m.SelectedIdx, -1);
  // Only an event taken from the channel is followed by a new listener.
  EXPECT_TRUE(HandleResults(m, ResultsMsg{ScreenResults(0, 5, 5), false}).empty());
  EXPECT_FALSE(HandleResults(m, ResultsMsg{ScreenResults(0, 5, 5), true}).empty());
}

// One listener of the event channel at any time: only an event taken from
// the channel is replaced by a new listener.
TEST(ScreenLoop, ListenerBalance) {
  // Starts with the channel down, as at program start, so that the connect and disconnect messages
  // make real transitions.
  ScreenFixture f(120, 30, /*ready=*/false);
  // Counts the commands that run a function, through nested batches. The lambda is passed to
  // itself because it cannot name itself in its own body.
  auto count = [](const Cmd& c, auto&& self) -> int {
    if (c.kind() == Cmd::Kind::kRun) return 1;
    int n = 0;
    for (const Cmd& sub : c.cmds()) n += self(sub, self);
    return n;
  };
  // Looks at the command and its direct parts only, one level deep, unlike count.
  auto timers = [](const Cmd& c) {
    int n = c.kind() == Cmd::Kind::kTimer ? 1 : 0;
    for (const Cmd& sub : c.cmds()) n += sub.kind() == Cmd::Kind::kTimer ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count(Update(f.m, Msg(WsConnectedMsg{nullptr})), count), 0);
  // The flag false marks a failed dial, which was not read from the channel: the listener still
  // waits, so the answer is just the retry timer.
  const Cmd dial_failed = Update(f.m, Msg(WsDisconnectedMsg{Error("refused"), false}));
  EXPECT_EQ(count(dial_failed, count), 0);
  EXPECT_EQ(timers(dial_failed), 1);
  EXPECT_EQ(dial_failed.delay(), std::chrono::seconds(2));
  // The flag true marks a loss read from the channel. That used up the listener, so a new one has
  // to come along with the retry timer.
  const Cmd lost = Update(f.m, Msg(WsDisconnectedMsg{Error("eof"), true}));
  EXPECT_EQ(count(lost, count), 1);
  EXPECT_EQ(timers(lost), 1);
  EXPECT_FALSE(f.m.WsReady);
  ASSERT_TRUE(f.m.ConnError.has_value());
  EXPECT_EQ(f.m.ConnError->text(), "eof");
  // The reconnect dials with the configuration as it is then.
  EXPECT_EQ(count(Update(f.m, Msg(ReconnectMsg{})), count), 1);
  // Start-up: the dial and one listener (and the capabilities fetch).
  EXPECT_EQ(count(Init(f.m), count), 3);
}

// A server that declines the upgrade for want of credentials is not dialled
// again: the screen says how to pass a token. Any other refusal, and an
// unreachable server, are retried.
TEST(ScreenLoop, RefusedUpgrade) {
  auto timers = [](const Cmd& c) {
    int n = c.kind() == Cmd::Kind::kTimer ? 1 : 0;
    for (const Cmd& sub : c.cmds()) n += sub.kind() == Cmd::Kind::kTimer ? 1 : 0;
    return n;
  };
  // The HTTP status goes into both the message and the code behind kRefusedCodePrefix. The last
  // case below has no such code and is therefore shown as offline.
  const auto refused = [](int status) {
    return Error("websocket: dial x: handshake: the server answered " + std::to_string(status),
                 std::string(platform::wsclient::kRefusedCodePrefix) + std::to_string(status));
  };
  struct Case {
    std::optional<Error> err;
    int timers;
    bool denied;
    std::string header;
  };
  const Case cases[] = {
      {refused(403), 0, true, "access denied · pass a token with -t or app.access_token"},
      {refused(401), 0, true, "access denied · pass a token with -t or app.access_token"},
      {refused(503), 1, false, "server answered 503 · retrying…"},
      {Error("websocket: dial x: connect: connection refused"), 1, false, "offline · retrying…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // Wide enough for the long access-denied text to appear in the header uncut.
    ScreenFixture f(140, 30);
    const Cmd next = Update(f.m, Msg(WsDisconnectedMsg{c.err, false}));
    // No timer means no reconnect will follow, which is what sets 401 and 403 apart from 503.
    EXPECT_EQ(timers(next), c.timers);
    EXPECT_EQ(f.m.AccessDenied(), c.denied);
    EXPECT_THAT(ScreenPlain(View(f.m)), HasSubstr(c.header));
  }
}

TEST(ScreenLayout, SplitWidths) {
  struct Case {
    int w;
    bool docked;
    int details, list;
    Bounds bounds;
  };
  // List and details together fill W - 1 cells: 47 + 40 = 87 at width 88, and 65 + 54 = 119 at
  // 120. One column less than 88 undocks the pane, which then takes all 86 cells and leaves none
  // for the list.
  for (const Case& c : {Case{87, false, 86, 0, {0, 4, 86, 24}}, Case{88, true, 40, 47, {47, 4, 40, 24}},
                        Case{120, true, 54, 65, {65, 4, 54, 24}}, Case{200, true, 68, 131, {131, 4, 68, 24}}}) {
    ScreenFixture f(c.w, 30);
    // A details URL is set so that there is a pane to place.
    f.m.DetailsURL = "http://x.test/";
    const SplitWidths s = SearchSplit(f.m);
    EXPECT_EQ(s.docked, c.docked) << c.w;
    EXPECT_EQ(s.details, c.details) << c.w;
    EXPECT_EQ(s.list, c.list) << c.w;
    EXPECT_EQ(DetailsPaneBounds(f.m), c.bounds) << c.w;
    // Every line of the frame is W - 1 cells at most.
    for (std::string_view line : std::vector<std::string>{MainView(f.m)}) {
      std::size_t start = 0;
      // The comparison includes the end, so an empty last line after a final break is measured
      // too; the step past the end then stops the loop.
      while (start <= line.size()) {
        std::size_t nl = line.find('\n', start);
        if (nl == std::string_view::npos) nl = line.size();
        EXPECT_LE(platform::terminal::StringWidth(line.substr(start, nl - start)), c.w - 1) << c.w;
        start = nl + 1;
      }
    }
  }
}

TEST(ScreenLayout, HeaderNarrowAndWide) {
  // The header switches between short and full labels exactly between these two widths.
  for (int w : {64, 65}) {
    ScreenFixture f(w, 30);
    f.m.SortMode = "domain";
    f.m.SemanticOn = true;
    const std::string h = ScreenPlain(Header(f.m));
    EXPECT_LE(platform::terminal::StringWidth(h), w - 1);
    if (w == 64) {
      EXPECT_EQ(h.substr(0, 12), " [S]  H   R ") << h;
      EXPECT_THAT(h, Not(HasSubstr("vesko")));
      EXPECT_THAT(h, HasSubstr("  D  S"));
      // Regions count from X0 up to but not including X1: "[S]" covers columns 1 to 3, after one
      // blank.
      EXPECT_EQ(f.m.TabTargets.front(), (HintRegion{1, 4, "tab_search"}));
    } else {
      EXPECT_THAT(h, HasSubstr(" vesko  [Search]  History   Rules   Add "));
      EXPECT_THAT(h, HasSubstr("[domain]  [semantic]"));
      // The name and its blanks take columns 0 to 7, so "[Search]" fills 8 to 15. An inactive tab
      // keeps a blank where each bracket would be, and the blanks belong to its region: " History
      // " runs from 17 to 25.
      EXPECT_EQ(f.m.TabTargets.front(), (HintRegion{8, 16, "tab_search"}));
      EXPECT_EQ(f.m.TabTargets[1], (HintRegion{17, 26, "tab_history"}));
    }
  }
  // Status: connected, a notice in its place, offline.
  ScreenFixture f(120, 30);
  f.m.TextInput.SetValue("rust");
  f.m.Results = ScreenResults(1, 3, 14);
  f.m.Results->SearchDuration = "12ms";
  // The server's total of 14 documents plus the one history item makes 15; the three documents
  // actually sent do not matter here.
  EXPECT_THAT(ScreenPlain(Header(f.m)), HasSubstr("●  15 results  12ms"));
  (void)f.m.NotifySuccess("URL copied");
  EXPECT_THAT(ScreenPlain(Header(f.m)), HasSubstr("✓ URL copied"));
  // A notice takes the place of the whole status, connection dot included.
  EXPECT_THAT(ScreenPlain(Header(f.m)), Not(HasSubstr("●")));
  f.m.Notice.clear();
  f.m.WsReady = false;
  EXPECT_THAT(ScreenPlain(Header(f.m)), HasSubstr("● offline · retrying…"));
}

TEST(ScreenLayout, HintRegions) {
  // The flashed hint has the same text as the plain one and differs only in styling, so the
  // comparison needs a profile that emits colors.
  platform::terminal::SetColorProfile(platform::terminal::ColorProfile::kAnsi256);
  ScreenFixture f(120, 30);
  f.m.Results = ScreenResults(0, 3, 3);
  const std::vector<HintRegion> regions = ComputeHintRegions(f.m);
  ASSERT_EQ(regions.size(), 5u);
  // The first region starts after the two blanks that open the hint line.
  EXPECT_EQ(regions[0].X0, 2);
  EXPECT_EQ(regions[0].Action, "toggle_focus");
  // "↓/⇥" and "focus results" are 16 cells, and the blank between them.
  EXPECT_EQ(regions[0].X1, 2 + 16 + 1);
  // Neighbouring hints are parted by " · ", three cells that belong to no region, so a click
  // between two hints hits neither.
  for (std::size_t i = 1; i < regions.size(); ++i) EXPECT_EQ(regions[i].X0, regions[i - 1].X1 + 3) << i;
  EXPECT_EQ(regions[1].Action, "toggle_sort");
  EXPECT_EQ(regions.back().Action, "quit");
  const std::string plain = "  ↓/⇥ focus results · ^o sort · ^e semantic · f1 help · ^c quit";
  EXPECT_EQ(ScreenPlain(Hints(f.m)), plain);
  // A flashed hint keeps the layout.
  const std::string still = Hints(f.m);
  (void)f.m.FlashHint("toggle_sort");
  EXPECT_EQ(ScreenPlain(Hints(f.m)), plain);
  EXPECT_NE(Hints(f.m), still);
  EXPECT_THAT(Hints(f.m), HasSubstr(f.m.Styles.hint_key_flash.Render("^o")));
}

TEST(ScreenLayout, TooSmallAndOverlayClipped) {
  ScreenFixture small(19, 13);
  // Wrapped to the window, so that the current size shows.
  EXPECT_EQ(View(small.m), "Terminal too small\nNeed at least\n20×14; current\nsize is 19×13.");
  ScreenFixture wide_enough(60, 13);
  EXPECT_EQ(View(wide_enough.m), "Terminal too small\nNeed at least 20×14; current size is 60×13.");
  ScreenFixture f(20, 14);
  // Exactly 20×14 is accepted, so the limit is inclusive.
  EXPECT_THAT(ScreenPlain(View(f.m)), Not(HasSubstr("Terminal too small")));
  // A 22-cell box on a 19-cell canvas: placed at column 0 and clipped.
  const std::string box = renderOverlayBox(std::string(30, 'x'), platform::terminal::Color(), 20);
  // The 20 cells asked for are the inside; the border adds one on each side.
  EXPECT_EQ(platform::terminal::BlockWidth(box), 22);
  const std::string frame = renderOverlay("base", box, 19, 14, 0, 0);
  std::size_t start = 0;
  while (start < frame.size()) {
    std::size_t nl = frame.find('\n', start);
    if (nl == std::string::npos) nl = frame.size();
    EXPECT_LE(platform::terminal::StringWidth(std::string_view(frame).substr(start, nl - start)), 19);
    start = nl + 1;
  }
  f.m.OpenOverlay(ViewState::HELP);
  // The bounds used for the mouse have to match what is drawn, so they are clipped to the same 19
  // cells.
  const Bounds b = OverlayBounds(f.m);
  EXPECT_EQ(b.x, 0);
  EXPECT_LE(b.x + b.width, 19);
  EXPECT_LE(b.y + b.height, 14);
  f.m.OverlayOffX = 500;
  f.m.OverlayOffY = 500;
  // A huge drag offset must leave the box within the window, so that it can still be reached.
  const Bounds far = OverlayBounds(f.m);
  EXPECT_LE(far.x + far.width, 19);
  EXPECT_LE(far.y + far.height, 14);
}

TEST(ScreenResultsText, HistoryDocumentsAndLoadMore) {
  ScreenFixture f(120, 40);
  f.m.Results = ScreenResults(3, 20, 20);
  RefreshViewport(f.m);
  const std::string text = ScreenPlain(Results(f.m));
  // 3 history rows, documents 0 to 6 and the load-more row make 11 offsets. 23 rows in all minus
  // the 10 shown leaves the 13 remaining.
  EXPECT_EQ(f.m.LineOffsets.size(), 11u);
  EXPECT_THAT(text, HasSubstr("[H] Hist 0"));
  EXPECT_THAT(text, HasSubstr(" results ───"));
  EXPECT_THAT(text, HasSubstr("[x.test] Doc 6"));
  EXPECT_THAT(text, Not(HasSubstr("Doc 7")));
  EXPECT_THAT(text, HasSubstr("[ ▼ Load 10 more (13 remaining) ]"));
  // History items up to the limit: no divider, the load-more row follows.
  f.m.Limit = 3;
  const std::string only = ScreenPlain(Results(f.m));
  EXPECT_THAT(only, Not(HasSubstr(" results ")));
  // The limit of 3 is used up by history, so the rows are those three and the load-more row; no
  // document is left to need a divider.
  EXPECT_EQ(f.m.LineOffsets.size(), 4u);
  // A suggestion moves every row down by two lines.
  f.m.Limit = 10;
  (void)Results(f.m);
  // Copied, because the next rendering rewrites LineOffsets.
  const std::vector<int> before = f.m.LineOffsets;
  f.m.Results->QuerySuggestion = "rust";
  const std::string sugg = ScreenPlain(Results(f.m));
  EXPECT_EQ(f.m.SuggestionHeight, 2);
  ASSERT_EQ(f.m.LineOffsets.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(f.m.LineOffsets[i], before[i] + 2);
  EXPECT_THAT(sugg, HasSubstr("did you mean: rust"));
}

TEST(ScreenResultsText, DomainGroups) {
  ScreenFixture f(120, 40);
  auto r = std::make_shared<client::SearchResults>();
  // A1 and B1 differ in domain and A2 has none. Semantic search is off, so the rows keep this
  // order and the headings are set between them.
  r->Documents = {ScreenDoc("http://a/1", "A1", 1, "www.alpha.test"), ScreenDoc("http://a/2", "A2", 1, ""),
                  ScreenDoc("http://b/1", "B1", 1, "beta.test")};
  f.m.Results = r;
  f.m.SortMode = "domain";
  const std::string text = ScreenPlain(Results(f.m));
  EXPECT_THAT(text, HasSubstr("  alpha.test ──"));
  EXPECT_THAT(text, HasSubstr("  beta.test ──"));
  EXPECT_THAT(text, HasSubstr("[alpha.test] A1"));
  EXPECT_THAT(text, Not(HasSubstr("www.")));
  EXPECT_LT(text.find("A2"), text.find("beta.test ──"));
  // Headings are lines but not rows: three documents give three offsets, so a heading cannot be
  // selected.
  EXPECT_EQ(f.m.LineOffsets.size(), 3u);
}

// Steps through the texts shown instead of a list, changing the same result object between
// renderings: no query, offline, a failed query, and no hits.
TEST(ScreenResultsText, EmptyStates) {
  ScreenFixture f(120, 30);
  EXPECT_THAT(ScreenPlain(Results(f.m)), HasSubstr("Search your history"));
  f.m.WsReady = false;
  EXPECT_THAT(ScreenPlain(Results(f.m)), HasSubstr("Search is offline"));
  f.m.WsReady = true;
  f.m.TextInput.SetValue("rust lang");
  auto r = std::make_shared<client::SearchResults>();
  r->Error = "bad query";
  r->Query.Text = "rust lang";
  f.m.Results = r;
  std::string text = ScreenPlain(Results(f.m));
  EXPECT_THAT(text, HasSubstr("Invalid query"));
  // The server's query equals what was typed, so repeating it would tell nothing. It is shown once
  // the two differ, as with the added AND below.
  EXPECT_THAT(text, Not(HasSubstr("Expanded query")));
  r->Query.Text = "rust AND lang";
  EXPECT_THAT(ScreenPlain(Results(f.m)), HasSubstr("Expanded query: rust AND lang"));
  r->Error.clear();
  r->QuerySuggestion = "rust long";
  text = ScreenPlain(Results(f.m));
  EXPECT_THAT(text, HasSubstr("No results for “rust lang”"));
  EXPECT_THAT(text, HasSubstr("Did you mean “rust long”? Press Enter to try it."));
  // The suggestion is part of the message here and not a row, so there is nothing to select.
  EXPECT_TRUE(f.m.LineOffsets.empty());
}

TEST(ScreenText, RelativeTime) {
  const std::int64_t now = 1'000'000'000;
  struct Case {
    std::int64_t ago;
    const char* want;
  };
  // Units are cut, not rounded: 47 hours are 1d and 29 days are 4w. Months are 30 days, so 364
  // days give 12mo and a year starts at 365. A time in the future reads as now.
  for (const Case& c : {Case{59, "now"}, Case{-3600, "now"}, Case{60, "1m"}, Case{3599, "59m"}, Case{3600, "1h"},
                        Case{47 * 3600, "1d"}, Case{7 * 86400, "1w"}, Case{29 * 86400, "4w"}, Case{30 * 86400, "1mo"},
                        Case{364 * 86400, "12mo"}, Case{365 * 86400, "1y"}}) {
    EXPECT_EQ(relativeTime(now - c.ago, now), c.want) << c.ago;
  }
  // A zero timestamp stands for no time and yields an empty text, not an age of decades.
  EXPECT_EQ(relativeTime(0, now), "");
}

TEST(ScreenText, RenderURL) {
  const tui::Styles styles = tui::BuildStyles(*GetPalette("tokyonight"));
  struct Case {
    const char* url;
    const char* domain;
    int width;
    const char* want;
  };
  // A bare "/" path and the fragment are left out, the query is kept, and a given domain wins over
  // the URL's host. The ellipsis counts towards the width: 9 letters and "…" fill 10. Text that is
  // not a URL is just cut.
  for (const Case& c : {Case{"http://localhost:8080/", "", 40, "localhost:8080"},
                        Case{"https://www.example.org/a/b?q=1#frag", "", 60, "example.org · /a/b?q=1"},
                        Case{"https://example.org/a", "www.given.test", 60, "given.test · /a"},
                        Case{"https://averyveryverylonghost.example.org/", "", 10, "averyvery…"},
                        Case{"not a url", "", 5, "not …"}}) {
    EXPECT_EQ(ScreenPlain(renderURL(c.url, c.domain, c.width, styles)), c.want) << c.url;
  }
  // Compared with its escapes kept, because a local host differs from others only in its style.
  EXPECT_EQ(renderURL("http://127.0.0.1:9/", "", 40, styles), styles.url_local.Render("127.0.0.1:9"));
  EXPECT_TRUE(isLocalHost("[::1]:80"));
  EXPECT_TRUE(isLocalHost("LOCALHOST"));
  EXPECT_TRUE(isLocalHost("127.3.2.1"));
  EXPECT_FALSE(isLocalHost("example.org"));
  // A private network address is not local; only this machine's own names and addresses count.
  EXPECT_FALSE(isLocalHost("10.0.0.1:80"));
}

TEST(ScreenText, Sanitisers) {
  // A tab becomes four blanks and the line break stays. Carriage return, bell, delete and color
  // sequences vanish, and so does the two-byte control character U+009B, while the letter after it
  // is kept.
  EXPECT_EQ(sanitizeTerminalText("a\tb\rc\ad\x1b[31me\nf\xc2\x9bg\x7f"), "a    bcde\nfg");
  // Title and clipboard sequences go together with their content, up to the bell that ends them;
  // dropping the escape byte alone would leave "]0;owned" on screen.
  EXPECT_EQ(sanitizeTerminalText("x\x1b]0;owned\x07y\x1b]52;c;aGk=\x07z"), "xyz");
  // The line variant also turns each run of blanks and breaks into one space and trims the ends,
  // so an entry cannot take up more than one line.
  EXPECT_EQ(sanitizeTerminalLine("  two\n\n words\t "), "two words");
}

// Highlighting arrives as color sequences inside the title and has to survive, while other escape
// sequences are removed.
TEST(ScreenText, RenderTitleKeepsOnlySGR) {
  platform::terminal::Style style;
  style.Bold();
  const std::string out = renderTitle("A \x1b[1;33mrust\x1b[0m word\x1b]0;title\x07\x1b]52;c;aGk=\x07", 40, style);
  EXPECT_THAT(out, Not(HasSubstr("\x1b]")));
  EXPECT_THAT(out, Not(HasSubstr("\x07")));
  EXPECT_EQ(ScreenPlain(out), "A rust word");
  // The title style starts again after the highlighted word.
  EXPECT_THAT(out, HasSubstr(style.Render(" word")));
  // The reset after the highlighted word would also end the title's own style, so that style has
  // to be switched on again before " word".
  EXPECT_THAT(out, Not(HasSubstr("\x1b[0m word")));
  EXPECT_EQ(renderTitle("abc", 0, style), "");
  EXPECT_EQ(ScreenPlain(renderTitle("abcdef", 4, style)), "abc…");
}

TEST(ScreenNetwork, QueryFrames) {
  ScreenFixture f;
  // One more than the limit of 10 is asked for: an 11th result is what brings up the load-more
  // row. Sort and semantic fields are left out while they are off.
  EXPECT_EQ(QueryFrame("rust", f.m), R"({"text":"rust","highlight":"tui","limit":11})");
  f.m.Limit = 20;
  f.m.SortMode = "domain";
  f.m.SemanticOn = true;
  f.m.SemanticThreshold = 0.5;
  f.m.SemanticWeight = 0.25;
  EXPECT_EQ(QueryFrame("a b", f.m),
            R"({"text":"a b","highlight":"tui","limit":21,"sort":"domain","semantic_enabled":true,)"
            R"("semantic_threshold":0.5,"semantic_weight":0.25})");
  // Blank input: no frame, the list is cleared.
  f.m.TextInput.SetValue("   ");
  const Cmd c = doSearch(f.m);
  // The clearing goes through a command and comes back as a message, so it takes the same path as
  // real results.
  ASSERT_EQ(c.kind(), Cmd::Kind::kRun);
  const Msg msg = c.fn()();
  // The pointer form of any_cast gives null for another message type, which the ASSERT reports,
  // instead of throwing.
  const auto* res = std::any_cast<ResultsMsg>(&msg);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->Results, nullptr);
  // Not marked as read from the channel, so that handling it does not start a second listener.
  EXPECT_FALSE(res->FromChannel);
}

TEST(ScreenNetwork, DecodeAndChannel) {
  EXPECT_FALSE(decodeResults("not json").has_value());
  // A field the client does not know, here "extra", is ignored and does not make the frame
  // invalid.
  auto ok = decodeResults(R"({"total":3,"documents":[{"url":"u","title":"t"}],"extra":1})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Total, 3u);
  ASSERT_EQ(ok->Documents.size(), 1u);

  CancelSource done;
  EventChannel ch(2);
  // Both events are put in before anyone takes one, so the check below also shows that they come
  // out in order.
  EXPECT_TRUE(ch.Put(Msg(1), done.token()));
  EXPECT_TRUE(ch.Put(Msg(2), done.token()));
  auto first = ch.Take(done.token());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::any_cast<int>(*first), 1);
  // A blocked taker ends without an event when the screen ends.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done.Cancel();
  });
  (void)ch.Take(done.token());
  // The Take before this one still had event 2 to fetch. Now nothing is left, so this call ends
  // only through the Cancel and returns no event.
  EXPECT_FALSE(ch.Take(done.token()).has_value());
  EXPECT_FALSE(ch.Put(Msg(3), done.token()));
  // The thread uses done by reference and must end before done goes out of scope; destroying a
  // thread that was not joined would end the program.
  closer.join();
}

// Moving quickly through the list must not start a fetch per row: each move starts a short timer,
// only the newest timer counts, and one fetch runs at a time.
TEST(ScreenCommands, PreviewDebounce) {
  ScreenFixture f;
  Model& m = f.m;
  m.DetailsURL = "http://a/";
  const Cmd first = QueuePreviewCmd(m, "http://a/");
  ASSERT_EQ(first.kind(), Cmd::Kind::kTimer);
  EXPECT_EQ(first.delay(), std::chrono::milliseconds(120));
  // Taken before the second preview is queued, so it is the message of a timer that has since been
  // overtaken.
  const Msg stale = first.fn()();
  m.DetailsURL = "http://b/";
  const Cmd second = QueuePreviewCmd(m, "http://b/");
  // The older timer is void.
  EXPECT_TRUE(Update(m, stale).empty());
  EXPECT_FALSE(m.DetailsPendingReady);
  m.DetailsFetching = true;  // a fetch still runs: the new one waits for it
  EXPECT_TRUE(Update(m, second.fn()()).empty());
  // The delay for b is over but the fetch for a still runs, so b is marked ready and waits for
  // that fetch to end.
  EXPECT_TRUE(m.DetailsPendingReady);
  EXPECT_EQ(m.DetailsPendingURL, "http://b/");
  // The running fetch ends (for a row no longer shown): the pending one starts.
  const Cmd next = Update(m, Msg(PreviewFetchedMsg{"http://a/", nullptr, std::nullopt}));
  EXPECT_EQ(next.kind(), Cmd::Kind::kRun);
  EXPECT_TRUE(m.DetailsFetching);
  // Starting the fetch takes the pending URL away, so the next call finds nothing and returns an
  // empty command.
  EXPECT_EQ(m.DetailsPendingURL, "");
  EXPECT_TRUE(StartPendingPreviewCmd(m).empty());
}

// The scheme is compared without regard to case and has to be one of those accepted. A missing
// scheme, text in front of it, or a line break inside an otherwise good URL is enough for a
// refusal.
TEST(ScreenCommands, OpenableURLs) {
  for (const char* ok : {"http://x.test/", "HTTPS://x.test/a", "file:///tmp/a.pdf"}) EXPECT_TRUE(OpenableURL(ok)) << ok;
  for (const char* bad : {"", "-e http://x/", "javascript:alert(1)", "ftp://x/", "x.test/a", "http://x/\n-a"}) {
    EXPECT_FALSE(OpenableURL(bad)) << bad;
  }
}

TEST(ScreenActions, SortSemanticAndSelection) {
  ScreenFixture f;
  Model& m = f.m;
  m.TextInput.SetValue("rust");
  // With a query typed, a change of sort leads to a command, since the order comes from the
  // server.
  EXPECT_FALSE(ExecuteAction(m, "toggle_sort").empty());
  EXPECT_EQ(m.SortMode, "domain");
  (void)ExecuteAction(m, "toggle_sort");
  EXPECT_EQ(m.SortMode, "");
  (void)ExecuteAction(m, "toggle_semantic");
  EXPECT_EQ(m.Notice, "Semantic search is not enabled on this server");
  EXPECT_EQ(m.NoticeKind, NoticeKind::NoticeWarning);
  // The server has not announced semantic search, so the switch stays off and a warning says why.
  EXPECT_FALSE(m.SemanticOn);
  m.SemanticEnabled = true;
  (void)ExecuteAction(m, "toggle_semantic");
  EXPECT_TRUE(m.SemanticOn);
  EXPECT_EQ(m.Notice, "Semantic search on");
  // Down from the input selects the first row; down again reaches the
  // load-more row.
  m.Results = ScreenResults(0, 11, 11);
  (void)ExecuteAction(m, "scroll_down");
  EXPECT_EQ(m.State, ViewState::RESULTS);
  // Leaving the input for the list puts the selection on the first row.
  EXPECT_EQ(m.SelectedIdx, 0);
  m.SelectedIdx = 9;
  (void)ExecuteAction(m, "scroll_down");
  // 11 documents at limit 10 show rows 0 to 9 and the load-more row at index 10.
  EXPECT_EQ(m.SelectedIdx, 10);
  (void)ExecuteAction(m, "toggle_preview");
  // The load-more row can be selected but has no document behind it, so there is nothing to
  // preview.
  EXPECT_EQ(m.Notice, "Nothing selected");
  // Enter on the load-more row asks for ten more.
  (void)ResultsKeys(m, platform::terminal::KeyEvent{"enter", ""});
  EXPECT_EQ(m.Limit, 20);
  // The selection stays at 10, where the first of the newly loaded rows will appear in place of
  // the load-more row.
  EXPECT_EQ(m.SelectedIdx, 10);
  // Letters bound to actions are typed in the input; the quit key is not a
  // letter by default but a typed one would be typed too.
  m.State = ViewState::INPUT;
  (void)m.TextInput.Focus();
  m.TextInput.SetValue("");
  (void)InputKeys(m, platform::terminal::KeyEvent{"j", "j"});
  EXPECT_EQ(m.TextInput.Value(), "j");
  // Typing starts a new query, so the limit raised to 20 above falls back to 10.
  EXPECT_EQ(m.Limit, 10);
}

TEST(ScreenActions, PasteGoesToTheInputOnly) {
  ScreenFixture f;
  (void)Paste(f.m, "rust\x1b]0;x\x07\nlang");
  // The escape sequence is removed with its content, and the line break becomes a blank because
  // the input has one line.
  EXPECT_EQ(f.m.TextInput.Value(), "rust lang");
  EXPECT_EQ(f.m.SelectedIdx, -1);
  f.m.OpenOverlay(ViewState::HELP);
  // With an overlay open the input is not what the user is working in, so the paste is dropped.
  EXPECT_TRUE(Paste(f.m, "more").empty());
  EXPECT_EQ(f.m.TextInput.Value(), "rust lang");
}

TEST(ScreenActions, QuitLetterIsTypedInTheInput) {
  config::Config cfg = ScreenConfig();
  // Set before the model is built, so that the model starts with "q" bound to quit.
  cfg.hotkeys.tui["q"] = "quit";
  Model m(cfg);
  WindowSize(m, 120, 30);
  const Cmd typed = Update(m, Msg(platform::terminal::KeyEvent{"q", "q"}));
  EXPECT_EQ(m.TextInput.Value(), "q");
  // Searches nested batches for a quit command, as quitting need not be the outermost command.
  auto has_quit = [](const Cmd& c, auto&& self) -> bool {
    if (c.kind() == Cmd::Kind::kQuit) return true;
    for (const Cmd& sub : c.cmds()) {
      if (self(sub, self)) return true;
    }
    return false;
  };
  EXPECT_FALSE(has_quit(typed, has_quit));
  // Same key, same binding: once the list has the focus the letter acts as a hotkey and quits.
  m.State = ViewState::RESULTS;
  m.TextInput.Blur();
  EXPECT_TRUE(has_quit(Update(m, Msg(platform::terminal::KeyEvent{"q", "q"})), has_quit));
  m.Close();
}

}  // namespace
}  // namespace vesko::cmd::tui::screen
