// Building terms from Unicode characters, for the stemmers and normalisers
// that work on decoded text.
#ifndef KORVI_ANALYSIS_RUNES_H_
#define KORVI_ANALYSIS_RUNES_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace korvi::analysis {

// A decoded term: one code point per element.
using Runes = std::u32string;

// Decodes UTF-8; every byte of an invalid sequence becomes U+FFFD.
Runes DecodeRunes(std::string_view input);

// Encodes `runes` as UTF-8 into `buffer`, reusing its storage when it is
// large enough (so a stemmer can rewrite a token's term in place) and
// allocating at most once otherwise. Values that are not Unicode scalar
// values (surrogates, above U+10FFFF) are written as U+FFFD. Returns `buffer`.
std::string& BuildTermFromRunesOptimistic(std::string& buffer, std::u32string_view runes);
// The UTF-8 encoding of `runes` in a new string.
std::string BuildTermFromRunes(std::u32string_view runes);
// `input` without its last `count` characters (count is at most the number
// of characters), in a new string.
std::string TruncateRunes(std::string_view input, std::size_t count);

// Removes the character at `position`; the list becomes one shorter.
void DeleteRune(Runes& runes, std::size_t position);
// A list one longer: the characters before `position`, `r`, then the rest.
Runes InsertRune(std::u32string_view runes, std::size_t position, char32_t r);
// Whether the last characters of `runes` equal those of `suffix`; false
// when the list is shorter than the suffix.
bool RunesEndsWith(std::u32string_view runes, std::string_view suffix);

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_RUNES_H_
