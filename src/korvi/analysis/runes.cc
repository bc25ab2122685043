/*
 * Converts terms between UTF-8 and arrays of code points, so that edits can go by character index
 * instead of byte offset. Text enters through DecodeRunes and leaves through
 * BuildTermFromRunesOptimistic, which the other encoding functions call. No state is kept between
 * calls.
 */
#include "korvi/analysis/runes.h"

#include "base/utf8.h"

namespace korvi::analysis {

Runes DecodeRunes(std::string_view input) {
  Runes out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    char32_t r;
    i += vesko::DecodeUTF8Lossy(input, i, &r);
    out.push_back(r);
  }
  return out;
}

// The first pass adds up the encoded lengths and the second writes exactly that many bytes, so
// UTF8Length and EncodeUTF8 must agree for every rune.
std::string& BuildTermFromRunesOptimistic(std::string& buffer, std::u32string_view runes) {
  std::size_t n = 0;
  for (char32_t r : runes) n += vesko::UTF8Length(r);
  // resize_and_overwrite would skip the zero fill, but the terms are short.
  buffer.resize(n);
  char* out = buffer.data();
  for (char32_t r : runes) out += vesko::EncodeUTF8(r, out);
  return buffer;
}

std::string BuildTermFromRunes(std::u32string_view runes) {
  std::string out;
  BuildTermFromRunesOptimistic(out, runes);
  return out;
}

std::string TruncateRunes(std::string_view input, std::size_t count) {
  const Runes runes = DecodeRunes(input);
  // Taking 1 off "café" (4 runes, 5 bytes) keeps 3 runes. The comparison stops the unsigned
  // subtraction from wrapping when count is larger, which gives an empty string.
  const std::size_t keep = count >= runes.size() ? 0 : runes.size() - count;
  return BuildTermFromRunes(std::u32string_view(runes).substr(0, keep));
}

void DeleteRune(Runes& runes, std::size_t position) {
  if (position < runes.size()) runes.erase(position, 1);
}

Runes InsertRune(std::u32string_view runes, std::size_t position, char32_t r) {
  // substr throws when it starts past the end, so a larger position is clamped and appends.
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
  // Keeps the subtraction below from wrapping; an empty suffix passes and matches.
  if (runes.size() < want.size()) return false;
  return runes.substr(runes.size() - want.size()) == want;
}

}  // namespace korvi::analysis
