// N-grams: runs of one to five consecutive characters of one word, the
// names of the five lengths, the back-off list of an n-gram's prefixes, and
// the test-data model (the distinct n-grams of one length in a text's words).
#ifndef VESKO_LEXOTA_NGRAM_H_
#define VESKO_LEXOTA_NGRAM_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lexota {

inline constexpr int kMaxNgramLength = 5;

// An n-gram of at most five characters (code points), as UTF-8 text.
struct Ngram {
  std::string value;
  bool operator==(const Ngram&) const = default;
};

// The n-gram of `text`; FatalError "length %v of ngram '%v' is greater than
// 5" when the text has more than five characters.
Ngram NewNgram(std::string_view text);

// "unigram", "bigram", "trigram", "quadrigram", "fivegram"; FatalError
// "ngram length %v is not in range 1..5" for any other length.
std::string GetNgramNameByLength(int length);

// The n-gram itself, then its prefixes down to its first character; empty
// for the empty n-gram.
std::vector<Ngram> RangeOfLowerOrderNgrams(const Ngram& ngram);

// One entry per distinct n-gram of `length` characters inside the words
// (never across two), each the RangeOfLowerOrderNgrams of that n-gram.
// FatalError "ngram length %v is greater than 5" for a length above 5.
using TestDataLanguageModel = std::vector<std::vector<Ngram>>;
TestDataLanguageModel NewTestDataLanguageModel(const std::vector<std::string>& words, int length);

// ---------------------------------------------------------------------------
// The compact form the detector and the model tables work with.

// Up to five code points packed into 128 bits: each character takes 21 bits
// and is stored plus one, so n-grams of different lengths never share a key
// and an all-zero key means "no n-gram".
struct NgramKey {
  std::uint64_t lo = 0;  // characters 0 to 2
  std::uint64_t hi = 0;  // characters 3 and 4
  bool operator==(const NgramKey&) const = default;
  bool empty() const { return lo == 0; }
};

// Packs the first `n` (1 to 5) code points of `cps`.
inline NgramKey PackNgram(const char32_t* cps, int n) {
  NgramKey k;
  for (int i = 0; i < n && i < 3; ++i) k.lo |= static_cast<std::uint64_t>(cps[i] + 1) << (21 * i);
  for (int i = 3; i < n; ++i) k.hi |= static_cast<std::uint64_t>(cps[i] + 1) << (21 * (i - 3));
  return k;
}

// The key of the first `n` (1 to 5) characters of an n-gram of `n` or more
// characters: since every character has its own 21 bits, that is the key
// with the later characters masked off, the same key PackNgram makes of the
// prefix.
inline NgramKey PrefixKey(const NgramKey& key, int n) {
  if (n >= 5) return key;
  if (n == 4) return NgramKey{key.lo, key.hi & ((std::uint64_t{1} << 21) - 1)};
  return NgramKey{key.lo & ((std::uint64_t{1} << (21 * n)) - 1), 0};
}

inline std::uint64_t HashNgramKey(const NgramKey& k) {
  std::uint64_t h = k.lo * 0x9E3779B97F4A7C15ULL ^ (k.hi + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  return h;
}

// A text's words as code points: all characters in one buffer, each word a
// (start, length) span of it.
struct Words {
  std::u32string chars;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;

  std::u32string_view word(std::size_t i) const {
    return std::u32string_view(chars).substr(spans[i].first, spans[i].second);
  }
};

// An n-gram as code points.
struct CodePointNgram {
  std::array<char32_t, kMaxNgramLength> cps{};
  int length = 0;
};

// The distinct n-grams of `length` (1 to 5) characters of the words, in the
// order of their first occurrence.
std::vector<CodePointNgram> DistinctNgrams(const Words& words, int length);

}  // namespace lexota

#endif  // VESKO_LEXOTA_NGRAM_H_
