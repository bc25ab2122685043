// The delete dialog, the context menu, the priority-pattern input and the
// label editor on a model: their keys through the update loop, their
// contents, and the answers of their server commands.
#include "cmd/tui/screen/dialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/tui/screen/handle.h"
#include "cmd/tui/screen/render.h"
#include "cmd/tui/screen/tmux_testing.h"
#include "cmd/tui/screen/screen_testing.h"
#include "platform/terminal/width.h"

namespace vesko::cmd::tui::screen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace term = ::vesko::platform::terminal;

// The letters j, k, l, y and v are bound to actions on purpose: the tests below press them inside
// an open overlay to tell whether the overlay takes the key itself or lets the bound action run.
// Tests that run a server command pass the fake server's URL instead of the default address.
config::Config DialogsConfig(const std::string& base_url = "http://127.0.0.1:9") {
  config::Config cfg = config::CreateDefaultConfig();
  // The call inside the expectation does the work, so this line sets the server address as well as
  // checking that it was accepted.
  EXPECT_TRUE(cfg.UpdateBaseURL(base_url).has_value());
  cfg.hotkeys.tui = {{"ctrl+c", "quit"},          {"f1", "toggle_help"},     {"tab", "toggle_focus"},
                     {"esc", "toggle_focus"},     {"up", "scroll_up"},       {"k", "scroll_up"},
                     {"down", "scroll_down"},     {"j", "scroll_down"},      {"enter", "open_result"},
                     {"y", "copy_result"},        {"v", "toggle_preview"},   {"l", "edit_label"},
                     {"ctrl+d", "delete_result"}, {"ctrl+t", "toggle_theme"}, {"alt+1", "tab_search"}};
  cfg.tui.color_scheme = "dark";
  return cfg;
}

// A model whose result list has the focus: `hist` history items, then
// documents http://d.test/0 ... (the first labelled "old"), row
// `selected` selected.
struct DialogsFixture {
  // Must stay declared before `m`: members are initialised in declaration order, and the model is
  // built from this configuration.
  config::Config cfg;
  Model m{cfg};
  explicit DialogsFixture(int hist = 1, int docs = 3, int selected = 1, int w = 120, int h = 30,
                          const std::string& base_url = "http://127.0.0.1:9")
      : cfg(DialogsConfig(base_url)) {
    WindowSize(m, w, h);
    m.WsReady = true;
    auto r = std::make_shared<client::SearchResults>();
    for (int i = 0; i < hist; ++i) {
      client::SearchHistoryItem item;
      item.URL = "http://h.test/" + std::to_string(i);
      item.Title = "Hist " + std::to_string(i);
      r->History.push_back(item);
    }
    for (int i = 0; i < docs; ++i) {
      client::Document d;
      d.URL = "http://d.test/" + std::to_string(i);
      d.Title = "Doc " + std::to_string(i);
      d.Domain = "d.test";
      if (i == 0) d.Label = "old";
      r->Documents.push_back(d);
    }
    // The total counts the documents and leaves out the history items.
    r->Total = static_cast<std::uint64_t>(docs);
    m.Results = r;
    m.TextInput.SetValue("query");
    // The focus is moved to the list by hand: both states say RESULTS and the query input is
    // blurred, so that a letter key reaches its binding instead of the query text.
    m.State = m.PrevState = ViewState::RESULTS;
    m.TextInput.Blur();
    m.SelectedIdx = selected;
    // Runs last, once the size, the results and the selected row it works from are in place.
    RefreshAndScroll(m);
  }
  // Being in the destructor, this also closes the model when a failed ASSERT leaves the test
  // early.
  ~DialogsFixture() { m.Close(); }

  // Sends the key through the whole update loop, so the choice of handler by the current state is
  // tested too. The returned command has not run yet; pass it to Run for that.
  Cmd Key(std::string name, std::string text = {}) {
    return Update(m, Msg(term::KeyEvent{std::move(name), std::move(text)}));
  }
  // The name is what the key bindings look up and the text is what an input field inserts, so a
  // letter needs both. Keys such as "enter" are sent with an empty text.
  Cmd Letter(const std::string& c) { return Key(c, c); }

  // Runs the command at once and returns its messages. They are not applied to the model: a test
  // that wants their effect passes them to Update.
  std::vector<Msg> Run(const Cmd& cmd) { return testing::RunNow(cmd); }
};

