/*
 * Lays styled text onto a grid of cells and turns the grid back into text with SGR sequences. Draw
 * walks its input by escape sequence and grapheme cluster, keeps a running style that ApplySGR
 * updates, and hands visible clusters to Put, which writes the cells. A wide character takes two
 * neighbouring cells, the second of width 0, and both Put and Render depend on that pairing. Later
 * drawing replaces the text and style of what lies beneath.
 */
#include "platform/terminal/canvas.h"

#include <charconv>

#include "platform/terminal/style.h"
#include "platform/terminal/width.h"

namespace vesko::platform::terminal {
namespace {

const Cell kCanvasBlank{};

// The SGR parameters that draw `s` from the default style.
void CanvasAppendStyle(std::string& out, const CellStyle& s) {
  // The leading 0 resets first, so the sequence does not depend on the style before it; bold with
  // basic colour 1 as foreground gives "0;1;31".
  std::string p = "0";
  if (s.attrs & kAttrBold) p += ";1";
  if (s.attrs & kAttrFaint) p += ";2";
  if (s.attrs & kAttrItalic) p += ";3";
  if (s.attrs & kAttrUnderline) p += ";4";
  if (s.attrs & kAttrReverse) p += ";7";
  AppendColorParams(p, s.fg, false);
  AppendColorParams(p, s.bg, true);
  out += "\x1b[";
  out += p;
  out += 'm';
}

}  // namespace

void ApplySGR(std::string_view params, CellStyle& style) {
  int vals[32];
  int n = 0;
  std::size_t i = 0;
  // Parameters past the 32nd are ignored. An empty one counts as 0, so "ESC[m" acts as a reset.
  while (n < 32) {
    std::size_t end = i;
    while (end < params.size() && params[end] != ';' && params[end] != ':') ++end;
    int v = 0;
    if (end > i) std::from_chars(params.data() + i, params.data() + end, v);
    vals[n++] = v;
    if (end >= params.size()) break;
    i = end + 1;
  }
  for (int k = 0; k < n; ++k) {
    const int v = vals[k];
    switch (v) {
      case 0: style = CellStyle{}; break;
      case 1: style.attrs |= kAttrBold; break;
      case 2: style.attrs |= kAttrFaint; break;
      case 3: style.attrs |= kAttrItalic; break;
      case 4: style.attrs |= kAttrUnderline; break;
      case 7: style.attrs |= kAttrReverse; break;
      case 22: style.attrs &= ~(kAttrBold | kAttrFaint); break;
      case 23: style.attrs &= ~kAttrItalic; break;
      case 24: style.attrs &= ~kAttrUnderline; break;
      case 27: style.attrs &= ~kAttrReverse; break;
      case 39: style.fg = Color::None(); break;
      case 49: style.bg = Color::None(); break;
      case 38:
      case 48: {
        Color c;
        if (k + 2 < n && vals[k + 1] == 5) {
          c = vals[k + 2] < 16 ? Color::Ansi(vals[k + 2]) : Color::Ansi256(vals[k + 2] & 0xFF);
          k += 2;
        } else if (k + 4 < n && vals[k + 1] == 2) {
          c = Color::RGB((static_cast<std::uint32_t>(vals[k + 2] & 0xFF) << 16) |
                         (static_cast<std::uint32_t>(vals[k + 3] & 0xFF) << 8) |
                         static_cast<std::uint32_t>(vals[k + 4] & 0xFF));
          k += 4;
        } else {
          // A colour with parts missing ends the whole sequence, since the numbers left could be
          // misread as attributes.
          k = n;
          break;
        }
        (v == 38 ? style.fg : style.bg) = c;
        break;
      }
      default:
        if (v >= 30 && v <= 37) style.fg = Color::Ansi(v - 30);
        else if (v >= 40 && v <= 47) style.bg = Color::Ansi(v - 40);
        else if (v >= 90 && v <= 97) style.fg = Color::Ansi(v - 90 + 8);
        else if (v >= 100 && v <= 107) style.bg = Color::Ansi(v - 100 + 8);
        break;
    }
  }
}

// Negative sizes count as 0. cells_ is sized from width_ and height_, so both must stay declared
// before it.
Canvas::Canvas(int width, int height)
    : width_(width < 0 ? 0 : width),
      height_(height < 0 ? 0 : height),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

void Canvas::Put(int x, int y, std::string_view text, int w, const CellStyle& style) {
  if (y < 0 || y >= height_ || x < 0 || x + w > width_) return;
  Cell* row = &cells_[static_cast<std::size_t>(y) * width_];
  // Breaking into a wide character blanks its other half.
  for (int c = x; c < x + w; ++c) {
    // With a wide character at columns 4-5, writing at x = 5 turns column 4 into a blank.
    if (row[c].width == 0 && c > 0 && c == x) {
      row[c - 1].text = " ";
      row[c - 1].width = 1;
    }
    if (row[c].width == 2 && c + 1 < width_ && c + 1 >= x + w) {
      row[c + 1].text = " ";
      row[c + 1].width = 1;
    }
  }
  row[x].text.assign(text);
  row[x].width = static_cast<std::uint8_t>(w);
  row[x].style = style;
  if (w == 2) {
    row[x + 1].text.clear();
    row[x + 1].width = 0;
    row[x + 1].style = style;
  }
}

void Canvas::Draw(std::string_view text, int x, int y) {
  CellStyle style;
  int cx = x, cy = y;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++cy, cx = x, ++i;
      continue;
    }
    if (c == '\x1b') {
      const std::size_t n = EscapeLength(text, i);
      // n counts ESC, "[" and "m", so the parameters are n - 3 long: one character for "ESC[1m",
      // where n is 4.
      if (n >= 3 && text[i + 1] == '[' && text[i + n - 1] == 'm') ApplySGR(text.substr(i + 2, n - 3), style);
      i += n;
      continue;
    }
    int w;
    const std::size_t n = NextCluster(text, i, &w);
    if (w > 0) {
      if (cx >= 0 && cx + w <= width_) {
        Put(cx, cy, text.substr(i, n), w, style);
      } else if (cx < width_ && cx + w > width_ && cx >= 0) {
        Put(cx, cy, " ", 1, style);  // a wide character cut by the edge
      } else if (cx < 0 && cx + w > 0) {
        // A wide character at column -1 would show only its right half, so a blank takes column 0.
        Put(0, cy, " ", 1, style);
      }
      // The column moves on for clipped text too, so what follows keeps its place.
      cx += w;
    }
    i += n;
  }
}

// Changes only what is on the canvas now; a later Draw sets its own attributes, so dimming has to
// come before the overlay is drawn.
void Canvas::AddAttrs(std::uint8_t attrs) {
  for (Cell& c : cells_) c.style.attrs |= attrs;
}

std::string Canvas::Render(bool trim) const {
  std::string out;
  out.reserve(cells_.size() * 2);
  for (int y = 0; y < height_; ++y) {
    if (y > 0) out += '\n';
    const Cell* row = &cells_[static_cast<std::size_t>(y) * width_];
    int end = width_;
    // A blank with a background or an attribute differs from kCanvasBlank and stops the trimming.
    if (trim) {
      while (end > 0 && row[end - 1] == kCanvasBlank) --end;
    }
    CellStyle cur;
    for (int x = 0; x < end; ++x) {
      const Cell& c = row[x];
      if (c.width == 0) continue;
      if (!(c.style == cur)) {
        if (c.style == CellStyle{}) {
          out += "\x1b[0m";
        } else {
          CanvasAppendStyle(out, c.style);
        }
        cur = c.style;
      }
      out += c.text;
    }
    if (!(cur == CellStyle{})) out += "\x1b[0m";
  }
  return out;
}

}  // namespace vesko::platform::terminal
