/*
 * Wraps text in ANSI bold and colour sequences, or returns it plain when the environment or the
 * file descriptor rules styles out; RenderFor joins that check with Render.
 */
#include "cmd/style.h"

#include <unistd.h>

#include <cstdlib>

namespace vesko::cmd {

std::string Style::Render(std::string_view text, bool styled) const {
  if (!styled || (!bold && color < 0)) return std::string(text);
  std::string codes;
  if (bold) codes = "1";
  if (color >= 0) {
    if (!codes.empty()) codes += ';';
    if (color < 8) {
      codes += std::to_string(30 + color);
    } else if (color < 16) {
      // Colours 8 to 15 are the bright ones, on codes 90 to 97: 9 gives 90 + 9 - 8 = 91.
      codes += std::to_string(90 + color - 8);
    } else {
      codes += "38;5;" + std::to_string(color);
    }
  }
  std::string out = "\x1b[" + codes + "m";
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string Style::RenderFor(std::string_view text, int fd) const { return Render(text, StylesEnabled(fd)); }

bool StylesEnabled(int fd) {
  if (std::getenv("NO_COLOR") != nullptr) return false;
  if (::isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

}  // namespace vesko::cmd
