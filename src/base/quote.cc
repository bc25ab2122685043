/*
 * Builds quoted text one code point at a time: each is copied, given a short escape or written in
 * hexadecimal. Both public functions share this loop and differ only in what they count as
 * printable.
 */
#include "base/quote.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "base/utf8.h"

namespace vesko {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Format characters such as U+200B and spaces such as U+00A0 fall outside these categories and
  // get escaped.
  const std::uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

// Writes the highest digit first and pads with zeros: 0xE9 with four digits gives 00e9.
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

std::string QuoteImpl(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t p = 0;
  while (p < s.size()) {
    char32_t r = 0;
    const int len = static_cast<int>(DecodeUTF8(s, p, &r));
    // Length 0 means no valid sequence starts here. Only one byte is consumed, so the loop moves
    // on and decoding resumes at the very next byte.
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<std::uint8_t>(s[p]), 2);
      ++p;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (ascii_only ? (r >= 0x20 && r < 0x7F) : IsPrint(r)) {
      out.append(s.substr(p, static_cast<std::size_t>(len)));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    p += static_cast<std::size_t>(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteImpl(s, false); }
std::string QuoteASCII(std::string_view s) { return QuoteImpl(s, true); }

}  // namespace vesko
