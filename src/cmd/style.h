// Terminal text styles of the command line. Text is styled only on a colour
// terminal (not "dumb") while NO_COLOR is absent, the rule the log console
// follows; elsewhere it is printed plain.
#ifndef VESKO_CMD_STYLE_H_
#define VESKO_CMD_STYLE_H_

#include <string>
#include <string_view>

namespace vesko::cmd {

struct Style {
  bool bold = false;
  int color = -1;  // ANSI colour number, -1 for none

  // `text` with the style's escape sequences when `styled`.
  std::string Render(std::string_view text, bool styled) const;
  // `text` styled for the file descriptor `fd` (see StylesEnabled).
  std::string RenderFor(std::string_view text, int fd) const;
};

inline constexpr Style kErrorStyle{true, 9};
inline constexpr Style kSuccessStyle{true, 10};
inline constexpr Style kValueStyle{false, 12};
inline constexpr Style kHeadingStyle{true, -1};

// Whether `fd` is a terminal that shows styles and NO_COLOR is absent.
bool StylesEnabled(int fd);

}  // namespace vesko::cmd

#endif  // VESKO_CMD_STYLE_H_
