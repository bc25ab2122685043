// Styled text, the canvas and the frame renderer, checked by drawing their
// output on a headless terminal emulator.
#include <gtest/gtest.h>
#include <vterm.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "platform/terminal/canvas.h"
#include "platform/terminal/program.h"
#include "platform/terminal/style.h"
#include "platform/terminal/width.h"

namespace vesko::platform::terminal {
namespace {

// A headless terminal. The emulator has no faint attribute, so the harness
// follows SGR 2 and 22 itself and marks the cells each character lands on.
class RenderScreen {
 public:
  // `faint_` holds one flag per cell, row after row, so a cell's index is row * cols + col.
  RenderScreen(int cols, int rows) : cols_(cols), rows_(rows), faint_(static_cast<std::size_t>(cols * rows), false) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~RenderScreen() { vterm_free(vt_); }

  // Feeds escape sequences whole and text one character at a time, because the cells a character
  // covers are found by comparing the cursor before and after it.
  void Write(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
      if (bytes[i] == '\x1b') {
        const std::size_t n = EscapeLength(bytes, i);
        const std::string_view seq = bytes.substr(i, n);
        // Strips the leading ESC "[" and the closing "m": "\x1b[1;2m" is followed as "1;2".
        if (seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm') Follow(seq.substr(2, seq.size() - 3));
        Feed(seq);
        i += n;
        continue;
      }
      char32_t cp;
      const std::size_t n = DecodeUTF8Lossy(bytes, i, &cp);
      VTermPos before;
      vterm_state_get_cursorpos(vterm_obtain_state(vt_), &before);
      Feed(bytes.substr(i, n));
      VTermPos after;
      vterm_state_get_cursorpos(vterm_obtain_state(vt_), &after);
      if (after.row == before.row) {
        // The cursor moves by the character's width, so a wide character marks two cells.
        for (int c = before.col; c < after.col; ++c) faint_[static_cast<std::size_t>(before.row * cols_ + c)] = faint_on_;
      } else if (cp >= 0x20) {
        // Control characters below 0x20 are left out because a line feed changes the row too but
        // covers no cell.
        for (int c = before.col; c < cols_; ++c) faint_[static_cast<std::size_t>(before.row * cols_ + c)] = faint_on_;
      }
      i += n;
    }
  }

  VTermScreenCell Cell(int row, int col) const {
    VTermScreenCell cell;
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
    return cell;
  }
  // Joins the cell's base character and its combining marks. A cell without a character gives an
  // empty string, which tells it apart from a drawn space.
  std::string Text(int row, int col) const {
    const VTermScreenCell c = Cell(row, col);
    std::string out;
    char buf[4];
    for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k]; ++k) out.append(buf, EncodeUTF8(c.chars[k], buf));
    return out;
  }
  bool Faint(int row, int col) const { return faint_[static_cast<std::size_t>(row * cols_ + col)]; }
  // The foreground as "default", "idx N" or "#rrggbb".
  std::string Fg(int row, int col) const { return Describe(Cell(row, col).fg); }
  std::string Bg(int row, int col) const { return Describe(Cell(row, col).bg); }
  VTermPos Cursor() const {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return p;
  }

 private:
  void Feed(std::string_view s) { vterm_input_write(vt_, s.data(), s.size()); }
  void Follow(std::string_view params) {
    std::size_t start = 0;
    bool first = true;
    // The bound includes the end, so that empty parameters ("\x1b[m") still make one pass and
    // count as a reset.
    while (start <= params.size()) {
      std::size_t end = params.find(';', start);
      if (end == std::string_view::npos) end = params.size();
      const std::string_view p = params.substr(start, end - start);
      if (p == "38" || p == "48") {
        // Skip the colour's own numbers.
        const std::size_t kind_end = params.find(';', end + 1);
        const std::string_view kind = params.substr(end + 1, kind_end - end - 1);
        // An indexed colour has two more numbers, the 5 and the index; a direct one has four, the
        // 2 and three channels. In "38;2;1;2;3;2" the skip ends at the 3, so just the last 2 turns
        // faint on. Without it, a 2 within a colour would be taken for the attribute.
        int skip = kind == "5" ? 2 : 4;
        while (skip-- > 0 && end < params.size()) {
          end = params.find(';', end + 1);
          if (end == std::string_view::npos) end = params.size();
        }
      } else if (p == "2") {
        faint_on_ = true;
      } else if (p == "22" || p == "0" || (p.empty() && first)) {
        faint_on_ = false;
      }
      first = false;
      start = end + 1;
    }
  }
  static std::string Describe(VTermColor c) {
    // The default is tested first, since libvterm marks it with a flag beside the colour's type,
    // so the later tests could match it as well.
    if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return "default";
    if (VTERM_COLOR_IS_INDEXED(&c)) return "idx " + std::to_string(c.indexed.idx);
    // "#", six hex digits and the closing NUL.
    char buf[8];
    std::snprintf(buf, sizeof(buf), "#%02x%02x%02x", c.rgb.red, c.rgb.green, c.rgb.blue);
    return buf;
  }

