/*
 * Checks the exact sequences for bright, 256-colour and bold-only styles, and that a regular file
 * or NO_COLOR turns styling off.
 */
#include "cmd/style.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace vesko::cmd {
namespace {

TEST(Style, RendersSequencesOnlyWhenStyled) {
  EXPECT_EQ(kErrorStyle.Render("Error!", true), "\x1b[1;91mError!\x1b[0m");
  EXPECT_EQ(kSuccessStyle.Render("ok", true), "\x1b[1;92mok\x1b[0m");
  EXPECT_EQ(kValueStyle.Render("v", true), "\x1b[94mv\x1b[0m");
  EXPECT_EQ(kHeadingStyle.Render("H", true), "\x1b[1mH\x1b[0m");
  EXPECT_EQ((Style{false, 200}.Render("x", true)), "\x1b[38;5;200mx\x1b[0m");
  EXPECT_EQ(kErrorStyle.Render("Error!", false), "Error!");
  EXPECT_EQ((Style{}.Render("plain", true)), "plain");
}

TEST(Style, NoStylesOffTerminalOrWithNoColor) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(StylesEnabled(fileno(f)));
  EXPECT_EQ(kErrorStyle.RenderFor("Error!", fileno(f)), "Error!");
  std::fclose(f);
  ::setenv("NO_COLOR", "", 1);
  // The variable is set but empty, which still counts: StylesEnabled tests its presence before it
  // looks at the descriptor.
  EXPECT_FALSE(StylesEnabled(0));
  ::unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace vesko::cmd
