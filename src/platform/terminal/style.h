// Text styles: colours, attributes, padding and borders, rendered as SGR
// sequences at the terminal's colour depth around text measured in cells.
#ifndef VESKO_PLATFORM_TERMINAL_STYLE_H_
#define VESKO_PLATFORM_TERMINAL_STYLE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/terminal/color.h"

namespace vesko::platform::terminal {

// Text attributes, as bits.
enum Attr : std::uint8_t {
  kAttrNone = 0,
  kAttrBold = 1 << 0,
  kAttrFaint = 1 << 1,
  kAttrItalic = 1 << 2,
  kAttrUnderline = 1 << 3,
  kAttrReverse = 1 << 4,
};

// The characters of a frame.
struct Border {
  std::string_view top, bottom, left, right;
  std::string_view top_left, top_right, bottom_left, bottom_right;
  std::string_view middle_left, middle_right, middle, middle_top, middle_bottom;
};
const Border& NormalBorder();   // ─ │ ┌ ┐ └ ┘ ├ ┤ ┼ ┬ ┴
const Border& ThickBorder();    // ━ ┃ ┏ ┓ ┗ ┛ ┣ ┫ ╋ ┳ ┻
const Border& RoundedBorder();  // ─ │ ╭ ╮ ╰ ╯

// Edges on which a border is drawn, as bits.
enum Edge : std::uint8_t {
  kEdgeNone = 0,
  kEdgeTop = 1 << 0,
  kEdgeRight = 1 << 1,
  kEdgeBottom = 1 << 2,
  kEdgeLeft = 1 << 3,
  kEdgeAll = 0x0F,
};

// The colour depth styles render at; by default the one the environment
// names (DetectColorProfileFromEnv). Process-wide: the screen sets it once.
ColorProfile ActiveColorProfile();
void SetColorProfile(ColorProfile profile);

// A text style. A new style sets nothing: no colour, no attribute, no
// padding, no border. Setters return the style for chaining.
struct Style {
  Color fg;
  Color bg;
  std::uint8_t attrs = kAttrNone;
  int pad_top = 0, pad_right = 0, pad_bottom = 0, pad_left = 0;
  const Border* border = nullptr;
  std::uint8_t edges = kEdgeNone;
  Color border_fg;
  int width = 0;  // when above 0, lines are padded to this many cells (inside padding)

  Style& Foreground(Color c) { fg = c; return *this; }
  Style& Background(Color c) { bg = c; return *this; }
  Style& Bold(bool on = true) { return SetAttr(kAttrBold, on); }
  Style& Faint(bool on = true) { return SetAttr(kAttrFaint, on); }
  Style& Italic(bool on = true) { return SetAttr(kAttrItalic, on); }
  Style& Underline(bool on = true) { return SetAttr(kAttrUnderline, on); }
  Style& Reverse(bool on = true) { return SetAttr(kAttrReverse, on); }
  Style& Padding(int top, int right, int bottom, int left) {
    pad_top = top, pad_right = right, pad_bottom = bottom, pad_left = left;
    return *this;
  }
  Style& PaddingLeft(int n) { pad_left = n; return *this; }
  Style& BorderStyle(const Border& b, std::uint8_t on_edges = kEdgeAll) {
    border = &b, edges = on_edges;
    return *this;
  }
  Style& BorderForeground(Color c) { border_fg = c; return *this; }
  Style& Width(int w) { width = w; return *this; }

  bool Has(Attr a) const { return (attrs & a) != 0; }

  // The SGR parameters of the colours and attributes at `profile` (no
  // "ESC[" and "m"); empty when the style sets none.
  std::string SGRParams(ColorProfile profile) const;

  // `text` styled: every line padded to the widest line (or `width`), then
  // padding, then the border. Inside a line, a reset of the text's own
  // styles is followed by this style again.
  std::string Render(std::string_view text) const { return Render(text, ActiveColorProfile()); }
  std::string Render(std::string_view text, ColorProfile profile) const;

  friend bool operator==(const Style&, const Style&) = default;

 private:
  Style& SetAttr(Attr a, bool on) {
    attrs = on ? (attrs | a) : (attrs & ~a);
    return *this;
  }
};

// Lays blocks side by side (top-aligned), each padded to its own width.
std::string JoinHorizontal(std::initializer_list<std::string_view> blocks);
// Stacks blocks (left-aligned).
std::string JoinVertical(std::initializer_list<std::string_view> blocks);

}  // namespace vesko::platform::terminal

#endif  // VESKO_PLATFORM_TERMINAL_STYLE_H_
