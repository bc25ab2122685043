// Terminal input: the events a screen receives and the decoder that turns
// the bytes a terminal sends into them.
#ifndef VESKO_PLATFORM_TERMINAL_INPUT_H_
#define VESKO_PLATFORM_TERMINAL_INPUT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesko::platform::terminal {

// A key press. `name` is the key as hotkeys spell it: a typed character
// itself ("j", "J", "é"), "space", or a named key ("enter", "tab", "esc",
// "backspace", "up", "pgdown", "f1", ...) after its modifiers in the order
// "ctrl+", "alt+", "shift+" ("ctrl+d", "alt+1", "shift+tab",
// "ctrl+alt+left"). `text` is what the key types into an input field: the
// character for a plain (or shifted) character key, empty otherwise.
struct KeyEvent {
  std::string name;
  std::string text;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

enum class MouseKind : std::uint8_t { kPress = 0, kRelease = 1, kMotion = 2, kWheel = 3 };

// Mouse buttons: none 0 (motion without a button), left 1, middle 2,
// right 3, wheel up 4, wheel down 5, wheel left 6, wheel right 7,
// backward 8, forward 9, then 10 and 11.
enum MouseButton : std::uint8_t {
  kMouseNone = 0,
  kMouseLeft = 1,
  kMouseMiddle = 2,
  kMouseRight = 3,
  kMouseWheelUp = 4,
  kMouseWheelDown = 5,
  kMouseWheelLeft = 6,
  kMouseWheelRight = 7,
  kMouseBackward = 8,
  kMouseForward = 9,
};

enum MouseMod : std::uint8_t { kModShift = 1, kModAlt = 2, kModCtrl = 4 };

// A mouse report; X and Y are 0-based cell column and row.
struct MouseEvent {
  int x = 0;
  int y = 0;
  std::uint8_t button = kMouseNone;
  std::uint8_t mods = 0;
  MouseKind kind = MouseKind::kPress;
  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

// Bracketed paste: the pasted text as one event, escape bytes included.
struct PasteEvent {
  std::string text;
  friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

// The terminal's answer to the background colour query, as 0xRRGGBB.
struct BackgroundColorEvent {
  std::uint32_t rgb = 0;
  bool IsDark() const;
  friend bool operator==(const BackgroundColorEvent&, const BackgroundColorEvent&) = default;
};

// The window's size in cells.
struct WindowSizeEvent {
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowSizeEvent&, const WindowSizeEvent&) = default;
};

using InputEvent = std::variant<KeyEvent, MouseEvent, PasteEvent, BackgroundColorEvent, WindowSizeEvent>;

// A readable form of an event, for tests and logs.
std::string DescribeEvent(const InputEvent& e);

// Turns terminal bytes into events. Bytes may arrive split anywhere: what
// does not yet form a whole sequence is kept for the next Feed. A lone ESC
// stays pending until more bytes arrive or Flush is called (the reader calls
// it when no byte followed within a short time), so that an escape key and
// the start of a sequence can be told apart.
class InputDecoder {
 public:
  // Appends the events of `bytes` to `out`.
  void Feed(std::string_view bytes, std::vector<InputEvent>& out);
  // Decodes what is pending as far as it goes (a lone ESC becomes the
  // escape key). An unfinished paste stays pending.
  void Flush(std::vector<InputEvent>& out);
  // Whether bytes are waiting for more input.
  bool Pending() const { return !buf_.empty(); }
  // Whether a paste has begun and not yet ended.
  bool InPaste() const { return in_paste_; }

 private:
  // Decodes one event at the start of buf_[pos_..]; returns the bytes used,
  // 0 when more bytes are needed (and `final` is false).
  std::size_t DecodeOne(std::string_view s, bool final, std::vector<InputEvent>& out);

  std::string buf_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace vesko::platform::terminal

#endif  // VESKO_PLATFORM_TERMINAL_INPUT_H_