// Trailing blanks removed (the overlay styles pad their lines).
std::string DialogsRTrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The content lines of an overlay, without styling, the style's margin
// (a row above and below, two columns on each side) and trailing blanks.
std::vector<std::string> DialogsContentLines(std::string_view text) {
  std::vector<std::string> lines = testing::PlainLines(text);
  EXPECT_GE(lines.size(), 2u);
  EXPECT_EQ(DialogsRTrim(lines.front()), "");
  EXPECT_EQ(DialogsRTrim(lines.back()), "");
  std::vector<std::string> out;
  // Skips the margin row at each end, so index 0 of the result is the first content line. The
  // bound is written as i + 1 < size because size() - 1 would wrap around for an empty vector.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("  ")) << lines[i];
    // The start is limited to the line's length because substr throws when it lies past the end. A
    // line shorter than the margin becomes an empty string.
    out.push_back(DialogsRTrim(lines[i].substr(std::min<std::size_t>(2, lines[i].size()))));
  }
  return out;
}

// Each case plays its keys on a freshly opened dialog and then checks the callback count, the
// returned command, the state and the button index.
TEST(DialogsKeys, DeleteDialogButtons) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> keys;  // name, text
    bool confirmed;
    ViewState state;
    // The index after the last key, 0 for Cancel and 1 for Delete. Closing does not reset it: Tab
    // then Esc cancels and still leaves 1.
    int button;
  };
  const Case cases[] = {
      {{{"enter", ""}}, false, ViewState::RESULTS, 0},                 // Cancel is preselected
      {{{"tab", ""}, {"enter", ""}}, true, ViewState::RESULTS, 1},     // Tab highlights Delete
      {{{"right", ""}, {"enter", ""}}, true, ViewState::RESULTS, 1},
      {{{"right", ""}, {"left", ""}, {"enter", ""}}, false, ViewState::RESULTS, 0},
      {{{"l", "l"}, {"h", "h"}, {"enter", ""}}, false, ViewState::RESULTS, 0},
      {{{"tab", ""}, {"shift+tab", ""}, {"enter", ""}}, false, ViewState::RESULTS, 0},
      {{{"y", "y"}}, true, ViewState::RESULTS, 0},  // whatever is highlighted
      {{{"tab", ""}, {"n", "n"}}, false, ViewState::RESULTS, 1},
      {{{"tab", ""}, {"esc", ""}}, false, ViewState::RESULTS, 1},
      {{{"l", "l"}}, false, ViewState::DIALOG, 1},  // not the label editor
      {{{"x", "x"}, {"j", "j"}}, false, ViewState::DIALOG, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    DialogsFixture f;
    int calls = 0;
    // The callback counts its calls and returns a command that is not empty. That lets the test
    // check separately that it was called once and that its command was handed back by the key
    // press.
    f.m.OpenDeleteDialog("Delete Result", "http://d.test/0", -1, [&calls] {
      ++calls;
      return Cmd::Run([] { return Msg(DeleteResultMsg{}); });
    });
    Cmd last;
    // Keeps the command of the last key alone, which is the key that confirms or cancels in the
    // cases that close the dialog.
    for (const auto& [name, text] : c.keys) last = f.Key(name, text);
    EXPECT_EQ(calls, c.confirmed ? 1 : 0) << i;
    EXPECT_EQ(!last.empty(), c.confirmed) << i;
    EXPECT_EQ(f.m.State, c.state) << i;
    EXPECT_EQ(f.m.DialogBtnIdx, c.button) << i;
    EXPECT_EQ(f.m.Notice, "") << i;  // "y" does not copy the URL
    if (c.state != ViewState::DIALOG) {
      // Closing drops the callback whether the answer was yes or no, so a later key cannot confirm
      // an old deletion. While the dialog is open it has to stay set.
      EXPECT_FALSE(f.m.DialogConfirm) << i;
      EXPECT_TRUE(f.m.overlayStack.empty()) << i;
    } else {
      EXPECT_TRUE(f.m.DialogConfirm) << i;
    }
  }
}

