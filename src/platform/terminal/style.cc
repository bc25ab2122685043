/*
 * Builds styled text blocks for the terminal as strings. Render splits its text into lines,
 * measures them in cells to find one common inner width, then emits border, padding and content
 * row by row. StyleAppendStyled wraps the pieces separately, so colours from one do not run into
 * its neighbour. The two Join functions combine finished blocks without looking at styles. The one
 * piece of mutable shared state is the cached colour profile, filled on first use or by
 * SetColorProfile.
 */
#include "platform/terminal/style.h"

#include <atomic>
#include <vector>

#include "platform/terminal/width.h"

namespace vesko::platform::terminal {
namespace {

// Initialisers are positional and follow the field order of Border: four sides, four corners, then
// the junctions. Style keeps a pointer to a Border and its defaulted == compares that address, so
// each frame is a single static object.
constexpr Border kStyleNormalBorder{"─", "─", "│", "│", "┌", "┐", "└", "┘", "├", "┤", "┼", "┬", "┴"};
constexpr Border kStyleThickBorder{"━", "━", "┃", "┃", "┏", "┓", "┗", "┛", "┣", "┫", "╋", "┳", "┻"};
constexpr Border kStyleRoundedBorder{"─", "─", "│", "│", "╭", "╮", "╰", "╯", "├", "┤", "┼", "┬", "┴"};

// -1: not yet worked out from the environment.
std::atomic<int> style_profile{-1};

// The views point into `s`, which must outlive them. There is at least one line in the result: ""
// gives one empty line, and "a\n" gives "a" and "", so a trailing newline adds a row.
std::vector<std::string_view> StyleSplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// `line` wrapped in the SGR of `params`, with the style restored after every
// reset inside it.
void StyleAppendStyled(std::string& out, std::string_view line, std::string_view params) {
  // With no parameters the opening sequence would be "ESC[m", itself a reset, so the line goes out
  // untouched.
  if (params.empty()) {
    out.append(line);
    return;
  }
  std::string open = "\x1b[";
  open.append(params);
  open += 'm';
  out.append(open);
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t esc = line.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out.append(line.substr(i));
      break;
    }
    out.append(line.substr(i, esc - i));
    const std::size_t n = EscapeLength(line, esc);
    const std::string_view seq = line.substr(esc, n);
    out.append(seq);
    // With params "1", the line "a ESC[0m b" becomes "ESC[1m a ESC[0m ESC[1m b ESC[0m": without
    // the reopening, "b" would lose the bold. Only these two bare reset forms are matched.
    if (seq == "\x1b[0m" || seq == "\x1b[m") out.append(open);
    i = esc + n;
  }
  out.append("\x1b[0m");
}

void StyleAppendRepeat(std::string& out, std::string_view piece, int n) {
  for (int k = 0; k < n; ++k) out.append(piece);
}

}  // namespace

const Border& NormalBorder() { return kStyleNormalBorder; }
const Border& ThickBorder() { return kStyleThickBorder; }
const Border& RoundedBorder() { return kStyleRoundedBorder; }

ColorProfile ActiveColorProfile() {
  int p = style_profile.load(std::memory_order_relaxed);
  if (p < 0) {
    p = static_cast<int>(DetectColorProfileFromEnv());
    // Relaxed order is enough because the integer publishes no other data. Threads that race on
    // the first call each read the environment and store their own result.
    style_profile.store(p, std::memory_order_relaxed);
  }
  return static_cast<ColorProfile>(p);
}

void SetColorProfile(ColorProfile profile) { style_profile.store(static_cast<int>(profile)); }

std::string Style::SGRParams(ColorProfile profile) const {
  std::string p;
  auto add = [&](const char* code) {
    if (!p.empty()) p += ';';
    p += code;
  };
  if (Has(kAttrBold)) add("1");
  if (Has(kAttrFaint)) add("2");
  if (Has(kAttrItalic)) add("3");
  if (Has(kAttrUnderline)) add("4");
  if (Has(kAttrReverse)) add("7");
  AppendColorParams(p, Downgrade(fg, profile), false);
  AppendColorParams(p, Downgrade(bg, profile), true);
  return p;
}

