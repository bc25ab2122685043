// Test support for the search screen's unit tests: running a command's
// immediate work as the update loop would, the rows of a drawn frame, and
// the terminal key bindings the tests configure.
#ifndef VESKO_CMD_TUI_SCREEN_SCREEN_TESTING_H_
#define VESKO_CMD_TUI_SCREEN_SCREEN_TESTING_H_

#include <string>
#include <string_view>
#include <vector>

#include "cmd/tui/screen/model.h"
#include "cmd/tui/screen/render.h"
#include "platform/terminal/style.h"

namespace vesko::cmd::tui::screen::testing {

// Runs the commands of `cmd` that do their work at once (not the timers) and
// returns their messages in the order the commands were listed, without
// handing them to the loop.
inline std::vector<Msg> RunNow(const Cmd& cmd) {
  std::vector<Msg> out;
  if (cmd.kind() == Cmd::Kind::kRun) {
    Msg msg = cmd.fn()();
    if (msg.has_value()) out.push_back(std::move(msg));
  }
  for (const Cmd& sub : cmd.cmds()) {
    for (Msg& msg : RunNow(sub)) out.push_back(std::move(msg));
  }
  return out;
}

// The lines of `text` without styles.
inline std::vector<std::string> PlainLines(std::string_view text) {
  const std::string plain = platform::terminal::StripEscapes(text);
  std::vector<std::string> rows;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = plain.find('\n', start);
    rows.push_back(plain.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return rows;
}

// The rows of the frame drawn now, without styles.
inline std::vector<std::string> FrameRows(Model& m) { return PlainLines(View(m)); }

}  // namespace vesko::cmd::tui::screen::testing

#endif  // VESKO_CMD_TUI_SCREEN_SCREEN_TESTING_H_