TEST(DialogsKeys, DeleteResultOpensTheDialogForTheSelectedRow) {
  DialogsFixture f(1, 3, 2);
  // Stands for an offset left over from moving an earlier overlay. Opening the dialog has to reset
  // it, or the dialog would start four columns off.
  f.m.OverlayOffX = 4;
  (void)f.Key("ctrl+d");
  EXPECT_EQ(f.m.State, ViewState::DIALOG);
  EXPECT_EQ(f.m.DialogMsg, "Delete Result");
  EXPECT_EQ(f.m.DialogURL, "http://d.test/1");
  EXPECT_EQ(f.m.DialogBtnIdx, 0);
  EXPECT_EQ(f.m.DialogReturnTab, -1);
  EXPECT_EQ(f.m.OverlayOffX, 0);
  EXPECT_EQ(f.m.HintFlash, "delete_result");
  // Confirming builds the deletion: one request, answered by DeleteResultMsg.
  const Cmd del = f.Key("y", "y");
  // The kind is checked and the command is not run, as no server is behind this fixture.
  ASSERT_EQ(del.kind(), Cmd::Kind::kRun);
  EXPECT_EQ(f.m.State, ViewState::RESULTS);

  // Nothing selected (the load-more row): only the hint flashes.
  DialogsFixture g(0, 12, 10);
  // Documents[10] exists, yet no URL is selected: rows 0 to 9 show documents and row 10 is the
  // load-more row.
  ASSERT_EQ(g.m.GetSelectedURL(), "");
  // Cleared first, so that the hint checked below can only come from the key press.
  g.m.HintFlash.clear();
  (void)g.Key("ctrl+d");
  EXPECT_EQ(g.m.State, ViewState::RESULTS);
  EXPECT_EQ(g.m.HintFlash, "delete_result");

  // With the details pane open the dialog returns to it.
  DialogsFixture d(1, 3, 1);
  (void)d.Letter("v");
  ASSERT_EQ(d.m.State, ViewState::DETAILS);
  // No callback is needed here, since the dialog is closed with Esc and not confirmed.
  d.m.OpenDeleteDialog("Delete Result", "http://d.test/0", -1, nullptr);
  (void)d.Key("esc");
  EXPECT_EQ(d.m.State, ViewState::DETAILS);
}

TEST(DialogsKeys, DeleteAndLabelAnswers) {
  DialogsFixture f(1, 3, 2);
  (void)f.Letter("v");
  ASSERT_EQ(f.m.State, ViewState::DETAILS);
  // Puts a second overlay above the details pane. A successful deletion must then close both
  // levels, not just the top one.
  f.m.OpenOverlay(ViewState::HELP);
  // A failed deletion only tells.
  (void)Update(f.m, Msg(DeleteResultMsg{Error("server said no")}));
  EXPECT_EQ(f.m.Notice, "Could not delete result: server said no");
  EXPECT_EQ(f.m.NoticeKind, NoticeKind::NoticeError);
  // The failure is shown as a notice while the open overlay stays where it is.
  EXPECT_EQ(f.m.State, ViewState::HELP);
  // A deletion closes everything above the list and sends the query again.
  const Cmd again = Update(f.m, Msg(DeleteResultMsg{}));
  EXPECT_EQ(f.m.Notice, "Result deleted");
  EXPECT_EQ(f.m.NoticeKind, NoticeKind::NoticeSuccess);
  EXPECT_EQ(f.m.State, ViewState::RESULTS);
  EXPECT_TRUE(f.m.overlayStack.empty());
  EXPECT_TRUE(f.m.DetailsURL.empty());
  EXPECT_FALSE(again.empty());  // the query itself is sent on the search channel (see the terminal test)

  // A saved label lands on every copy of the document and in the list.
  auto hit_doc = f.m.Results->Documents[1];
  client::SemanticHit hit;
  hit.DocID = hit_doc.URL;
  // The hit holds its own copy of the document, separate from the entry in Documents. A saved
  // label therefore has to be written in both places, which the next checks confirm.
  hit.Doc = hit_doc;
  f.m.Results->SemanticHits.push_back(hit);
  (void)Update(f.m, Msg(LabelSavedMsg{"http://d.test/1", "reading", std::nullopt}));
  EXPECT_EQ(f.m.Results->Documents[1].Label, "reading");
  EXPECT_EQ(f.m.Results->SemanticHits[0].Doc->Label, "reading");
  // Documents are matched by URL, so the neighbouring document keeps its label.
  EXPECT_EQ(f.m.Results->Documents[0].Label, "old");
  EXPECT_EQ(f.m.Notice, "Label saved");
  EXPECT_THAT(term::StripEscapes(f.m.Viewport.View()), HasSubstr("[reading]"));
  (void)Update(f.m, Msg(LabelSavedMsg{"http://d.test/1", "", std::nullopt}));
  EXPECT_EQ(f.m.Results->Documents[1].Label, "");
  EXPECT_EQ(f.m.Notice, "Label cleared");
  (void)Update(f.m, Msg(LabelSavedMsg{"http://d.test/0", "new", Error("boom")}));
  EXPECT_EQ(f.m.Notice, "Could not update label: boom");
  // The message carried "new" together with an error. The label in the list changes only after the
  // server accepted it, so "old" stays.
  EXPECT_EQ(f.m.Results->Documents[0].Label, "old");
}

