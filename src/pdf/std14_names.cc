// Which standard font a BaseFont names.
#include <algorithm>
#include <string>

#include "pdf/std14.h"

namespace pdf {

std::uint16_t Std14Metrics::Width(char32_t c) const {
  const Std14Width* end = byUnicode + count;
  // Binary search, which relies on byUnicode being sorted by code. It yields the first entry not
  // below c, possibly a neighbour or end, hence the equality test after it.
  const Std14Width* it = std::lower_bound(byUnicode, end, c, [](const Std14Width& w, char32_t k) { return w.code < k; });
  return it != end && it->code == c ? it->width : 0;
}

const Std14Metrics* FindStd14(std::string_view baseFont) {
  // Drops a subset tag, so "ABCDEF+Helvetica-Bold" is matched as "Helvetica-Bold".
  if (auto plus = baseFont.find('+'); plus != std::string_view::npos) baseFont.remove_prefix(plus + 1);
  // Lower-case letters and digits only: "Arial,Bold", "Arial-BoldMT" and
  // "TimesNewRomanPS-BoldItalicMT" all keep their family and style words.
  std::string key;
  key.reserve(baseFont.size());
  for (char ch : baseFont) {
    if (ch >= 'A' && ch <= 'Z') {
      key += static_cast<char>(ch - 'A' + 'a');
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      key += ch;
    }
  }
  // Only the start of the key has to match, so suffixes are accepted; these two families ignore
  // style words.
  if (key.starts_with("symbol")) return &kStd14[12];
  if (key.starts_with("zapfdingbats")) return &kStd14[13];
  int family;
  std::string_view rest;
  if (key.starts_with("courier")) {
    family = 0;
  } else if (key.starts_with("helvetica") || key.starts_with("arial")) {
    family = 4;
  } else if (key.starts_with("times")) {
    family = 8;
  } else {
    return nullptr;
  }
  const bool bold = key.find("bold") != std::string::npos;
  const bool italic = key.find("italic") != std::string::npos || key.find("oblique") != std::string::npos;
  // Each family fills four slots: regular, bold, italic, bold italic. "Arial,BoldItalic" gives 4 +
  // 1 + 2 = 7, Helvetica-BoldOblique.
  return &kStd14[family + (bold ? 1 : 0) + (italic ? 2 : 0)];
}

}  // namespace pdf
