// A grid of terminal cells on which styled blocks are laid one over another
// (overlays over a dimmed screen), rendered back to styled text.
#ifndef VESKO_PLATFORM_TERMINAL_CANVAS_H_
#define VESKO_PLATFORM_TERMINAL_CANVAS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal/color.h"

namespace vesko::platform::terminal {

// The look of one cell.
struct CellStyle {
  Color fg;
  Color bg;
  std::uint8_t attrs = 0;  // Attr bits
  friend bool operator==(const CellStyle&, const CellStyle&) = default;
};

// One cell: the grapheme cluster drawn there and its width (2 for a wide
// character, whose right half is a cell of width 0 and empty text).
struct Cell {
  std::string text = " ";
  std::uint8_t width = 1;
  CellStyle style;
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Canvas {
 public:
  Canvas() = default;
  // A canvas of blank cells.
  Canvas(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  const Cell& at(int x, int y) const { return cells_[static_cast<std::size_t>(y) * width_ + x]; }

  // Lays styled text (lines split at "\n", SGR sequences read, other escape
  // sequences dropped) with its top-left corner at (x, y); whatever falls
  // outside the canvas is clipped. A wide character half covered by the
  // block leaves a blank in its other half.
  void Draw(std::string_view text, int x, int y);

  // Adds attributes (e.g. faint, to dim the screen under an overlay) to
  // every cell.
  void AddAttrs(std::uint8_t attrs);

  // The cells as styled text, one line per row joined by "\n", with as few
  // SGR sequences as the style changes need, each line ending in the
  // default style. `trim` leaves out trailing blanks of the default style.
  std::string Render(bool trim = false) const;

 private:
  void Put(int x, int y, std::string_view text, int w, const CellStyle& style);

  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

// Applies one SGR sequence's parameters (the text between "ESC[" and "m")
// to `style`.
void ApplySGR(std::string_view params, CellStyle& style);

}  // namespace vesko::platform::terminal

#endif  // VESKO_PLATFORM_TERMINAL_CANVAS_H_