TEST(DialogsKeys, ContextMenuMovesWithoutWrapping) {
  DialogsFixture f;
  f.m.OpenContextMenu(10, 8, 0, 0);
  ASSERT_EQ(f.m.State, ViewState::CONTEXT_MENU);
  (void)f.Key("up");
  EXPECT_EQ(f.m.MenuSelIdx, 0);
  for (int i = 0; i < 9; ++i) (void)f.Letter("j");
  // Nine steps down from entry 0 stop at 5, the last of the six entries, instead of going round to
  // the top.
  EXPECT_EQ(f.m.MenuSelIdx, 5);
  (void)f.Key("k", "k");
  EXPECT_EQ(f.m.MenuSelIdx, 4);
  // Keys without a meaning here change nothing; Esc closes.
  (void)f.Letter("y");
  (void)f.Key("tab");
  EXPECT_EQ(f.m.State, ViewState::CONTEXT_MENU);
  // "y" is bound to copying the URL and Tab to switching the focus. The menu swallows both; a copy
  // would have left the notice "URL copied".
  EXPECT_EQ(f.m.Notice, "");
  (void)f.Key("esc");
  EXPECT_EQ(f.m.State, ViewState::RESULTS);
  EXPECT_EQ(f.m.OverlayOffX, 0);
  EXPECT_TRUE(f.m.overlayStack.empty());
}

TEST(DialogsKeys, ContextMenuEntries) {
  struct Case {
    // Index into kContextMenuItems, from 0 for "Open" to 5 for "Delete".
    int entry;
    int selected;  // row: 0 history item, 1.. documents, 4 past them
    ViewState state;
    std::string notice;
  };
  const Case cases[] = {
      {1, 1, ViewState::RESULTS, "URL copied"},
      {2, 1, ViewState::DETAILS, ""},
      {3, 1, ViewState::LABEL_INPUT, ""},
      {3, 0, ViewState::RESULTS, "Labels are available for indexed documents"},
      {4, 2, ViewState::PRIORITIZE_INPUT, ""},
      {4, 4, ViewState::RESULTS, ""},
      {5, 2, ViewState::DIALOG, ""},
      {5, 4, ViewState::RESULTS, ""},
      {0, 4, ViewState::RESULTS, ""},
  };
  for (const Case& c : cases) {
    DialogsFixture f(1, 3, c.selected);
    f.m.OpenContextMenu(10, 8, 3, 2);
    // Set directly instead of pressing Down several times; Enter then applies whichever entry this
    // index names.
    f.m.MenuSelIdx = c.entry;
    (void)f.Key("enter");
    EXPECT_EQ(f.m.State, c.state) << c.entry << "@" << c.selected;
    EXPECT_EQ(f.m.Notice, c.notice) << c.entry << "@" << c.selected;
    // The menu must not be remembered as the view to go back to, since it is closed before its
    // entry is applied.
    EXPECT_EQ(f.m.PrevState, ViewState::RESULTS);
    if (c.state == ViewState::DIALOG) {
      EXPECT_EQ(f.m.HintFlash, "");  // no hint flash whose clearing timer would be dropped
      EXPECT_EQ(f.m.DialogURL, "http://d.test/1");
      EXPECT_EQ(f.m.DialogMsg, "Delete Result");
    }
    if (c.state == ViewState::PRIORITIZE_INPUT) {
      EXPECT_EQ(f.m.PrioritizeInput.Value(), "");
      EXPECT_TRUE(f.m.PrioritizeInput.Focused());
      // Confirm is preselected here, so a typed pattern can be saved with Enter alone. The delete
      // dialog starts on Cancel, index 0.
      EXPECT_EQ(f.m.PrioritizeBtnIdx, 1);
    }
    // The menu never stays under what it opened.
    EXPECT_THAT(f.m.overlayStack, Not(::testing::Contains(ViewState::CONTEXT_MENU)));
  }
  // An entry outside the table only closes the menu.
  DialogsFixture f;
  f.m.OpenContextMenu(10, 8, 0, 0);
  // One past the last valid index, 5.
  f.m.MenuSelIdx = 6;
  EXPECT_TRUE(executeContextMenuAction(f.m).empty());
  EXPECT_EQ(f.m.State, ViewState::RESULTS);
}

