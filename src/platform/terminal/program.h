// The update/view loop of a terminal screen. One thread (the caller of Run)
// owns the model: it delivers every message to Update and draws View after
// each round of messages, writing only the lines that differ from the frame
// before. Commands run on a small pool of threads and report back with a
// message; timers fire on the loop itself.
#ifndef VESKO_PLATFORM_TERMINAL_PROGRAM_H_
#define VESKO_PLATFORM_TERMINAL_PROGRAM_H_

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/terminal/input.h"
#include "platform/terminal/terminal.h"

namespace vesko::platform::terminal {

// A message: an input event (KeyEvent, MouseEvent, PasteEvent,
// BackgroundColorEvent, WindowSizeEvent) or any value a command returned.
using Msg = std::any;

// Work the loop does for the model: none, a function run on the pool whose
// result (unless empty) comes back as a message, several commands at once,
// a timer, quitting, bytes written to the terminal, or drawing the whole
// screen again.
class Cmd {
 public:
  enum class Kind { kNone, kRun, kBatch, kTimer, kQuit, kWrite, kClearScreen, kDefaultColors };

  Cmd() = default;
  static Cmd Run(std::function<Msg()> fn);
  static Cmd Batch(std::vector<Cmd> cmds);
  // After `delay`, `fn` runs on the loop and its result is delivered.
  static Cmd Tick(std::chrono::milliseconds delay, std::function<Msg()> fn);
  static Cmd Quit();
  static Cmd Write(std::string bytes);
  static Cmd ClearScreen();
  // Asks the terminal for its background colour; the answer comes as a
  // BackgroundColorEvent (terminals that do not answer send nothing).
  static Cmd QueryBackgroundColor();
  // Puts `text` on the system clipboard through the terminal (OSC 52).
  static Cmd SetClipboard(std::string_view text);
  // Sets the terminal's default foreground and background ("#rrggbb"; both
  // empty: the terminal's own again), undone when the screen ends.
  static Cmd SetDefaultColors(std::string fg, std::string bg);

  Kind kind() const { return kind_; }
  bool empty() const { return kind_ == Kind::kNone; }
  const std::function<Msg()>& fn() const { return fn_; }
  const std::vector<Cmd>& cmds() const { return cmds_; }
  std::chrono::milliseconds delay() const { return delay_; }
  const std::string& bytes() const { return bytes_; }
  const std::string& background() const { return background_; }

 private:
  Kind kind_ = Kind::kNone;
  std::function<Msg()> fn_;
  std::vector<Cmd> cmds_;
  std::chrono::milliseconds delay_{0};
  std::string bytes_;       // kWrite; the foreground for kDefaultColors
  std::string background_;  // kDefaultColors
};

// Batch of the non-empty commands; empty when none is left, the one when
// only one is.
Cmd BatchOf(std::vector<Cmd> cmds);

// What a screen implements.
class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

// Writes frames as differences to the frame before: each changed line is
// drawn at its row and the rest of the row cleared; rows the new frame no
// longer has are cleared. Lines are cut to the width, frames to the height.
// Inline, the frame is drawn from the cursor's line downwards instead of
// over the whole screen, and a changed frame is drawn again whole; rows it
// no longer has are cleared and the cursor stays on its last row, so that
// an empty frame leaves nothing behind.
class FrameRenderer {
 public:
  void SetInline(bool on) { inline_ = on; }
  void Resize(int width, int height);
  // Forgets the previous frame so that the next one is drawn whole.
  void Invalidate() { full_ = true; }
  // The bytes that turn the previous frame into `frame`, appended to `out`.
  void Render(std::string_view frame, std::string& out);

 private:
  void RenderInline(std::string_view frame, std::string& out);

  int width_ = 80;
  int height_ = 24;
  bool full_ = true;
  bool inline_ = false;
  std::vector<std::string> prev_;
  std::string prev_frame_;  // inline: the frame drawn last
};

struct ProgramOptions {
  TerminalOptions terminal;
  int threads = 4;                                    // the command pool
  std::chrono::milliseconds esc_timeout{50};          // a lone ESC becomes the escape key after this
  // Called on the loop's thread once the loop has ended, before waiting
  // for the commands still running: the place to wake commands that block
  // until the screen ends.
  std::function<void()> on_stop;
};

// Runs `model` on the terminal until a Quit command (inline when the
// options leave the alternate screen off: the view after the Quit is then
// drawn once more and stays on the screen). The first messages are
// the results of Init's command and a WindowSizeEvent. Returns once the
// commands already running have finished (commands still queued are
// dropped), with the terminal restored. Fails when the terminal cannot be
// opened or written.
Status RunProgram(Model& model, const ProgramOptions& options = {});

}  // namespace vesko::platform::terminal

#endif  // VESKO_PLATFORM_TERMINAL_PROGRAM_H_