std::string Style::Render(std::string_view text, ColorProfile profile) const {
  const std::vector<std::string_view> lines = StyleSplitLines(text);
  // `width` is a minimum, not a limit: with width 10 and a line of 14 cells, inner becomes 14.
  // Nothing is wrapped or cut.
  int inner = width;
  for (std::string_view l : lines) {
    const int w = StringWidth(l);
    if (w > inner) inner = w;
  }
  const std::string params = SGRParams(profile);
  // Padding takes only the background, so underline or reverse does not extend into it. The spaces
  // that fill a short line up to `inner` do carry the full style.
  std::string pad_params;
  AppendColorParams(pad_params, Downgrade(bg, profile), true);
  std::string border_params;
  AppendColorParams(border_params, Downgrade(border_fg, profile), false);

  const bool top = border && (edges & kEdgeTop), bottom = border && (edges & kEdgeBottom);
  const bool left = border && (edges & kEdgeLeft), right = border && (edges & kEdgeRight);
  // Cells between the side borders: padding 1 and 2 around an inner width of 5 gives 8. Side
  // borders come on top of this.
  const int full = pad_left + inner + pad_right;

  std::string out;
  out.reserve(text.size() + lines.size() * (params.size() + 16) + 64);
  bool first_line = true;
  // The newline goes before each row except the first, so the result has no trailing newline and
  // can be passed to the Join functions without gaining a row.
  auto begin_line = [&] {
    if (!first_line) out += '\n';
    first_line = false;
  };
  // A corner is drawn only if its side is on, which keeps the edge as wide as the rows below it.
  // `border` may be dereferenced here because the top, bottom, left and right flags are true only
  // when it is non-null.
  auto edge_line = [&](std::string_view l, std::string_view fill, std::string_view r) {
    begin_line();
    std::string s;
    if (left) s.append(l);
    StyleAppendRepeat(s, fill, full);
    if (right) s.append(r);
    StyleAppendStyled(out, s, border_params);
  };
  auto blank_line = [&] {
    begin_line();
    if (left) StyleAppendStyled(out, border->left, border_params);
    StyleAppendStyled(out, std::string(static_cast<std::size_t>(full), ' '), pad_params);
    if (right) StyleAppendStyled(out, border->right, border_params);
  };

  if (top) edge_line(border->top_left, border->top, border->top_right);
  for (int k = 0; k < pad_top; ++k) blank_line();
  for (std::string_view l : lines) {
    begin_line();
    if (left) StyleAppendStyled(out, border->left, border_params);
    if (pad_left > 0) StyleAppendStyled(out, std::string(static_cast<std::size_t>(pad_left), ' '), pad_params);
    const int w = StringWidth(l);
    if (w < inner) {
      // The fill is added before styling, so if the text ends in its own reset, the style is
      // reopened ahead of the spaces and the background reaches the full width.
      std::string padded(l);
      padded.append(static_cast<std::size_t>(inner - w), ' ');
      StyleAppendStyled(out, padded, params);
    } else {
      StyleAppendStyled(out, l, params);
    }
    if (pad_right > 0) StyleAppendStyled(out, std::string(static_cast<std::size_t>(pad_right), ' '), pad_params);
    if (right) StyleAppendStyled(out, border->right, border_params);
  }
  for (int k = 0; k < pad_bottom; ++k) blank_line();
  if (bottom) edge_line(border->bottom_left, border->bottom, border->bottom_right);
  return out;
}

std::string JoinHorizontal(std::initializer_list<std::string_view> blocks) {
  std::vector<std::vector<std::string_view>> split;
  std::vector<int> widths;
  std::size_t rows = 0;
  for (std::string_view b : blocks) {
    split.push_back(StyleSplitLines(b));
    widths.push_back(BlockWidth(b));
    rows = std::max(rows, split.back().size());
  }
  std::string out;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) out += '\n';
    for (std::size_t k = 0; k < split.size(); ++k) {
      // A block that has run out of lines contributes an empty one, which is still padded to keep
      // later blocks in their column: beside a one-line block 3 cells wide, the second row starts
      // with 3 spaces. The last block gets no padding.
      const std::string_view line = r < split[k].size() ? split[k][r] : std::string_view();
      out.append(line);
      const int w = StringWidth(line);
      if (k + 1 < split.size() && w < widths[k]) out.append(static_cast<std::size_t>(widths[k] - w), ' ');
    }
  }
  return out;
}

std::string JoinVertical(std::initializer_list<std::string_view> blocks) {
  std::string out;
  bool first = true;
  for (std::string_view b : blocks) {
    // A flag is used rather than out.empty() so that an empty first block keeps its row: {"", "a"}
    // gives "\na".
    if (!first) out += '\n';
    first = false;
    out.append(b);
  }
  return out;
}

}  // namespace vesko::platform::terminal
