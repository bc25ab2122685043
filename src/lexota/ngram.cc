/*
 * Splits words into n-grams, as UTF-8 text with their shorter prefixes and as arrays of code
 * points. NewTestDataLanguageModel decodes the words into one shared buffer with a span per word;
 * DistinctNgrams slides a window over each span and keeps the first occurrence of each packed key;
 * the survivors are encoded as UTF-8 again and expanded by RangeOfLowerOrderNgrams. Lengths count
 * characters, not bytes.
 */
#include "lexota/ngram.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "lexota/chars.h"
#include "lexota/fatal_error.h"

namespace lexota {
namespace {

std::size_t CountCodePoints(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) vesko::NextUTF8Lossy(text, &pos);
  return n;
}

std::u32string ToCodePoints(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(vesko::NextUTF8Lossy(text, &pos));
  return out;
}

// Insertion-ordered set of n-gram keys over open addressing.
class KeySet {
 public:
  explicit KeySet(std::size_t expected) {
    // A power of two lets `& mask_` stand in for a modulo. At least twice `expected` slots means
    // Insert still meets a free one, which ends its probe loop, while no more than `expected` keys
    // go in: 100 expected keys give 256 slots.
    std::size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, NgramKey{});
    mask_ = cap - 1;
  }
  // True when the key was not in the set yet.
  bool Insert(const NgramKey& key) {
    for (std::size_t i = HashNgramKey(key) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].empty()) {
        slots_[i] = key;
        return true;
      }
      if (slots_[i] == key) return false;
    }
  }

 private:
  std::vector<NgramKey> slots_;
  std::size_t mask_ = 0;
};

}  // namespace

Ngram NewNgram(std::string_view text) {
  const std::size_t n = CountCodePoints(text);
  if (n > static_cast<std::size_t>(kMaxNgramLength)) {
    throw FatalError(fmt::format("length {} of ngram '{}' is greater than {}", n, text, kMaxNgramLength));
  }
  return Ngram{std::string(text)};
}

std::string GetNgramNameByLength(int length) {
  switch (length) {
    case 1: return "unigram";
    case 2: return "bigram";
    case 3: return "trigram";
    case 4: return "quadrigram";
    case 5: return "fivegram";
    default: throw FatalError(fmt::format("ngram length {} is not in range 1..5", length));
  }
}

std::vector<Ngram> RangeOfLowerOrderNgrams(const Ngram& ngram) {
  std::vector<std::size_t> ends;  // byte end of each prefix
  for (std::size_t pos = 0; pos < ngram.value.size();) {
    vesko::NextUTF8Lossy(ngram.value, &pos);
    ends.push_back(pos);
  }
  std::vector<Ngram> out;
  out.reserve(ends.size());
  // The recorded ends fall between characters, so no cut splits one: "äbc" has ends 2, 3 and 4,
  // which read backwards give "äbc", "äb", "ä".
  for (auto it = ends.rbegin(); it != ends.rend(); ++it) out.push_back(Ngram{ngram.value.substr(0, *it)});
  return out;
}

TestDataLanguageModel NewTestDataLanguageModel(const std::vector<std::string>& words, int length) {
  if (length > kMaxNgramLength) {
    throw FatalError(fmt::format("ngram length {} is greater than {}", length, kMaxNgramLength));
  }
  TestDataLanguageModel out;
  if (length < 1) return out;
  Words w;
  for (const std::string& word : words) {
    const std::u32string cps = ToCodePoints(word);
    // The start is the buffer's size before the word is appended: "ab", "cd" give (0, 2) and (2,
    // 2).
    w.spans.emplace_back(static_cast<std::uint32_t>(w.chars.size()), static_cast<std::uint32_t>(cps.size()));
    w.chars += cps;
  }
  for (const CodePointNgram& g : DistinctNgrams(w, length)) {
    std::string text;
    for (int i = 0; i < g.length; ++i) vesko::AppendUTF8(text, g.cps[i]);
    out.push_back(RangeOfLowerOrderNgrams(Ngram{std::move(text)}));
  }
  return out;
}

std::vector<CodePointNgram> DistinctNgrams(const Words& words, int length) {
  std::vector<CodePointNgram> out;
  if (length < 1 || length > kMaxNgramLength) return out;
  std::size_t total = 0;
  for (const auto& [start, len] : words.spans) {
    // Counts windows, repeats included, as an upper bound for the set: "hello" has 5 - 3 + 1 = 3
    // trigrams. The subtraction is unsigned, so without the check a shorter word would wrap
    // around.
    if (len >= static_cast<std::uint32_t>(length)) total += len - length + 1;
  }
  if (total == 0) return out;
  KeySet seen(total);
  out.reserve(total);
  for (const auto& [start, len] : words.spans) {
    if (len < static_cast<std::uint32_t>(length)) continue;
    const char32_t* p = words.chars.data() + start;
    for (std::uint32_t i = 0; i + length <= len; ++i) {
      if (!seen.Insert(PackNgram(p + i, length))) continue;
      CodePointNgram g;
      g.length = length;
      for (int k = 0; k < length; ++k) g.cps[k] = p[i + k];
      out.push_back(g);
    }
  }
  return out;
}

}  // namespace lexota
