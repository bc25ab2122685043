// Inline frames (no alternate screen) and the masked echo of a TextInput.
#include <gtest/gtest.h>

#include "platform/terminal/program.h"
#include "platform/terminal/widgets.h"

namespace vesko::platform::terminal {
namespace {

TEST(InlineFrames, DrawnFromTheCursorLineAndClearedAway) {
  FrameRenderer r;
  r.SetInline(true);
  r.Resize(20, 5);
  std::string out;
  r.Render("Password: **\n", out);
  // No screen clear, no absolute positions: the frame starts where the
  // cursor is and ends on its last row.
  EXPECT_EQ(out, "\rPassword: **\x1b[0m\x1b[K\r\n\x1b[0m\x1b[K");
  out.clear();
  r.Render("Password: **\n", out);
  EXPECT_EQ(out, "");  // unchanged
  out.clear();
  r.Render("Password: ***\n", out);
  EXPECT_EQ(out, "\x1b[1A\rPassword: ***\x1b[0m\x1b[K\r\n\x1b[0m\x1b[K");
  out.clear();
  // The empty frame clears both rows and leaves the cursor on the first.
  r.Render("", out);
  EXPECT_EQ(out, "\x1b[1A\r\x1b[0m\x1b[K\x1b[B\r\x1b[K\x1b[1A");
  out.clear();
  r.Render("a long line that passes the width\n", out);
  EXPECT_EQ(out, "\ra long line that pas\x1b[0m\r\n\x1b[0m\x1b[K");
}

TEST(InlineFrames, PasswordEchoShowsOnlyTheEchoCharacter) {
  TextInput in;
  in.prompt = "Password: ";
  in.echo_mode = EchoMode::kPassword;
  in.cursor_style = Style();
  (void)in.Focus();
  for (const char* text : {"h", "é", "ü", "x"}) (void)in.Update(Msg(KeyEvent{text, text}));
  EXPECT_EQ(in.Value(), "héüx");
  EXPECT_EQ(in.View(), "Password: **** ");
  // Word moves go to the ends: the words of a secret do not show.
  (void)in.Update(Msg(KeyEvent{" ", " "}));
  (void)in.Update(Msg(KeyEvent{"y", "y"}));
  (void)in.Update(Msg(KeyEvent{"alt+left", ""}));
  EXPECT_EQ(in.Position(), 0);
  (void)in.Update(Msg(KeyEvent{"alt+right", ""}));
  EXPECT_EQ(in.Position(), 6);
  in.echo_mode = EchoMode::kNormal;
  EXPECT_EQ(in.View(), "Password: héüx y ");
}

}  // namespace
}  // namespace vesko::platform::terminal