TEST(DialogsKeys, PrioritizeInput) {
  DialogsFixture f(1, 3, 2);
  f.m.OpenContextMenu(10, 8, 0, 0);
  f.m.MenuSelIdx = 4;
  (void)f.Key("enter");
  ASSERT_EQ(f.m.State, ViewState::PRIORITIZE_INPUT);
  // Letters bound to actions are typed; arrows and tab pick buttons and
  // never move the text cursor.
  for (const char* c : {"d", "o", "c", "s", "/", "j", "k", "y"}) (void)f.Letter(c);
  EXPECT_EQ(f.m.PrioritizeInput.Value(), "docs/jky");
  // Remembered here to compare after the arrow and Tab keys, which in an ordinary text field could
  // move the cursor.
  const int pos = f.m.PrioritizeInput.Position();
  (void)f.Key("left");
  EXPECT_EQ(f.m.PrioritizeBtnIdx, 0);
  (void)f.Key("right");
  EXPECT_EQ(f.m.PrioritizeBtnIdx, 1);
  (void)f.Key("shift+tab");
  EXPECT_EQ(f.m.PrioritizeBtnIdx, 0);
  (void)f.Key("tab");
  EXPECT_EQ(f.m.PrioritizeBtnIdx, 1);
  EXPECT_EQ(f.m.PrioritizeInput.Position(), pos);
  (void)f.Key("backspace");
  (void)f.Key("backspace");
  (void)Paste(f.m, "\x1b[31m*\x1b[0m\n");
  // Two backspaces turn "docs/jky" into "docs/j". From the paste, the colour sequences are
  // removed, the star is kept and the newline becomes a space, giving "docs/j* ".
  EXPECT_EQ(f.m.PrioritizeInput.Value(), "docs/j* ");
  // Confirm with a pattern: the priority command (it runs later).
  const Cmd save = f.Key("enter");
  EXPECT_EQ(f.m.State, ViewState::RESULTS);
  EXPECT_FALSE(f.m.PrioritizeInput.Focused());
  EXPECT_FALSE(save.empty());

  // A blank pattern, Cancel, or Esc: closed without a command.
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  };
  // The first case presses Enter on the preselected Confirm, but three blanks count as no pattern.
  // In the second, Left moves from Confirm to Cancel before Enter.
  for (const Case& c : {Case{"   ", {"enter"}}, Case{"x", {"left", "enter"}}, Case{"x", {"esc"}}}) {
    DialogsFixture g(1, 3, 2);
    g.m.OpenContextMenu(10, 8, 0, 0);
    g.m.MenuSelIdx = 4;
    (void)g.Key("enter");
    g.m.PrioritizeInput.SetValue(c.text);
    Cmd last;
    for (const std::string& k : c.keys) last = g.Key(k);
    EXPECT_TRUE(last.empty()) << c.text;
    EXPECT_EQ(g.m.State, ViewState::RESULTS) << c.text;
    EXPECT_TRUE(g.m.overlayStack.empty()) << c.text;
  }
}

TEST(DialogsKeys, LabelEditor) {
  DialogsFixture f(1, 3, 1);
  (void)f.Letter("l");
  ASSERT_EQ(f.m.State, ViewState::LABEL_INPUT);
  EXPECT_EQ(f.m.LabelURL, "http://d.test/0");
  EXPECT_EQ(f.m.LabelInput.Value(), "old");
  // The cursor starts behind the existing three letters, so typing extends the label.
  EXPECT_EQ(f.m.LabelInput.Position(), 3);
  EXPECT_TRUE(f.m.LabelInput.Focused());
  // The space bar is the one key here whose name, "space", differs from its text.
  for (const char* c : {" ", "j", "k", "l", "y", "v"}) (void)f.Key(std::string(c) == " " ? "space" : c, c);
  EXPECT_EQ(f.m.LabelInput.Value(), "old jklyv");
  (void)Paste(f.m, "\x1b]0;t\x07!");
  // The pasted title sequence is removed whole, including its text "t", and only the exclamation
  // mark is inserted.
  EXPECT_EQ(f.m.LabelInput.Value(), "old jklyv!");
  const Cmd save = f.Key("enter");
  EXPECT_EQ(save.kind(), Cmd::Kind::kRun);
  EXPECT_EQ(f.m.State, ViewState::RESULTS);
  EXPECT_FALSE(f.m.LabelInput.Focused());

  // Esc leaves without saving.
  (void)f.Letter("l");
  ASSERT_EQ(f.m.State, ViewState::LABEL_INPUT);
  EXPECT_TRUE(f.Key("esc").empty());
  EXPECT_EQ(f.m.State, ViewState::RESULTS);

  // A history item has no label.
  DialogsFixture h(1, 3, 0);
  (void)h.Letter("l");
  EXPECT_EQ(h.m.State, ViewState::RESULTS);
  EXPECT_EQ(h.m.Notice, "Labels are available for indexed documents");
  EXPECT_EQ(h.m.NoticeKind, NoticeKind::NoticeWarning);

  // A letter bound to quit is typed here too.
  DialogsFixture q(1, 3, 1);
  q.cfg.hotkeys.tui["q"] = "quit";
  // Changing the table in the configuration is not enough for this test: the model's key lookup
  // has to be rebuilt from it.
  q.m.Keys.Rebuild(q.cfg.hotkeys.tui);
  (void)q.Letter("l");
  const Cmd typed = q.Letter("q");
  EXPECT_NE(typed.kind(), Cmd::Kind::kQuit);
  // A quit could also sit inside a group of commands, so the sub-commands are checked as well as
  // the outer kind.
  for (const Cmd& sub : typed.cmds()) EXPECT_NE(sub.kind(), Cmd::Kind::kQuit);
  EXPECT_EQ(q.m.LabelInput.Value(), "oldq");

  // From the details pane, too.
  DialogsFixture d(1, 3, 2);
  (void)d.Letter("v");
  (void)d.Letter("l");
  EXPECT_EQ(d.m.State, ViewState::LABEL_INPUT);
  EXPECT_EQ(d.m.LabelURL, "http://d.test/1");
  (void)d.Key("esc");
  EXPECT_EQ(d.m.State, ViewState::DETAILS);
}

