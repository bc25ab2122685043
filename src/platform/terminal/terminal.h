// The terminal itself: raw mode, the alternate screen, mouse and paste
// reporting, and their undoing on every way out — a normal end, an error, and
// the signals SIGINT, SIGTERM, SIGHUP and SIGQUIT (restored, then the signal's
// default action). SIGTSTP restores the terminal before the process stops;
// after SIGCONT the screen is entered again. One terminal is open at a time.
#ifndef VESKO_PLATFORM_TERMINAL_TERMINAL_H_
#define VESKO_PLATFORM_TERMINAL_TERMINAL_H_

#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/terminal/input.h"

namespace vesko::platform::terminal {

struct TerminalOptions {
  bool alt_screen = true;
  bool mouse_cell_motion = true;  // presses, releases, wheel, motion while a button is held (SGR form)
  bool bracketed_paste = true;
};

class Terminal {
 public:
  // Takes standard input and output when both are terminals, else opens
  // /dev/tty; saves the settings, enters raw mode and the options' modes.
  // Fails with "open terminal: ..." or "terminal settings: ...".
  static Result<std::unique_ptr<Terminal>> Open(const TerminalOptions& options);
  // Restores everything (Restore).
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int input_fd() const { return in_fd_; }
  // Readable when a signal wants the loop's attention: one byte per event,
  // 'W' the window size changed, 'C' the process continued after a stop (the
  // loop calls Reenter and draws the whole screen again).
  int signal_fd() const;

  // Writes all of `bytes` to the terminal.
  Status Write(std::string_view bytes);
  // The window size; 80 by 24 when the terminal does not say.
  WindowSizeEvent Size() const;
  // Raw mode and the modes again (after a stop).
  void Reenter();
  // Sets the terminal's default foreground and background (OSC 10 and 11,
  // "#rrggbb"); both empty puts back the terminal's own. Whatever was set is
  // undone whenever the terminal is restored and set again on re-entering.
  void SetDefaultColors(std::string_view fg, std::string_view bg);
  // The saved settings and the main screen back; idempotent.
  void Restore();

 private:
  Terminal() = default;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool own_fd_ = false;
};

}  // namespace vesko::platform::terminal

#endif  // VESKO_PLATFORM_TERMINAL_TERMINAL_H_
