// Glyph widths of the standard 14 fonts, which a PDF may name without
// giving their widths. The tables (std14.cc) are written by gen_std14.py.
#ifndef VESKO_PDF_STD14_H_
#define VESKO_PDF_STD14_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace pdf {

struct Std14Width {
  char32_t code;
  std::uint16_t width;
};

struct Std14Metrics {
  std::string_view name;
  // Widths by code of the font's own encoding; 0 where it has no glyph.
  const std::uint16_t* byCode;
  // Widths by Unicode code point, sorted by code point.
  const Std14Width* byUnicode;
  std::size_t count;

  // The width of the glyph for `c`, in thousandths of an em; 0 when the
  // font has none.
  std::uint16_t Width(char32_t c) const;
};

extern const Std14Metrics kStd14[14];

// The standard font a BaseFont names, or null: the standard names and the
// usual names of the same faces on other systems (Arial and Helvetica,
// Times New Roman and Times, Courier New and Courier, with ",Bold",
// "-BoldMT" and the like), with or without a subset tag.
const Std14Metrics* FindStd14(std::string_view baseFont);

}  // namespace pdf

#endif  // VESKO_PDF_STD14_H_