TEST(DialogsContent, DeleteDialogLines) {
  DialogsFixture f;
  f.m.OpenDeleteDialog("Delete Result",
                       "http://evil.test/\x1b]0;pwned\x07very/long/path/that/goes/on/and/on/index.html", -1, nullptr);
  std::vector<std::string> lines = DialogsContentLines(DeleteDialog(f.m));
  // The lines are the title, a blank, the URL, a blank, the buttons, a blank and the key help.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(DialogsRTrim(lines[0]), "Delete Result");
  EXPECT_EQ(DialogsRTrim(lines[1]), "");
  EXPECT_EQ(DialogsRTrim(lines[2]), "http://evil.test/very/long/path/th…");
  // Width is measured in terminal cells, not bytes: 34 ASCII characters and the ellipsis make 35
  // cells, although the ellipsis takes three bytes in UTF-8.
  EXPECT_EQ(term::StringWidth(DialogsRTrim(lines[2])), 35);
  // The buttons are centred: the gap between them is the middle of the box.
  EXPECT_EQ(DialogsRTrim(lines[4]), "         Cancel     Delete");
  EXPECT_EQ(DialogsRTrim(lines[6]), "←/→ select  ↵ confirm  esc cancel");
  // The highlighted button has the selected style.
  const std::string cancel_sel = f.m.Styles.cancel_btn_sel.Render(" Cancel ");
  EXPECT_THAT(DeleteDialog(f.m), HasSubstr(cancel_sel));
  f.m.DialogBtnIdx = 1;
  EXPECT_THAT(DeleteDialog(f.m), Not(HasSubstr(cancel_sel)));
  EXPECT_THAT(DeleteDialog(f.m), HasSubstr(f.m.Styles.delete_btn_sel.Render(" Delete ")));
  // Drawn in the frame without the escape sequence of the URL.
  const std::string frame = View(f.m);
  EXPECT_THAT(frame, Not(HasSubstr("pwned")));
  EXPECT_THAT(term::StripEscapes(frame), HasSubstr("Delete Result"));
}

TEST(DialogsContent, MenuPrioritizeAndLabelLines) {
  DialogsFixture f;
  // The content functions read the model's fields directly, so they can be tested without opening
  // the overlay. Entry 2 carries the marker, and the others are indented by two blanks to keep the
  // names aligned.
  f.m.MenuSelIdx = 2;
  const std::vector<std::string> menu = DialogsContentLines(ContextMenu(f.m));
  ASSERT_EQ(menu.size(), 6u);
  const char* want[] = {"  Open", "  Copy URL", "▸ Details", "  Edit label", "  Prioritize", "  Delete"};
  for (std::size_t i = 0; i < menu.size(); ++i) EXPECT_EQ(DialogsRTrim(menu[i]), want[i]) << i;

  f.m.PrioritizeBtnIdx = 1;
  f.m.PrioritizeInput.SetValue("docs.rs");
  const std::vector<std::string> pri = DialogsContentLines(PrioritizeInput(f.m));
  ASSERT_EQ(pri.size(), 8u);
  EXPECT_EQ(DialogsRTrim(pri[0]), "Add Priority Pattern");
  EXPECT_EQ(DialogsRTrim(pri[2]), "Pattern:");
  EXPECT_EQ(DialogsRTrim(pri[3]), "  docs.rs");
  EXPECT_EQ(DialogsRTrim(pri[5]), "       Cancel     Confirm");
  EXPECT_EQ(DialogsRTrim(pri[7]), "←/→ select  ↵ confirm  esc cancel");
  EXPECT_THAT(PrioritizeInput(f.m), HasSubstr(f.m.Styles.confirm_btn_sel.Render(" Confirm ")));

  // The label URL is cut to the input's width (at least 20 cells).
  struct Case {
    int width;  // terminal columns
    int cut;
  };
  // At 120 columns the cut stops at 64 cells, at 60 columns it leaves 44, and at 30 columns it is
  // held at the minimum of 20.
  for (const Case& c : {Case{120, 64}, Case{60, 44}, Case{30, 20}}) {
    WindowSize(f.m, c.width, 30);
    // The URL is 118 cells long, more than any of the cuts, so the ellipsis must appear each time.
    // The clear-screen sequence at its end must not reach the output.
    f.m.LabelURL = "http://label.test/" + std::string(100, 'a') + "\x1b[2J";
    f.m.LabelInput.SetValue("tag");
    const std::vector<std::string> lab = DialogsContentLines(LabelInput(f.m));
    ASSERT_EQ(lab.size(), 7u);
    EXPECT_EQ(DialogsRTrim(lab[0]), "Edit label");
    EXPECT_EQ(term::StringWidth(DialogsRTrim(lab[2])), c.cut) << c.width;
    EXPECT_TRUE(DialogsRTrim(lab[2]).ends_with("…")) << c.width;
    EXPECT_EQ(DialogsRTrim(lab[4]), "tag");
    EXPECT_EQ(DialogsRTrim(lab[6]), "↵ save  ⎋ cancel  empty label clears it");
    EXPECT_THAT(LabelInput(f.m), Not(HasSubstr("\x1b[2J")));
  }
}