  int cols_, rows_;
  VTerm* vt_;
  VTermScreen* screen_;
  std::vector<bool> faint_;
  bool faint_on_ = false;
};

// A new renderer has no previous frame, so the result clears the screen and holds the whole frame.
std::string RenderFrame(std::string_view frame, int cols, int rows) {
  FrameRenderer r;
  r.Resize(cols, rows);
  std::string out;
  r.Render(frame, out);
  return out;
}

TEST(RenderTest, BoxOverDimmedBase) {
  constexpr int kCols = 20, kRows = 6;
  Canvas canvas(kCols, kRows);
  const std::string line = Style().Foreground(Color::Ansi(2)).Render("base text base text");
  for (int y = 0; y < kRows; ++y) canvas.Draw(line, 0, y);
  // Applied before the box is drawn, so it reaches the base alone; the other way round the box
  // would be dimmed too.
  canvas.AddAttrs(kAttrFaint);
  const std::string box = Style()
                              .Foreground(Color::Ansi(4))
                              .Bold()
                              .Padding(0, 1, 0, 1)
                              .BorderStyle(RoundedBorder())
                              .BorderForeground(Color::RGB(0xff0000))
                              .Render("Hi", ColorProfile::kTrueColor);
  // Two letters, one cell of padding on either side and two border cells.
  EXPECT_EQ(BlockWidth(box), 6);
  // Covers columns 5 to 10 and rows 1 to 3, which the positions checked below follow from.
  canvas.Draw(box, 5, 1);

  RenderScreen screen(kCols, kRows);
  screen.Write(RenderFrame(canvas.Render(), kCols, kRows));

  // The base: its characters, its colour, dimmed.
  EXPECT_EQ(screen.Text(0, 0), "b");
  EXPECT_TRUE(screen.Faint(0, 0));
  EXPECT_EQ(screen.Fg(0, 0), "idx 2");
  EXPECT_EQ(screen.Text(2, 3), "e");
  EXPECT_TRUE(screen.Faint(2, 3));
  EXPECT_EQ(screen.Text(2, 4), " ");
  EXPECT_TRUE(screen.Faint(2, 4));
  // The box: its frame in its border colour and its text in its own, not dimmed.
  EXPECT_EQ(screen.Text(1, 5), "╭");
  EXPECT_EQ(screen.Text(1, 6), "─");
  EXPECT_EQ(screen.Text(1, 10), "╮");
  EXPECT_EQ(screen.Text(3, 5), "╰");
  EXPECT_EQ(screen.Fg(1, 5), "#ff0000");
  EXPECT_FALSE(screen.Faint(1, 5));
  EXPECT_EQ(screen.Text(2, 5), "│");
  EXPECT_EQ(screen.Text(2, 6), " ");
  EXPECT_EQ(screen.Text(2, 7), "H");
  EXPECT_EQ(screen.Text(2, 8), "i");
  EXPECT_EQ(screen.Fg(2, 7), "idx 4");
  EXPECT_TRUE(screen.Cell(2, 7).attrs.bold);
  EXPECT_FALSE(screen.Faint(2, 7));
  EXPECT_FALSE(screen.Cell(2, 3).attrs.bold);
  // Right of the box the base goes on, dimmed.
  EXPECT_EQ(screen.Text(2, 10), "│");
  // Column 11 is the a of the second "base", which starts at column 10: the box replaces cells and
  // does not shift the text after it.
  EXPECT_EQ(screen.Text(2, 11), "a");
  EXPECT_TRUE(screen.Faint(2, 11));
  EXPECT_EQ(screen.Fg(2, 11), "idx 2");
  // Row 4 lies just below the box, so the base's own t shows at column 5.
  EXPECT_EQ(screen.Text(4, 5), "t");
}

