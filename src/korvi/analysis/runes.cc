#include "korvi/analysis/runes.h"

#include <cstdint>

namespace korvi::analysis {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

inline bool IsScalar(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

inline std::size_t EncodedLen(char32_t r) {
  if (!IsScalar(r)) return 3;
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

inline std::size_t Encode(char32_t r, char* out) {
  if (!IsScalar(r)) r = kReplacement;
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

// Decodes one character at `i`; returns its length in bytes (1 for an
// invalid byte, which decodes as U+FFFD).
inline std::size_t DecodeOne(std::string_view s, std::size_t i, char32_t* out) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  *out = kReplacement;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return 1;
    *out = static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    if (c1 < 0) return 1;
    if ((b0 == 0xE0 && c1 < 0x20) || (b0 == 0xED && c1 >= 0x20)) return 1;  // overlong, surrogate
    const int c2 = cont(2);
    if (c2 < 0) return 1;
    *out = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    if (c1 < 0) return 1;
    if ((b0 == 0xF0 && c1 < 0x10) || (b0 == 0xF4 && c1 >= 0x10)) return 1;  // overlong, too large
    const int c2 = cont(2);
    if (c2 < 0) return 1;
    const int c3 = cont(3);
    if (c3 < 0) return 1;
    *out = static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
    return 4;
  }
  return 1;
}

}  // namespace

Runes DecodeRunes(std::string_view input) {
  Runes out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    char32_t r;
    i += DecodeOne(input, i, &r);
    out.push_back(r);
  }
  return out;
}

std::string& BuildTermFromRunesOptimistic(std::string& buffer, std::u32string_view runes) {
  std::size_t n = 0;
  for (char32_t r : runes) n += EncodedLen(r);
  // resize_and_overwrite would skip the zero fill, but the terms are short.
  buffer.resize(n);
  char* out = buffer.data();
  for (char32_t r : runes) out += Encode(r, out);
  return buffer;
}

std::string BuildTermFromRunes(std::u32string_view runes) {
  std::string out;
  BuildTermFromRunesOptimistic(out, runes);
  return out;
}

std::string TruncateRunes(std::string_view input, std::size_t count) {
  const Runes runes = DecodeRunes(input);
  const std::size_t keep = count >= runes.size() ? 0 : runes.size() - count;
  return BuildTermFromRunes(std::u32string_view(runes).substr(0, keep));
}

void DeleteRune(Runes& runes, std::size_t position) {
  if (position < runes.size()) runes.erase(position, 1);
}

Runes InsertRune(std::u32string_view runes, std::size_t position, char32_t r) {
  if (position > runes.size()) position = runes.size();
  Runes out;
  out.reserve(runes.size() + 1);
  out.append(runes.substr(0, position));
  out.push_back(r);
  out.append(runes.substr(position));
  return out;
}

bool RunesEndsWith(std::u32string_view runes, std::string_view suffix) {
  const Runes want = DecodeRunes(suffix);
  if (runes.size() < want.size()) return false;
  return runes.substr(runes.size() - want.size()) == want;
}

}  // namespace korvi::analysis