// The row and column of the first cell of `needle` in a frame.
std::pair<int, int> DialogsFind(const std::string& frame, std::string_view needle) {
  const std::vector<std::string> lines = testing::PlainLines(frame);
  for (std::size_t y = 0; y < lines.size(); ++y) {
    const std::size_t at = lines[y].find(needle);
    // The byte offset from find is turned into cells, because characters such as box-drawing lines
    // take three bytes but one column. Without this the column could not be compared with the
    // overlay's bounds.
    if (at != std::string::npos) return {static_cast<int>(y), term::StringWidth(lines[y].substr(0, at))};
  }
  return {-1, -1};
}

TEST(DialogsContent, ContextMenuIsDrawnWhereItsBoundsAre) {
  struct Case {
    int x, y;
    int drag_x, drag_y;
  };
  for (const Case& c : {Case{10, 8, 0, 0}, Case{118, 29, 0, 0}, Case{10, 8, 7, -3}, Case{0, 0, -20, -20}}) {
    DialogsFixture f;
    f.m.MenuX = c.x;
    f.m.MenuY = c.y;
    // The pointer position has to be in the model first, as the offset is worked out from the
    // model alone. Pointer and offset are then both passed on when the menu is opened.
    const auto [ox, oy] = MenuOverlayOffset(f.m);
    f.m.OpenContextMenu(c.x, c.y, ox, oy);
    f.m.OverlayOffX += c.drag_x;  // moved by a drag afterwards
    f.m.OverlayOffY += c.drag_y;
    const Bounds b = OverlayBounds(f.m);
    // The widest entry takes 12 cells, the margins 4 and the border 2, which makes 18.
    EXPECT_EQ(b.width, 18);  // "▸ Prioritize", the margins and the border
    // Six entries, two margin rows and two border rows.
    EXPECT_EQ(b.height, 10);
    // For the pointer at 118,29 the corner becomes 101,20: min(118, 101) and min(29, 20). The
    // dragged cases skip this and require only that the drawn menu and its bounds agree, which
    // clicks on entries depend on.
    if (c.drag_x == 0 && c.drag_y == 0) {
      // The top-left corner at the pointer, pushed back onto the screen.
      EXPECT_EQ(b.x, std::min(c.x, 119 - 18)) << c.x;
      EXPECT_EQ(b.y, std::min(c.y, 30 - 10)) << c.y;
    }
    // Content line 0 ("▸ Open") is box row 2, inside the border and margin.
    const auto [row, col] = DialogsFind(View(f.m), "▸ Open");
    EXPECT_EQ(row, b.y + 2) << c.x << "," << c.y;
    // One border column and two margin columns lie left of the text.
    EXPECT_EQ(col, b.x + 3) << c.x << "," << c.y;
  }
}

using testing::TmuxFakeServer;
using testing::TmuxTestJSON;
using testing::TmuxTestQueryValue;