TEST(RenderTest, WideCharactersTakeTwoCells) {
  const std::string text = "漢字😀ab";
  // Three wide characters and two letters: 3 * 2 + 2. They start at columns 0, 2, 4, 6 and 7, the
  // positions used below.
  EXPECT_EQ(StringWidth(text), 8);
  EXPECT_EQ(StringWidth("e\u0301"), 1);  // a combining mark joins its letter
  // Escape sequences take no cells.
  EXPECT_EQ(StringWidth("\x1b[31m漢\x1b[0m"), 2);
  Canvas canvas(10, 1);
  canvas.Draw(text, 0, 0);
  EXPECT_EQ(canvas.at(0, 0).width, 2);
  EXPECT_EQ(canvas.at(4, 0).text, "😀");
  EXPECT_EQ(canvas.at(6, 0).text, "a");

  RenderScreen screen(10, 2);
  screen.Write(RenderFrame(canvas.Render(), 10, 2));
  EXPECT_EQ(screen.Text(0, 0), "漢");
  EXPECT_EQ(screen.Cell(0, 0).width, 2);
  EXPECT_EQ(screen.Text(0, 2), "字");
  EXPECT_EQ(screen.Text(0, 4), "😀");
  EXPECT_EQ(screen.Cell(0, 4).width, 2);
  EXPECT_EQ(screen.Text(0, 6), "a");
  EXPECT_EQ(screen.Text(0, 7), "b");

  // A block laid over half of a wide character blanks its other half.
  canvas.Draw("x", 1, 0);
  EXPECT_EQ(canvas.at(0, 0).text, " ");
  EXPECT_EQ(canvas.at(1, 0).text, "x");
  EXPECT_EQ(canvas.at(2, 0).text, "字");
}

TEST(RenderTest, CutAndPadKeepSequencesWhole) {
  struct Case {
    std::string in;
    int width;
    std::string tail;
    std::string want;
  };
  // The tail counts towards the width: at 4 with "…", three letters and the tail remain. Text that
  // fits gets no tail. Sequences behind the cut are kept, so the colour is reset and the link
  // closed although the text between is gone.
  const std::vector<Case> cases = {
      {"\x1b[31mhello\x1b[0m world", 3, "", "\x1b[31mhel\x1b[0m"},
      {"\x1b[31mhello\x1b[0m world", 4, "…", "\x1b[31mhel…\x1b[0m"},
      {"\x1b[38;2;1;2;3mab\x1b[0mcd", 10, "…", "\x1b[38;2;1;2;3mab\x1b[0mcd"},
      {"漢字x", 3, "", "漢"},
      {"漢字x", 4, "", "漢字"},
      {"a\x1b]8;;http://x\x07link\x1b]8;;\x07", 3, "", "a\x1b]8;;http://x\x07li\x1b]8;;\x07"},
  };
  for (const Case& c : cases) {
    const std::string got = Truncate(c.in, c.width, c.tail);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in) << " at " << c.width;
    // Less is allowed, because 漢字x cut to 3 leaves just 漢, two cells wide.
    EXPECT_LE(StringWidth(got), c.width);
  }
  // The padding comes after the reset, so the added spaces are not bold.
  EXPECT_EQ(PadRight("\x1b[1mab\x1b[0m", 5), "\x1b[1mab\x1b[0m   ");
  EXPECT_EQ(PadLeft("漢", 4), "  漢");
  // Padding does not shorten text that is already wider.
  EXPECT_EQ(PadRight("abcdef", 3), "abcdef");

  // Drawn, the cut text keeps its colour and nothing leaks past it.
  RenderScreen screen(10, 1);
  // The "zz" behind the cut text shows whether its red leaks: column 4 must have the default
  // colour.
  screen.Write(Truncate("\x1b[31mhello\x1b[0m world", 4, "…") + "zz");
  EXPECT_EQ(screen.Text(0, 0), "h");
  EXPECT_EQ(screen.Fg(0, 0), "idx 1");
  EXPECT_EQ(screen.Text(0, 3), "…");
  EXPECT_EQ(screen.Fg(0, 3), "idx 1");
  EXPECT_EQ(screen.Text(0, 4), "z");
  EXPECT_EQ(screen.Fg(0, 4), "default");
}

