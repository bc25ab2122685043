/*
 * Drives the terminal widgets without a terminal: the tests build key, paste and mouse messages by
 * hand, pass them to Update and compare the resulting state and rendered text. Views with styling
 * are mostly compared after StripEscapes, so that only the visible cells count; the cursor is
 * found by its reverse-video sequence instead. Timer commands are not waited for: a test calls the
 * function inside the command and feeds the message it returns back to Update. Each test makes its
 * own widgets, so none depends on another having run.
 */
#include "platform/terminal/widgets.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/terminal/osc52.h"
#include "platform/terminal/width.h"

namespace vesko::platform::terminal {
namespace {

Msg WidgetsKey(std::string name, std::string text = {}) { return Msg(KeyEvent{std::move(name), std::move(text)}); }

// Sends one key per byte, so `s` must be ASCII. A blank differs from other characters in that its
// key name is the word "space" while its text is " ".
void WidgetsType(TextInput& in, std::string_view s) {
  for (char c : s) in.Update(c == ' ' ? WidgetsKey("space", " ") : WidgetsKey(std::string(1, c), std::string(1, c)));
}

TEST(WidgetsTest, TextInputEditing) {
  TextInput in;
  EXPECT_FALSE(in.Focus().empty());  // the blink starts
  WidgetsType(in, "hello big world");
  EXPECT_EQ(in.Value(), "hello big world");
  // The words of "hello big world" start at 0, 6 and 10, so two jumps back from the end at 15 give
  // 10 and 6. Ctrl+w then removes the "hello " before the cursor, and alt+right stops at the end
  // of "big" (3), where backspace takes the "g".
  in.Update(WidgetsKey("alt+left"));
  EXPECT_EQ(in.Position(), 10);
  in.Update(WidgetsKey("alt+left"));
  EXPECT_EQ(in.Position(), 6);
  in.Update(WidgetsKey("ctrl+w"));
  EXPECT_EQ(in.Value(), "big world");
  in.Update(WidgetsKey("alt+right"));
  EXPECT_EQ(in.Position(), 3);
  in.Update(WidgetsKey("backspace"));
  EXPECT_EQ(in.Value(), "bi world");
  in.Update(WidgetsKey("end"));
  in.Update(Msg(PasteEvent{"!\n?"}));
  EXPECT_EQ(in.Value(), "bi world!?");  // a single line drops the line break
  in.Update(WidgetsKey("ctrl+u"));
  EXPECT_EQ(in.Value(), "");

  // The limit, and a blurred input ignores keys.
  in.char_limit = 3;
  // Keys beyond the limit are dropped; they do not push out earlier text.
  WidgetsType(in, "abcdef");
  EXPECT_EQ(in.Value(), "abc");
  in.Blur();
  WidgetsType(in, "x");
  EXPECT_EQ(in.Value(), "abc");
}

TEST(WidgetsTest, TextInputViewAndBlink) {
  TextInput in;
  in.placeholder = "Search";
  in.prompt = "> ";
  EXPECT_EQ(StripEscapes(in.View()), "> Search");
  in.Focus();
  // The cursor sits on the placeholder's first letter, in reverse video.
  EXPECT_NE(in.View().find("\x1b[7mS\x1b[0m"), std::string::npos);
  // The blink message toggles the cursor; a stale one does nothing.
  const Cmd blink = in.BlinkStart();
  ASSERT_EQ(blink.kind(), Cmd::Kind::kTimer);
  const Msg tick = blink.fn()();
  EXPECT_FALSE(in.Update(tick).empty());
  EXPECT_EQ(in.View().find("\x1b[7m"), std::string::npos);
  // The first Update used up this tick and answered with the next command, so the same message is
  // now stale.
  EXPECT_TRUE(in.Update(tick).empty());

  // A narrow input scrolls to keep the cursor in view.
  TextInput narrow;
  narrow.width = 5;
  narrow.Focus();
  WidgetsType(narrow, "abcdefgh");
  // The cursor stands after the eighth letter and needs a cell of its own: of 5 cells, 4 are left
  // for "efgh".
  EXPECT_EQ(StripEscapes(narrow.View()), "efgh ");
  narrow.Update(WidgetsKey("home"));
  EXPECT_EQ(StripEscapes(narrow.View()), "abcde");
}

TEST(WidgetsTest, TextAreaLines) {
  TextArea area;
  area.width = 8;
  area.height = 2;
  area.Focus();
  area.InsertString("one\ntwo\nthree");
  EXPECT_EQ(area.LineCount(), 3);
  EXPECT_EQ(area.Line(), 2);
  // The cursor goes from the end of "three" to the start of "two", where backspace joins that line
  // to "one". Enter then splits them again at the same place.
  area.Update(WidgetsKey("up"));
  area.Update(WidgetsKey("home"));
  area.Update(WidgetsKey("backspace"));
  EXPECT_EQ(area.Value(), "onetwo\nthree");
  area.Update(WidgetsKey("enter"));
  EXPECT_EQ(area.Value(), "one\ntwo\nthree");
  const std::string view = StripEscapes(area.View());
  // Only two of the three lines fit, and each is padded to the width of 8.
  EXPECT_EQ(view, "one     \ntwo     ");
}

TEST(WidgetsTest, ViewportPaging) {
  Viewport vp(10, 3);
  vp.SetContent("0\n1\n2\n3\n4\n5\n6");
  EXPECT_EQ(vp.TotalLineCount(), 7);
  EXPECT_EQ(vp.View(), "0\n1\n2");
  // Seven lines in a window of 3 allow offsets from 0 to 7 - 3 = 4, so the second page down stops
  // at 4 and not at 6.
  vp.Update(WidgetsKey("pgdown"));
  EXPECT_EQ(vp.YOffset(), 3);
  vp.Update(WidgetsKey("pgdown"));
  EXPECT_EQ(vp.YOffset(), 4);  // the last full page
  EXPECT_TRUE(vp.AtBottom());
  vp.Update(WidgetsKey("pgup"));
  EXPECT_EQ(vp.YOffset(), 1);
  vp.Update(WidgetsKey("k"));
  EXPECT_TRUE(vp.AtTop());
  vp.Update(Msg(MouseEvent{0, 0, kMouseWheelDown, 0, MouseKind::kWheel}));
  EXPECT_EQ(vp.YOffset(), 3);
  vp.fill_height = true;
  vp.SetContent("a");
  // The shorter content pulls the offset back from 3, and fill_height pads the single line to
  // three rows.
  EXPECT_EQ(vp.YOffset(), 0);
  EXPECT_EQ(vp.View(), "a\n\n");
}

TEST(WidgetsTest, SpinnerAdvancesOnItsOwnTicks) {
  Spinner a, b;
  const Msg tick = a.Tick().fn()();
  EXPECT_TRUE(b.Update(tick).empty());
  EXPECT_FALSE(a.Update(tick).empty());
  EXPECT_EQ(a.frame(), 1);
  EXPECT_TRUE(a.Update(tick).empty());  // a tick already answered
}

TEST(WidgetsTest, HelpViews) {
  const std::vector<Binding> bindings = {
      {{"ctrl+c"}, "^c", "quit", true}, {{"f1"}, "f1", "help", true}, {{"x"}, "x", "off", false},
      {{"ctrl+o"}, "^o", "sort", true}};
  Help help;
  EXPECT_EQ(StripEscapes(help.ShortHelpView(bindings)), "^c quit • f1 help • ^o sort");
  help.width = 19;
  // "^c quit • f1 help" takes 17 cells and " …" two more, which makes exactly 19; the third
  // binding would need 27.
  EXPECT_EQ(StripEscapes(help.ShortHelpView(bindings)), "^c quit • f1 help …");
  help.width = 0;
  const std::vector<std::vector<Binding>> groups = {
      {{{"up"}, "↑/k", "move up", true}, {{"down"}, "↓", "move down", true}}, {}, {{{"q"}, "q", "quit", true}}};
  // The empty group takes no column. The first column is as wide as "↓   move down" (13 cells),
  // and four blanks separate it from the next.
  EXPECT_EQ(StripEscapes(help.FullHelpView(groups)), "↑/k move up      q quit\n↓   move down");
  Binding b{{"ctrl+c", "q"}, "", "", true};
  EXPECT_TRUE(b.Matches(KeyEvent{"q", "q"}));
  b.enabled = false;
  EXPECT_FALSE(b.Matches(KeyEvent{"q", "q"}));
}

TEST(WidgetsTest, ClipboardSequence) {
  EXPECT_EQ(ClipboardSequence("https://example.org/ä"), "\x1b]52;c;aHR0cHM6Ly9leGFtcGxlLm9yZy/DpA==\a");
  EXPECT_EQ(EncodeBase64("ab"), "YWI=");
  EXPECT_EQ(EncodeBase64(""), "");
  EXPECT_EQ(Cmd::SetClipboard("x").bytes(), "\x1b]52;c;eA==\a");
}

}  // namespace
}  // namespace vesko::platform::terminal
