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

// Each byte becomes its table entry.
class byteEncoder : public TextEncoding {
 public:
  explicit byteEncoder(const std::array<char32_t, 256>& table) : table_(table) {}
  std::string Decode(std::string_view raw) const override;

 private:
  const std::array<char32_t, 256>& table_;
};

// A byte named in /Differences decodes through the glyph-name table; any
// other byte is its own code point.
class dictEncoder : public TextEncoding {
 public:
  // Walks /Differences once, keeping for each code the first name the
  // glyph table knows.
  explicit dictEncoder(const Value& differences);
  std::string Decode(std::string_view raw) const override;

 private:
  std::array<char32_t, 256> named_{};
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

  // Indexes the bfchar entries (the first entry of each code wins); called
  // once the map is complete.
  void finish();

  std::array<std::vector<byteRange>, 4> space;
  std::vector<bfchar> bfchars;
  std::vector<bfrange> bfranges;

 private:
  std::unordered_map<std::string, std::size_t> charIndex_;
};

// Reads a ToUnicode stream; nullopt when its code-space ranges reject it.
// Raises for malformed programs.
std::optional<cmap> readCmap(const Value& toUnicode);

// The code point of a glyph name, or 0 when the table lacks it.
char32_t glyphCodePoint(std::string_view name);

}  // namespace pdf

#endif  // VESKO_PDF_ENCODING_H_