TEST(DialogsCommands, PrioritizeFetchesTheRulesThenSavesThemWithThePattern) {
  TmuxFakeServer fake;
  fake.RouteJSON("GET /api/rules", 200,
                 R"({"skip":["ads.test"],"priority":["docs.rs/*"],"versioning":["v1"],"allow":[],)"
                 R"("aliases":{"gh":"github.com"}})");
  fake.RouteJSON("POST /api/rules", 200, "");
  DialogsFixture f(1, 3, 2, 120, 30, fake.URL());
  f.m.OpenContextMenu(10, 8, 0, 0);
  f.m.MenuSelIdx = 4;
  (void)f.Key("enter");
  ASSERT_EQ(f.m.State, ViewState::PRIORITIZE_INPUT);
  // The blanks around the pattern are trimmed before it is sent.
  f.m.PrioritizeInput.SetValue("  docs.rs/*  ");  // already listed: appended again
  const std::vector<Msg> msgs = f.Run(f.Key("enter"));
  ASSERT_EQ(msgs.size(), 1u);
  const auto* saved = std::any_cast<RulesSavedMsg>(&msgs[0]);
  ASSERT_NE(saved, nullptr);
  EXPECT_FALSE(saved->Err.has_value());
  // The order matters: the save sends the complete pattern lists, so the current ones have to be
  // fetched first for the other patterns to survive.
  ASSERT_EQ(fake.Requests(), (std::vector<std::string>{"GET /api/rules", "POST /api/rules"}));
  const std::string form = fake.LastBody("POST /api/rules");
  EXPECT_EQ(TmuxTestQueryValue(form, "skip"), "ads.test");
  // The list travels as one form field with a pattern per line. The old entry and the new one both
  // appear, as duplicates are not merged.
  EXPECT_EQ(TmuxTestQueryValue(form, "priority"), "docs.rs/*\ndocs.rs/*");
  EXPECT_EQ(TmuxTestQueryValue(form, "versioning"), "v1");
  EXPECT_EQ(TmuxTestQueryValue(form, "allow"), "");
  EXPECT_EQ(form.find("gh"), std::string::npos);  // the aliases are not sent

  // A failed fetch saves nothing and reports the error.
  fake.RouteJSON("GET /api/rules", 500, R"({"error":"rules unavailable"})");
  const std::vector<Msg> failed = f.Run(PrioritizeRuleCmd(f.m, "x.test"));
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_NE(std::any_cast<RulesSavedMsg>(&failed[0]), nullptr);
  EXPECT_TRUE(std::any_cast<RulesSavedMsg>(&failed[0])->Err.has_value());
  // Still the one save from the first half of the test: the failed fetch ended the command before
  // it posted anything.
  EXPECT_EQ(fake.CountRequests("POST /api/rules"), 1u);
}

TEST(DialogsCommands, DeleteAndLabelRequests) {
  TmuxFakeServer fake;
  fake.RouteJSON("POST /api/delete", 200, R"({"deleted":1})");
  fake.RouteJSON("POST /api/label", 200, "{}");
  DialogsFixture f(1, 3, 2, 120, 30, fake.URL());
  (void)f.Key("ctrl+d");
  (void)f.Key("tab");
  std::vector<Msg> msgs = f.Run(f.Key("enter"));
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_NE(std::any_cast<DeleteResultMsg>(&msgs[0]), nullptr);
  // Both sides are compared as parsed JSON, so key order and spacing do not matter. The deletion
  // is a query on the URL field, with the URL in quotes.
  EXPECT_EQ(TmuxTestJSON(fake.LastBody("POST /api/delete")), TmuxTestJSON(R"({"query":"url:\"http://d.test/1\""})"));
  (void)Update(f.m, msgs[0]);
  EXPECT_EQ(f.m.Notice, "Result deleted");

  (void)f.Letter("l");
  // The answer to the deletion does not itself take the row out of the results, so the same
  // document is still selected and can be labelled here.
  ASSERT_EQ(f.m.State, ViewState::LABEL_INPUT);
  // Outer blanks are trimmed and the inner one is kept, so the server receives "to read".
  f.m.LabelInput.SetValue("  to read ");
  msgs = f.Run(f.Key("enter"));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(TmuxTestJSON(fake.LastBody("POST /api/label")),
            TmuxTestJSON(R"({"url":"http://d.test/1","label":"to read"})"));
  (void)Update(f.m, msgs[0]);
  EXPECT_EQ(f.m.Notice, "Label saved");
  EXPECT_EQ(f.m.Results->Documents[1].Label, "to read");

  // Server failures come back as notices that say what failed.
  fake.RouteJSON("POST /api/delete", 500, R"({"error":"disk full"})");
  msgs = f.Run(DeleteURLCmd(f.m, "http://d.test/2"));
  ASSERT_EQ(msgs.size(), 1u);
  (void)Update(f.m, msgs[0]);
  // Only the start is compared, because the rest of the notice is the error text passed up from
  // the request.
  EXPECT_THAT(f.m.Notice, ::testing::StartsWith("Could not delete result: "));
  fake.RouteJSON("POST /api/label", 403, R"({"error":"forbidden"})");
  msgs = f.Run(UpdateLabelCmd(f.m, "http://d.test/2", "x"));
  ASSERT_EQ(msgs.size(), 1u);
  (void)Update(f.m, msgs[0]);
  EXPECT_THAT(f.m.Notice, ::testing::StartsWith("Could not update label: "));
  EXPECT_EQ(f.m.NoticeKind, NoticeKind::NoticeError);
}

}  // namespace
}  // namespace vesko::cmd::tui::screen
