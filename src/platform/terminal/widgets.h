// Widgets of the terminal screens: key bindings and the help view that lists
// them, a single-line input, a multi-line text area, a scrolling viewport
// and a spinner. Each keeps its own state and is driven by the screen's
// Update with the messages it understands.
#ifndef VESKO_PLATFORM_TERMINAL_WIDGETS_H_
#define VESKO_PLATFORM_TERMINAL_WIDGETS_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal/input.h"
#include "platform/terminal/program.h"
#include "platform/terminal/style.h"

namespace vesko::platform::terminal {

// A key binding: the key names that trigger it and the texts a help view
// shows for it.
struct Binding {
  std::vector<std::string> keys;
  std::string help_key;
  std::string help_desc;
  bool enabled = true;

  // Whether the press's key name is one of the keys (and the binding is on).
  bool Matches(const KeyEvent& key) const;
};

// Lists bindings: on one line (short) or in columns (full).
struct Help {
  int width = 0;  // 0: no limit
  std::string short_separator = " • ";
  std::string full_separator = "    ";
  std::string ellipsis = "…";
  Style key_style;
  Style desc_style;
  Style separator_style;

  // "key desc" items joined by the separator; an item that would pass the
  // width is left out with the ones after it, and an ellipsis shows that
  // (when it fits).
  std::string ShortHelpView(const std::vector<Binding>& bindings) const;
  // One column per group (groups without an enabled binding left out), keys
  // aligned within a column; columns that would pass the width are left
  // out and an ellipsis shows that.
  std::string FullHelpView(const std::vector<std::vector<Binding>>& groups) const;
};

// How a TextInput shows what was typed: as it is, or each character as
// the echo character (word moves then go to the ends, so that the shape of
// a secret shows nowhere).
enum class EchoMode { kNormal, kPassword };

// A single-line text input with a cursor, word moves, a character limit,
// a placeholder and a blinking cursor.
class TextInput {
 public:
  TextInput();

  std::string prompt;
  std::string placeholder;
  int width = 0;       // cells of text shown; 0: all
  int char_limit = 0;  // characters; 0: no limit
  Style prompt_style;
  Style text_style;
  Style placeholder_style;
  Style cursor_style;  // reverse video by default
  EchoMode echo_mode = EchoMode::kNormal;
  char32_t echo_character = U'*';  // shown for each character in kPassword

  std::string Value() const;
  void SetValue(std::string_view value);
  int Position() const { return pos_; }
  void SetCursor(int pos);
  void CursorStart() { SetCursor(0); }
  void CursorEnd() { SetCursor(static_cast<int>(value_.size())); }
  void Reset() { value_.clear(), pos_ = 0, offset_ = 0; }

  bool Focused() const { return focused_; }
  // Focuses the input; the command starts the cursor's blinking.
  Cmd Focus();
  void Blur() { focused_ = false; }
  // The blink command alone (for a screen's start-up).
  Cmd BlinkStart();

  // Keys (when focused), pastes and this input's blink messages.
  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  void Insert(std::u32string_view chars);
  void WordLeft();
  void WordRight();
  Cmd Blink();
  void Scroll();
  // The character shown for value_[i].
  char32_t Shown(int i) const { return echo_mode == EchoMode::kPassword ? echo_character : value_[i]; }

  std::u32string value_;
  int pos_ = 0;
  int offset_ = 0;  // first character shown
  bool focused_ = false;
  bool cursor_on_ = true;
  int id_;
  int blink_tag_ = 0;
};

// Multi-line text input: lines, a cursor, a character limit and a
// placeholder; no soft wrapping (long lines are cut at the width).
class TextArea {
 public:
  TextArea();

  std::string placeholder;
  int width = 40;
  int height = 6;
  int char_limit = 0;
  Style text_style;
  Style placeholder_style;
  Style cursor_style;

  std::string Value() const;
  void SetValue(std::string_view value);
  void InsertString(std::string_view text);
  int Line() const { return row_; }
  int Column() const { return col_; }
  int LineCount() const { return static_cast<int>(lines_.size()); }
  bool Focused() const { return focused_; }
  Cmd Focus() {
    focused_ = true;
    return Cmd();
  }
  void Blur() { focused_ = false; }
  void Reset();

  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  int Length() const;
  void Scroll();

  std::vector<std::u32string> lines_;
  int row_ = 0;
  int col_ = 0;
  int top_ = 0;
  bool focused_ = false;
};

// A window of `height` lines over a longer text.
class Viewport {
 public:
  Viewport(int width = 0, int height = 0) : width(width), height(height) {}

  int width;
  int height;
  bool fill_height = false;  // pad the view with blank lines to the height

  void SetContent(std::string_view content);
  int TotalLineCount() const { return static_cast<int>(lines_.size()); }
  int YOffset() const { return offset_; }
  // Keeps the offset between 0 and the last full page.
  void SetYOffset(int offset);
  int MaxYOffset() const;
  bool AtTop() const { return offset_ <= 0; }
  bool AtBottom() const { return offset_ >= MaxYOffset(); }
  double ScrollPercent() const;

  void LineUp(int n) { SetYOffset(offset_ - n); }
  void LineDown(int n) { SetYOffset(offset_ + n); }
  void PageUp() { LineUp(height); }
  void PageDown() { LineDown(height); }
  void HalfPageUp() { LineUp(height / 2); }
  void HalfPageDown() { LineDown(height / 2); }
  void GotoTop() { SetYOffset(0); }
  void GotoBottom() { SetYOffset(MaxYOffset()); }

  // Page keys: "pgdown", "space", "f" a page down; "pgup", "b" a page up;
  // "ctrl+d" and "ctrl+u" half a page; "down"/"j" and "up"/"k" a line;
  // the wheel three lines.
  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  std::vector<std::string> lines_;
  int offset_ = 0;
};

// A spinner: one frame of a short animation, advanced by its own ticks.
class Spinner {
 public:
  Spinner();
  std::vector<std::string> frames;
  std::chrono::milliseconds interval{100};
  Style style;

  // The command that delivers this spinner's next tick.
  Cmd Tick();
  // On this spinner's tick: the next frame and the next tick. Other
  // messages: nothing.
  Cmd Update(const Msg& msg);
  std::string View() const;
  int frame() const { return frame_; }

 private:
  int id_;
  int tag_ = 0;
  int frame_ = 0;
};

// The tick message of a Spinner and the blink message of a TextInput.
struct SpinnerTickMsg {
  int id;
  int tag;
};
struct CursorBlinkMsg {
  int id;
  int tag;
};

}  // namespace vesko::platform::terminal

#endif  // VESKO_PLATFORM_TERMINAL_WIDGETS_H_
