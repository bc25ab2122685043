// Text encodings: byte tables, /Differences dictionaries and ToUnicode
// character maps, turning the bytes of shown strings into UTF-8.
#ifndef VESKO_PDF_ENCODING_H_
#define VESKO_PDF_ENCODING_H_

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pdf/value.h"

namespace pdf {

class TextEncoding {
 public:
  virtual ~TextEncoding() = default;
  virtual std::string Decode(std::string_view raw) const = 0;
};

extern const std::array<char32_t, 256> kWinAnsiEncoding;
extern const std::array<char32_t, 256> kMacRomanEncoding;

// The built-in encodings of the standard: the Latin text fonts'
// StandardEncoding and the Symbol font's own. Codes they leave undefined
// hold 0 and decode to nothing.
const std::array<char32_t, 256>& standardEncoding();
const std::array<char32_t, 256>& symbolEncoding();
// WinAnsiEncoding with its undefined codes decoding to nothing, for
// TrueType fonts that name no encoding.
const std::array<char32_t, 256>& winAnsiText();

// Each byte becomes its table entry; an entry of 0 gives nothing.
class byteEncoder : public TextEncoding {
 public:
  explicit byteEncoder(const std::array<char32_t, 256>& table) : table_(table) {}
  std::string Decode(std::string_view raw) const override;

 private:
  const std::array<char32_t, 256>& table_;
};

// A byte named in /Differences decodes through the glyph-name table; any
// other byte decodes through the base encoding (by default its own code
// point).
class dictEncoder : public TextEncoding {
 public:
  // Walks /Differences once, keeping for each code the first name the
  // glyph table knows.
  explicit dictEncoder(const Value& differences);
  dictEncoder(const Value& differences, const std::array<char32_t, 256>& base);
  std::string Decode(std::string_view raw) const override;

 private:
  std::array<char32_t, 256> table_{};
  std::array<bool, 256> none_{};  // codes that decode to nothing
};

// The identity.
class nopEncoder : public TextEncoding {
 public:
  std::string Decode(std::string_view raw) const override { return std::string(raw); }
};

struct byteRange {
  std::string low, high;
};

// A decoded ToUnicode character map.
class cmap : public TextEncoding {
 public:
  struct bfchar {
    std::string orig, repl;
  };
  struct bfrange {
    std::string lo, hi;
    Value dst;
  };

  std::string Decode(std::string_view raw) const override;

  // The length of the code at the start of `raw` by the code-space ranges
  // (shortest first), or 0 when no range holds it.
  std::size_t codeLength(std::string_view raw) const;
  // Appends the text of one code; false when neither list maps it.
  bool decodeCode(std::string_view code, std::string& out) const;

  // Indexes the bfchar entries (the first entry of each code wins); called
  // once the map is complete.
  void finish();

  std::array<std::vector<byteRange>, 4> space;
  std::vector<bfchar> bfchars;
  std::vector<bfrange> bfranges;

 private:
  std::unordered_map<std::string, std::size_t> charIndex_;
};

// A font's ToUnicode map put before its own encoding: codes the map lacks
// decode one byte at a time through `base` when the font has one (a simple
// font), and to nothing otherwise.
class unicodeMapEncoder : public TextEncoding {
 public:
  unicodeMapEncoder(cmap m, std::shared_ptr<const TextEncoding> base) : m_(std::move(m)), base_(std::move(base)) {}
  std::string Decode(std::string_view raw) const override;

 private:
  cmap m_;
  std::shared_ptr<const TextEncoding> base_;
};

// Two-byte codes read as big-endian UTF-16: the predefined Unicode CMaps
// of composite fonts.
class utf16Encoder : public TextEncoding {
 public:
  std::string Decode(std::string_view raw) const override;
};

// Reads a ToUnicode stream; nullopt when its code-space ranges reject it.
// Raises for malformed programs.
std::optional<cmap> readCmap(const Value& toUnicode);

// The code point of a glyph name, or 0 when the table lacks it.
char32_t glyphCodePoint(std::string_view name);

// The code point a glyph name stands for: the glyph table's, or the one
// spelled by a "uniXXXX" or "uXXXX" name, also with a ".suffix" variant
// removed; 0 when none.
char32_t glyphNameCodePoint(std::string_view name);

// The encoding written into an embedded Type 1 font program (its clear-text
// part, up to "eexec"): nullopt when the program uses StandardEncoding or
// defines none.
std::optional<std::array<char32_t, 256>> type1ProgramEncoding(std::string_view program);

}  // namespace pdf

#endif  // VESKO_PDF_ENCODING_H_