TEST(RenderTest, ColourDowngrades) {
  struct Case {
    std::uint32_t rgb;
    int to256;
    int to16;
  };
  // In the 256-colour palette pure red is the cube entry 16 + 36 * 5 = 196. Greys can land on the
  // ramp from 232 up, whose levels are 8 + 10 * n: 0x808080 is 128, so n is 12 and the index 244.
  const std::vector<Case> cases = {
      {0xff0000, 196, 9},  {0x000000, 16, 0},   {0xffffff, 231, 15}, {0x808080, 244, 8},
      {0x1e1e2e, 234, 0},  {0x89b4fa, 111, 12}, {0x00ff00, 46, 10},  {0x0000ff, 21, 4},
      {0xffff00, 226, 11}, {0xd0d0d0, 252, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Downgrade(Color::RGB(c.rgb), ColorProfile::kAnsi256), Color::Ansi256(c.to256)) << std::hex << c.rgb;
    EXPECT_EQ(Downgrade(Color::RGB(c.rgb), ColorProfile::kAnsi16), Color::Ansi(c.to16)) << std::hex << c.rgb;
    EXPECT_EQ(Downgrade(Color::RGB(c.rgb), ColorProfile::kTrueColor), Color::RGB(c.rgb));
    EXPECT_EQ(Downgrade(Color::RGB(c.rgb), ColorProfile::kNoColor), Color::None());
  }
  // An indexed colour is reduced as well: 196 is pure red, which becomes bright red, 9.
  EXPECT_EQ(Downgrade(Color::Ansi256(196), ColorProfile::kAnsi16), Color::Ansi(9));
  EXPECT_EQ(Downgrade(Color::Ansi(4), ColorProfile::kAnsi16), Color::Ansi(4));

  // What each depth writes, and what the emulator makes of it.
  const Style s = Style().Foreground(Color::RGB(0xff0000)).Background(Color::RGB(0x000000));
  // Both colours go into one sequence, foreground first, as the expected strings show.
  EXPECT_EQ(s.Render("x", ColorProfile::kTrueColor), "\x1b[38;2;255;0;0;48;2;0;0;0mx\x1b[0m");
  EXPECT_EQ(s.Render("x", ColorProfile::kAnsi256), "\x1b[38;5;196;48;5;16mx\x1b[0m");
  // Colours 8 to 15 use the bright codes from 90, so 9 gives 91; black as a background is 40 + 0.
  EXPECT_EQ(s.Render("x", ColorProfile::kAnsi16), "\x1b[91;40mx\x1b[0m");
  // Without colour nothing is emitted, not even a reset.
  EXPECT_EQ(s.Render("x", ColorProfile::kNoColor), "x");
  RenderScreen screen(4, 1);
  screen.Write(s.Render("a", ColorProfile::kTrueColor) + s.Render("b", ColorProfile::kAnsi256) +
               s.Render("c", ColorProfile::kAnsi16));
  EXPECT_EQ(screen.Fg(0, 0), "#ff0000");
  EXPECT_EQ(screen.Fg(0, 1), "idx 196");
  EXPECT_EQ(screen.Fg(0, 2), "idx 9");
  EXPECT_EQ(screen.Bg(0, 2), "idx 0");
}

TEST(RenderTest, ColourProfileFromEnvironment) {
  EXPECT_EQ(DetectColorProfile("xterm-256color", "truecolor"), ColorProfile::kTrueColor);
  EXPECT_EQ(DetectColorProfile("xterm-256color", ""), ColorProfile::kAnsi256);
  EXPECT_EQ(DetectColorProfile("screen", ""), ColorProfile::kAnsi16);
  // A dumb terminal gets no colour even when the second argument claims true colour.
  EXPECT_EQ(DetectColorProfile("dumb", "truecolor"), ColorProfile::kNoColor);
  EXPECT_EQ(DetectColorProfile("", ""), ColorProfile::kNoColor);
}

TEST(RenderTest, FramesAreWrittenAsDifferences) {
  FrameRenderer r;
  r.Resize(10, 3);
  std::string out;
  r.Render("one\ntwo\nthree", out);
  // The first frame homes the cursor, clears the screen and then addresses each row; the numbers
  // in the moves are 1-based.
  EXPECT_EQ(out, "\x1b[H\x1b[2J\x1b[1;1Hone\x1b[0m\x1b[K\x1b[2;1Htwo\x1b[0m\x1b[K\x1b[3;1Hthree\x1b[0m\x1b[K");
  out.clear();
  r.Render("one\nTWO\nthree", out);
  EXPECT_EQ(out, "\x1b[2;1HTWO\x1b[0m\x1b[K");
  out.clear();
  r.Render("one\nTWO", out);
  // The third row is gone from the frame, so it is erased and nothing else is touched.
  EXPECT_EQ(out, "\x1b[3;1H\x1b[K");
  out.clear();
  r.Render("one\nTWO", out);
  EXPECT_EQ(out, "");
  // Lines are cut to the width, frames to the height.
  out.clear();
  // The three rows that fit all differ from the frame before, so these bytes alone fill a new
  // screen. The first line is cut to ten cells and the d falls below the height.
  r.Render("0123456789abc\nb\nc\nd", out);
  RenderScreen screen(10, 3);
  screen.Write(out);
  // The row is full, so no erase may follow it: the cursor still stands on the last cell and the 9
  // would be blanked.
  EXPECT_EQ(screen.Text(0, 9), "9");
  EXPECT_EQ(screen.Text(2, 0), "c");
  EXPECT_EQ(screen.Cursor().row, 2);
}

}  // namespace
}  // namespace vesko::platform::terminal
