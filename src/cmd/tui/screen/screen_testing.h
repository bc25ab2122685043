// Test support for the search screen's unit tests: running a command's
// immediate work as the update loop would, the rows of a drawn frame, and
// the terminal key bindings the tests configure.
#ifndef VESKO_CMD_TUI_SCREEN_SCREEN_TESTING_H_
#define VESKO_CMD_TUI_SCREEN_SCREEN_TESTING_H_

#include <map>
#include <string>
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

// The rows of the frame drawn now, without styles.
inline std::vector<std::string> FrameRows(Model& m) {
  const std::string frame = platform::terminal::StripEscapes(View(m));
  std::vector<std::string> rows;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = frame.find('\n', start);
    rows.push_back(frame.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return rows;
}

// Every action of the screen on its usual key.
inline const std::map<std::string, std::string>& ScreenTestHotkeys() {
  static const std::map<std::string, std::string> keys = {
      {"ctrl+c", "quit"},          {"f1", "toggle_help"},         {"tab", "toggle_focus"},   {"esc", "toggle_focus"},
      {"up", "scroll_up"},         {"k", "scroll_up"},            {"down", "scroll_down"},   {"j", "scroll_down"},
      {"enter", "open_result"},    {"y", "copy_result"},          {"v", "toggle_preview"},   {"l", "edit_label"},
      {"ctrl+d", "delete_result"}, {"ctrl+t", "toggle_theme"},    {"ctrl+s", "toggle_settings"},
      {"ctrl+o", "toggle_sort"},   {"ctrl+e", "toggle_semantic"}, {"alt+1", "tab_search"},   {"alt+2", "tab_history"},
      {"alt+3", "tab_rules"},      {"alt+4", "tab_add"}};
  return keys;
}

}  // namespace vesko::cmd::tui::screen::testing

#endif  // VESKO_CMD_TUI_SCREEN_SCREEN_TESTING_H_
