#include "lexota/detector.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.h"
#include "lexota/chars.h"
#include <fmt/format.h>

#include "lexota/decimal.h"
#include "lexota/fatal_error.h"
#include "lexota/detector_impl.h"
#include "lexota/task_pool.h"

namespace lexota {
namespace {

constexpr int kAlphabetHan = static_cast<int>(Alphabet::Han);
constexpr int kAlphabetHiragana = static_cast<int>(Alphabet::Hiragana);
constexpr int kAlphabetKatakana = static_cast<int>(Alphabet::Katakana);
constexpr int kAlphabetLatin = static_cast<int>(Alphabet::Latin);
constexpr int kAlphabetCyrillic = static_cast<int>(Alphabet::Cyrillic);
constexpr int kAlphabetDevanagari = static_cast<int>(Alphabet::Devanagari);
constexpr std::size_t kUnknownIndex = static_cast<std::size_t>(Language::Unknown);
// From this many characters in the words on, trigrams alone are scored.
constexpr std::size_t kTrigramOnlyCharacters = 120;
// Low-accuracy mode leaves texts with fewer characters unscored.
constexpr std::size_t kLowAccuracyMinimumCharacters = 3;

inline std::size_t Index(Language l) { return static_cast<std::size_t>(l); }

// For each letter of the table of shared letters, the row it belongs to.
struct SharedLetters {
  std::vector<std::pair<char32_t, std::size_t>> letters;  // sorted by code point
  SharedLetters() {
    const auto rows = LanguagesByCharacters();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (char32_t c : rows[r].code_points) letters.emplace_back(c, r);
    }
    std::sort(letters.begin(), letters.end());
    if (!letters.empty()) lowest = letters.front().first;
  }
  // Below this code point no letter of the table lies.
  char32_t lowest = 0x110000;
  // Rows of `c` (a letter may in principle sit in several rows).
  std::pair<const std::pair<char32_t, std::size_t>*, const std::pair<char32_t, std::size_t>*> Find(char32_t c) const {
    auto lo = std::lower_bound(letters.begin(), letters.end(), std::make_pair(c, std::size_t{0}));
    auto hi = lo;
    while (hi != letters.end() && hi->first == c) ++hi;
    return {letters.data() + (lo - letters.begin()), letters.data() + (hi - letters.begin())};
  }
};

const SharedLetters& GetSharedLetters() {
  static const SharedLetters* table = new SharedLetters();
  return *table;
}

// An open-addressing table of n-gram keys, each with a 32-bit value, kept
// for one thread across detections: every slot carries the stamp of the use
// it was written in, so that a new use empties the table by taking a new
// stamp rather than by clearing it.
class StampedKeyTable {
 public:
  // Empties the table and makes room for `expected` keys (filled to at most
  // two thirds, so that it stays small in the caches).
  void Reset(std::size_t expected) {
    std::size_t capacity = 16;
    while (2 * capacity < 3 * expected) capacity <<= 1;
    if (capacity > slots_.size()) {
      slots_.assign(capacity, Slot{});
      stamp_ = 0;
    }
    mask_ = capacity - 1;  // a larger table from an earlier use is used in part
    if (++stamp_ == 0) {
      for (Slot& slot : slots_) slot.stamp = 0;
      stamp_ = 1;
    }
  }
  // The value of `key`, and true when the key was not there yet (its value
  // is then the caller's to set).
  std::pair<std::uint32_t*, bool> Insert(const NgramKey& key) { return InsertHashed(key, HashNgramKey(key)); }
  // The same, for a caller that has HashNgramKey(key) at hand.
  std::pair<std::uint32_t*, bool> InsertHashed(const NgramKey& key, std::uint64_t hash) {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.stamp != stamp_) {
        slot = Slot{key.lo, key.hi, stamp_, 0};
        return {&slot.value, true};
      }
      if (slot.lo == key.lo && slot.hi == key.hi) return {&slot.value, false};
    }
  }
  // The value of `key`, nullptr when it is not there.
  const std::uint32_t* Find(const NgramKey& key) const { return FindHashed(key, HashNgramKey(key)); }
  const std::uint32_t* FindHashed(const NgramKey& key, std::uint64_t hash) const {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.stamp != stamp_) return nullptr;
      if (slot.lo == key.lo && slot.hi == key.hi) return &slot.value;
    }
  }
  std::size_t capacity() const { return slots_.size(); }
  void Release() { *this = StampedKeyTable(); }

 private:
  struct Slot {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::uint32_t stamp = 0;
    std::uint32_t value = 0;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::uint32_t stamp_ = 0;
};

// The keys of the n-grams of one length seen so far in one text, for
// finding its distinct n-grams: keys only (an n-gram of three characters or
// fewer is one word of 64 bits), filled to at most half. A page's table is a
// few kilobytes, which fits the first-level cache, where a slot with a stamp
// of its use would take three times the room; instead the table is left
// empty after each text by clearing the slots that text filled, whose
// places it notes. A key's slot comes from the high bits of one
// multiplication, which every bit of the key reaches: HashNgramKey, which
// the model look-ups need, is made only for the distinct n-grams.
struct WideKey {
  std::uint64_t lo;
  std::uint64_t hi;
  bool operator==(const WideKey&) const = default;
};

inline std::uint64_t SeenMix(std::uint64_t lo) { return lo * 0x9E3779B97F4A7C15ULL; }
inline std::uint64_t SeenMix(const WideKey& k) {
  return (k.lo ^ k.hi * 0xC2B2AE3D27D4EB4FULL) * 0x9E3779B97F4A7C15ULL;
}

template <typename Key>
class SeenKeys {
 public:
  // One text's filling of the table, held in locals by the caller, so that
  // its stores of keys do not make the table's fields be read anew.
  class Filling {
   public:
    // True when `key` (never all zero: every character is stored plus
    // one) was not there yet; it is there now. At most `expected` keys.
    bool Insert(const Key& key) {
      for (std::size_t i = SeenMix(key) >> shift_;; i = (i + 1) & mask_) {
        Key& slot = slots_[i];
        if (slot == Key{}) {
          slot = key;
          *filled_++ = static_cast<std::uint32_t>(i);
          return true;
        }
        if (slot == key) return false;
      }
    }

   private:
    friend class SeenKeys;
    Key* slots_;
    std::uint32_t* filled_;
    int shift_;
    std::size_t mask_;
  };

  // Empties the table and makes room for `expected` keys; Finish(filling)
  // once they are in.
  Filling Start(std::size_t expected) {
    for (std::size_t k = 0; k < filled_count_; ++k) slots_[filled_[k]] = Key{};
    filled_count_ = 0;
    int bits = 4;
    while ((std::size_t{1} << bits) < 2 * expected) ++bits;
    const std::size_t capacity = std::size_t{1} << bits;
    if (slots_.size() < capacity) slots_.resize(capacity, Key{});
    if (filled_.size() < expected) filled_.resize(expected);
    Filling f;
    f.slots_ = slots_.data();
    f.filled_ = filled_.data();
    f.shift_ = 64 - bits;
    f.mask_ = capacity - 1;
    return f;
  }
  void Finish(const Filling& f) { filled_count_ = static_cast<std::size_t>(f.filled_ - filled_.data()); }
  std::size_t capacity() const { return slots_.size(); }
  void Release() { *this = SeenKeys(); }

 private:
  std::vector<Key> slots_;  // all empty but the filled ones
  std::vector<std::uint32_t> filled_;
  std::size_t filled_count_ = 0;
};

struct SeenNgrams {
  SeenKeys<std::uint64_t> narrow;  // up to three characters
  SeenKeys<WideKey> wide;          // four and five
};

// The distinct n-grams of `length` characters of the words, in the order of
// their first occurrence (as DistinctNgrams), as keys, at the start of
// `out`, and the HashNgramKey of each at the start of `out_hashes`. Both
// buffers only ever grow, so that making room does not fill them anew for
// every text.
template <int kLength>
std::span<const NgramKey> DistinctNgramKeysOf(const Words& words, std::size_t total, SeenNgrams* seen,
                                              std::vector<NgramKey>* out, std::vector<std::uint64_t>* out_hashes) {
  if (out->size() < total) out->resize(total);
  if (out_hashes->size() < total) out_hashes->resize(total);
  NgramKey* distinct = out->data();
  std::uint64_t* distinct_hashes = out_hashes->data();
  auto& table = [seen]() -> auto& {
    if constexpr (kLength <= 3) {
      return seen->narrow;
    } else {
      return seen->wide;
    }
  }();
  auto filling = table.Start(total);
  for (const auto& [start, len] : words.spans) {
    if (len < static_cast<std::uint32_t>(kLength)) continue;
    const char32_t* p = words.chars.data() + start;
    if constexpr (kLength <= 3) {
      // The characters of one key are the next one's shifted down by one
      // character (21 bits), so each key takes one new character.
      std::uint64_t lo = 0;
      for (int j = 0; j + 1 < kLength; ++j) lo |= static_cast<std::uint64_t>(p[j] + 1) << (21 * j);
      for (std::uint32_t i = kLength - 1; i < len; ++i) {
        lo |= static_cast<std::uint64_t>(p[i] + 1) << (21 * (kLength - 1));
        if (filling.Insert(lo)) {
          const NgramKey key{lo, 0};
          *distinct++ = key;
          *distinct_hashes++ = HashNgramKey(key);
        }
        lo >>= 21;
      }
    } else {
      for (std::uint32_t i = 0; i + kLength <= len; ++i) {
        const NgramKey key = PackNgram(p + i, kLength);
        if (filling.Insert(WideKey{key.lo, key.hi})) {
          *distinct++ = key;
          *distinct_hashes++ = HashNgramKey(key);
        }
      }
    }
  }
  table.Finish(filling);
  return {out->data(), static_cast<std::size_t>(distinct - out->data())};
}

std::span<const NgramKey> DistinctNgramKeys(const Words& words, int length, SeenNgrams* seen,
                                            std::vector<NgramKey>* out, std::vector<std::uint64_t>* out_hashes) {
  std::size_t total = 0;
  for (const auto& [start, len] : words.spans) {
    if (len >= static_cast<std::uint32_t>(length)) total += len - length + 1;
  }
  if (total == 0) return {};
  switch (length) {
    case 1: return DistinctNgramKeysOf<1>(words, total, seen, out, out_hashes);
    case 2: return DistinctNgramKeysOf<2>(words, total, seen, out, out_hashes);
    case 3: return DistinctNgramKeysOf<3>(words, total, seen, out, out_hashes);
    case 4: return DistinctNgramKeysOf<4>(words, total, seen, out, out_hashes);
    default: return DistinctNgramKeysOf<5>(words, total, seen, out, out_hashes);
  }
}

// What one thread's detections reuse, so that scoring a text allocates
// nothing once the buffers have grown to the texts' size.
struct Scratch {
  Words words;
  std::vector<NgramKey> keys;      // room for the distinct n-grams, at its start
  std::vector<std::uint64_t> key_hashes;  // HashNgramKey of each of them
  SeenNgrams seen;
  // The back-off rows of one detection (see BackOffRows): the lane of each
  // language, the rows (row 0 holds nothing), and the row of each n-gram
  // by its length.
  std::array<std::uint8_t, kLanguageCount + 1> lanes{};
  std::size_t scored_lanes = 0;
  std::array<StampedKeyTable, kMaxNgramLength + 1> rows_by_length;
  std::vector<double> rows;
  std::vector<double> sums;
  std::vector<double> row;

  // The rows of the n-grams of long texts outlive a detection: the next
  // texts share most of their n-grams (a language's common trigrams are a
  // few thousand), and a row made once is read instead of its n-gram's
  // entries and prefix. They hold while the detections score the same
  // languages against the same indexes; then, or when full and no longer
  // answering most of a text's n-grams, they are dropped.
  struct KeptRows {
    int length = 0;
    std::array<std::shared_ptr<const NgramIndex>, kMaxNgramLength + 1> indexes;  // kept alive: compared by address
    std::array<std::uint8_t, kLanguageCount + 1> lanes{};
    std::size_t width = 0;
    std::size_t capacity = 0;  // rows
    StampedKeyTable offsets;
    std::vector<double> rows;
    // Whether the last text scored found fewer than half of its n-grams here.
    bool stale = false;
  } kept;
  KeptRowsResets kept_resets;

  // Buffers beyond what texts of the whole-text bound need are given back
  // (the first use of a table sizes it for all later ones).
  void Trim() {
    constexpr std::size_t kKeepCharacters = 4 * kWholeTextLetters;
    constexpr std::size_t kKeepSlots = 8 * kWholeTextLetters;
    if (words.chars.capacity() > kKeepCharacters) words = Words();
    if (keys.capacity() > kKeepCharacters) keys = {};
    if (key_hashes.capacity() > kKeepCharacters) key_hashes = {};
    if (seen.narrow.capacity() > kKeepSlots) seen.narrow.Release();
    if (seen.wide.capacity() > kKeepSlots) seen.wide.Release();
    for (StampedKeyTable& t : rows_by_length) {
      if (t.capacity() > kKeepSlots) t.Release();
    }
    if (rows.capacity() > kKeepSlots * 8) rows = {};
  }
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

}  // namespace

bool Less(const ConfidenceValue& a, const ConfidenceValue& b) {
  if (a.Value() != b.Value()) return a.Value() > b.Value();
  return static_cast<int>(a.Language()) < static_cast<int>(b.Language());
}

// --- Words and tokens ----------------------------------------------------------

Words SplitTextIntoWords(std::string_view text) {
  Words words;
  SplitTextIntoWords(text, &words);
  return words;
}

bool SplitTextIntoWords(std::string_view text, Words* words) {
  words->spans.clear();
  // Every character takes at least one byte, so the characters are written
  // into room for as many as the text has bytes, and the rest cut off.
  words->chars.resize(text.size());
  char32_t* const chars = words->chars.data();
  // One pass: each character is lower-cased, kept, and starts, continues or
  // ends a word, as a scan for the longest run of letters from each word
  // start would find.
  // The words' characters decoded from bytes beyond ASCII, or-ed together
  // (an ASCII letter leaves the answer below as it is).
  char32_t word_chars = 0;
  std::uint32_t start = 0;
  std::uint32_t i = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if constexpr (std::endian::native == std::endian::little) {
      // Eight ASCII bytes at once, most of most texts: they are lower-cased
      // and their letters found together, and a word starts or ends only
      // where a letter and a non-letter meet.
      if (text.size() - pos >= 8) {
        std::uint64_t bytes;
        std::memcpy(&bytes, text.data() + pos, sizeof bytes);
        if ((bytes & chars::kHighBits) == 0) {
          const std::uint64_t letters = chars::AsciiLetterBits(bytes);
          const std::uint64_t upper = letters & ~chars::BytesAtLeast(bytes, 'a');
          const std::uint64_t lower = bytes + (upper >> 2);  // 'A' + 0x20 is 'a'
#if defined(__SSE2__)
          // Each byte widened to four: interleaved with zero bytes twice.
          const __m128i zero = _mm_setzero_si128();
          const __m128i halves = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(lower)), zero);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(chars + i), _mm_unpacklo_epi16(halves, zero));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(chars + i + 4), _mm_unpackhi_epi16(halves, zero));
#else
          for (int k = 0; k < 8; ++k) chars[i + k] = static_cast<char32_t>((lower >> (8 * k)) & 0xFF);
#endif
          // Whether the character before each one is a letter.
          const std::uint64_t before = (letters << 8) | (in_word ? 0x80 : 0);
          for (std::uint64_t edges = letters ^ before; edges != 0; edges &= edges - 1) {
            const int bit = std::countr_zero(edges);
            const std::uint32_t at = i + static_cast<std::uint32_t>(bit >> 3);
            if ((letters >> bit) & 1) {
              start = at;
            } else {
              words->spans.emplace_back(start, at - start);
            }
          }
          in_word = (letters >> 63) != 0;
          pos += 8;
          i += 8;
          continue;
        }
      }
    }
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      // ASCII: a letter of its own case or none, and never a word of its own.
      ++pos;
      const char32_t c = byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte;
      chars[i] = c;
      const bool letter = c - 'a' < 26;
      if (in_word && !letter) {
        words->spans.emplace_back(start, i - start);
        in_word = false;
      } else if (!in_word && letter) {
        start = i;
        in_word = true;
      }
      ++i;
      continue;
    }
    const char32_t c = chars::ToLower(vesko::NextUTF8Lossy(text, &pos));
    chars[i] = c;
    if (in_word) {
      if (chars::IsLetter(c)) {
        word_chars |= c;
        ++i;
        continue;
      }
      words->spans.emplace_back(start, i - start);
      in_word = false;
      // The character that ended the run may start a word of its own (a Han
      // radical is no letter).
    }
    if (chars::IsSyllabicOrIdeographic(c)) {
      words->spans.emplace_back(i, 1);
      word_chars |= c;
    } else if (chars::IsLetter(c)) {
      start = i;
      in_word = true;
      word_chars |= c;
    }
    ++i;
  }
  words->chars.resize(i);
  if (in_word) words->spans.emplace_back(start, i - start);
  return word_chars < 0x80;
}

std::vector<std::pair<std::size_t, std::size_t>> FindWordSpans(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = vesko::NextUTF8Lossy(text, &pos);
    if (chars::IsSyllabicOrIdeographic(c)) {
      out.emplace_back(start, pos);
      continue;
    }
    if (!chars::IsLetter(c)) continue;
    std::size_t end = pos;
    while (end < text.size()) {
      std::size_t next = end;
      if (!chars::IsLetter(vesko::NextUTF8Lossy(text, &next))) break;
      end = next;
    }
    out.emplace_back(start, end);
    pos = end;
  }
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> FindTokenSpans(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  auto peek = [&](std::size_t at, std::size_t* next) { *next = at; return vesko::NextUTF8Lossy(text, next); };
  auto is_run_char = [](char32_t c) { return chars::IsLetter(c) || c == '\'' || c == '-'; };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    std::size_t next;
    while (pos < text.size() && chars::IsSpace(peek(pos, &next))) pos = next;
    if (pos == text.size()) break;
    const char32_t c = peek(pos, &next);
    if (chars::IsSyllabicOrIdeographic(c)) {
      pos = next;
    } else if (is_run_char(c)) {
      pos = next;
      while (pos < text.size() && is_run_char(peek(pos, &next))) pos = next;
    } else {
      // No token starts anywhere in the spaces before this character, nor at it.
      pos = next;
      continue;
    }
    while (pos < text.size()) {
      const char32_t d = peek(pos, &next);
      if (!chars::IsNumber(d) && !chars::IsPunctuation(d)) break;
      pos = next;
    }
    while (pos < text.size() && chars::IsSpace(peek(pos, &next))) pos = next;
    out.emplace_back(start, pos);
  }
  return out;
}

// --- Detector -------------------------------------------------------------------

Detector::Detector(std::vector<Language> languages, bool preload, bool low_accuracy,
                   double minimum_relative_distance, ModelStore* store)
    : languages_(std::move(languages)),
      minimum_relative_distance_(minimum_relative_distance),
      low_accuracy_(low_accuracy),
      store_(store) {
  for (Language l : languages_) {
    if (static_cast<int>(l) >= 0 && static_cast<int>(l) <= kLanguageCount) candidate_.set(Index(l));
  }
  for (Language l : languages_) {
    if (UniqueCharacters(l).empty()) continue;
    languages_with_unique_characters_.push_back(l);
    for (char32_t c : UniqueCodePoints(l)) unique_letter_languages_.emplace_back(c, l);
  }
  std::sort(unique_letter_languages_.begin(), unique_letter_languages_.end());
  unique_letter_languages_.erase(std::unique(unique_letter_languages_.begin(), unique_letter_languages_.end()),
                                 unique_letter_languages_.end());
  one_language_alphabets_.fill(Language::Unknown);
  for (const auto& [alphabet, language] : AllAlphabetsSupportingSingleLanguage()) {
    if (IsCandidate(language)) one_language_alphabets_[static_cast<std::size_t>(alphabet)] = language;
  }
  DeriveAsciiShortcut();
  if (preload) PreloadLanguageModels();
}

void Detector::DeriveAsciiShortcut() {
  // The rule stage counts nothing for a Latin letter below U+0080 unless
  // Latin is one language's alphabet, and the filter counts the letters of
  // its table, none of which is ASCII.
  ascii_shortcut_ = one_language_alphabets_[kAlphabetLatin] == Language::Unknown &&
                    GetSharedLetters().lowest >= 0x80;
  latin_candidates_.clear();
  for (Language l : languages_) {
    const auto alphabets = Alphabets(l);
    if (std::find(alphabets.begin(), alphabets.end(), Alphabet::Latin) != alphabets.end()) {
      latin_candidates_.push_back(l);
    }
  }
}

std::map<Alphabet, Language> Detector::one_language_alphabets() const {
  std::map<Alphabet, Language> out;
  for (int a = 0; a < kAlphabetCount; ++a) {
    if (one_language_alphabets_[a] != Language::Unknown) out.emplace(static_cast<Alphabet>(a), one_language_alphabets_[a]);
  }
  return out;
}

Detector Detector::WithCandidates(std::vector<Language> languages) const {
  Detector copy = *this;
  copy.languages_ = std::move(languages);
  copy.candidate_.reset();
  for (Language l : copy.languages_) {
    const int i = static_cast<int>(l);
    if (i >= 0 && i <= kLanguageCount) copy.candidate_.set(Index(l));
  }
  copy.DeriveAsciiShortcut();
  return copy;
}

const LanguageModel* Detector::Model(Language language, int length) const {
  return LoadLanguageModels(store_->cache(length), store_->registry(), language, length);
}

void Detector::PreloadLanguageModels() const {
  std::vector<std::function<void()>> tasks;
  tasks.reserve(languages_.size());
  for (Language l : languages_) {
    tasks.emplace_back([this, l] {
      Model(l, 3);
      if (low_accuracy_) return;
      for (int length : {1, 2, 4, 5}) Model(l, length);
    });
  }
  TaskPool::Default().RunAll(tasks);
  // The joined indexes of the preloaded lengths, from the tables just loaded.
  if (low_accuracy_) {
    store_->Index(3, candidate_);
  } else {
    for (int length = 1; length <= kMaxNgramLength; ++length) store_->Index(length, candidate_);
  }
}

Language Detector::DetectLanguageWithRules(const Words& words) const {
  std::array<std::uint32_t, kLanguageCount + 1> votes{};
  std::array<std::uint32_t, kLanguageCount + 1> counts{};
  std::vector<std::size_t> touched;
  for (std::size_t w = 0; w < words.spans.size(); ++w) {
    touched.clear();
    auto count = [&](Language l) {
      if (counts[Index(l)]++ == 0) touched.push_back(Index(l));
    };
    for (char32_t c : words.word(w)) {
      const int script = chars::ScriptOf(c);
      if (script >= 0 && one_language_alphabets_[static_cast<std::size_t>(script)] != Language::Unknown) {
        count(one_language_alphabets_[static_cast<std::size_t>(script)]);
      } else if (script == kAlphabetHan) {
        count(Language::Chinese);
      } else if (script == kAlphabetHiragana || script == kAlphabetKatakana) {
        count(Language::Japanese);
      } else if ((script == kAlphabetLatin && c >= 0x80) || script == kAlphabetCyrillic ||
                 script == kAlphabetDevanagari) {
        // (No language's unique characters are ASCII.)
        auto it = std::lower_bound(unique_letter_languages_.begin(), unique_letter_languages_.end(), c,
                                   [](const auto& entry, char32_t letter) { return entry.first < letter; });
        for (; it != unique_letter_languages_.end() && it->first == c; ++it) count(it->second);
      }
    }
    Language vote = Language::Unknown;
    if (touched.size() == 1) {
      const auto l = static_cast<Language>(touched[0]);
      if (IsCandidate(l)) vote = l;
    } else if (touched.size() > 1) {
      if (counts[Index(Language::Chinese)] > 0 && counts[Index(Language::Japanese)] > 0) {
        vote = Language::Japanese;
      } else {
        std::size_t best = touched[0];
        bool unique = true;
        for (std::size_t k = 1; k < touched.size(); ++k) {
          const std::size_t l = touched[k];
          if (counts[l] > counts[best]) {
            best = l;
            unique = true;
          } else if (counts[l] == counts[best]) {
            unique = false;
          }
        }
        if (unique && IsCandidate(static_cast<Language>(best))) vote = static_cast<Language>(best);
      }
    }
    ++votes[Index(vote)];
    for (std::size_t l : touched) counts[l] = 0;
  }

  if (2 * static_cast<std::size_t>(votes[kUnknownIndex]) < words.spans.size()) votes[kUnknownIndex] = 0;
  std::vector<std::size_t> voted;
  for (std::size_t l = 0; l <= kUnknownIndex; ++l) {
    if (votes[l] > 0) voted.push_back(l);
  }
  if (voted.empty()) return Language::Unknown;
  if (voted.size() == 1) return static_cast<Language>(voted[0]);
  if (voted.size() == 2 && voted[0] == Index(Language::Chinese) && voted[1] == Index(Language::Japanese)) {
    return Language::Japanese;
  }
  std::size_t best = voted[0];
  bool unique = true;
  for (std::size_t k = 1; k < voted.size(); ++k) {
    if (votes[voted[k]] > votes[best]) {
      best = voted[k];
      unique = true;
    } else if (votes[voted[k]] == votes[best]) {
      unique = false;
    }
  }
  return unique ? static_cast<Language>(best) : Language::Unknown;
}

std::vector<Language> Detector::FilterLanguagesByRules(const Words& words) const {
  std::array<std::size_t, kAlphabetCount> alphabet_counts{};
  for (std::size_t w = 0; w < words.spans.size(); ++w) {
    const std::u32string_view word = words.word(w);
    const int script = chars::ScriptOf(word.front());
    if (script < 0) continue;
    bool all = true;
    for (std::size_t i = 1; i < word.size() && all; ++i) all = chars::ScriptOf(word[i]) == script;
    if (all) ++alphabet_counts[static_cast<std::size_t>(script)];
  }
  std::size_t counted = 0;
  std::size_t best = 0;
  bool all_equal = true;
  std::size_t first_count = 0;
  for (std::size_t a = 0; a < alphabet_counts.size(); ++a) {
    if (alphabet_counts[a] == 0) continue;
    if (counted == 0) {
      first_count = alphabet_counts[a];
      best = a;
    } else {
      if (alphabet_counts[a] != first_count) all_equal = false;
      if (alphabet_counts[a] > alphabet_counts[best]) best = a;
    }
    ++counted;
  }
  if (counted == 0 || (counted > 1 && all_equal)) return languages_;

  std::vector<Language> script_filtered;
  std::bitset<kLanguageCount + 1> filtered_set;
  for (Language l : languages_) {
    for (Alphabet a : Alphabets(l)) {
      if (static_cast<std::size_t>(a) == best) {
        script_filtered.push_back(l);
        filtered_set.set(Index(l));
        break;
      }
    }
  }

  const auto rows = LanguagesByCharacters();
  const SharedLetters& shared = GetSharedLetters();
  std::array<std::size_t, kLanguageCount + 1> counts{};
  std::vector<char32_t> seen;  // distinct shared letters of the current word
  for (std::size_t w = 0; w < words.spans.size(); ++w) {
    seen.clear();
    for (char32_t c : words.word(w)) {
      if (c < shared.lowest) continue;  // ASCII, most of most texts
      auto [lo, hi] = shared.Find(c);
      if (lo == hi || std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
      seen.push_back(c);
      for (auto it = lo; it != hi; ++it) {
        for (Language l : rows[it->second].languages) {
          if (filtered_set[Index(l)]) ++counts[Index(l)];
        }
      }
    }
  }
  std::vector<Language> out;
  for (Language l : script_filtered) {
    if (2 * counts[Index(l)] >= words.spans.size()) out.push_back(l);
  }
  if (out.empty()) return script_filtered;
  return out;
}

namespace {

// Each scored language's back-off value for n-grams, one row per n-gram:
// lane j of the row of an n-gram holds the log-probability of the longest
// prefix of it (itself included) that lane j's language knows, +0.0 when it
// knows none. A row is the row of the prefix one character shorter with the
// n-gram's own entries written over it, which is the back-off walk, made
// once per distinct n-gram and detection instead of once per n-gram, length
// and language.
class BackOffRows {
 public:
  explicit BackOffRows(Scratch& scratch, const std::shared_ptr<const NgramIndex>* indexes)
      : scratch_(scratch), width_(scratch.scored_lanes + 1), indexes_(indexes) {}

  // Offset of the row of the first `k` (1 or more) characters of `key`.
  std::uint32_t Row(const NgramKey& key, int k) {
    const NgramKey prefix = PrefixKey(key, k);
    const auto [offset, inserted] = scratch_.rows_by_length[static_cast<std::size_t>(k)].Insert(prefix);
    if (!inserted) return *offset;
    const std::uint32_t shorter = k > 1 ? Row(key, k - 1) : 0;
    std::vector<double>& rows = scratch_.rows;
    const auto row = static_cast<std::uint32_t>(rows.size());
    rows.resize(rows.size() + width_);
    std::copy_n(rows.data() + shorter, width_, rows.data() + row);
    double* out = rows.data() + row;
    for (const NgramIndex::Entry& e : indexes_[k]->Find(prefix)) out[scratch_.lanes[e.language]] = e.log_probability;
    *offset = row;
    return row;
  }
  const double* At(std::uint32_t row) const { return scratch_.rows.data() + row; }

 private:
  Scratch& scratch_;
  std::size_t width_;
  const std::shared_ptr<const NgramIndex>* indexes_;
};

// Adds the first `m` lanes of `row` to `sums`, lane by lane. The count is
// a constant of each call below, so that the adds come unrolled, in
// registers two lanes at a time, without a loop's bookkeeping per lane.
template <std::size_t kLanes>
void AddLanesOf(double* __restrict sums, const double* __restrict row) {
  for (std::size_t j = 0; j < kLanes; ++j) sums[j] += row[j];
}
template <std::size_t... kCounts>
constexpr auto LaneAdders(std::index_sequence<kCounts...>) {
  return std::array<void (*)(double*, const double*), sizeof...(kCounts)>{&AddLanesOf<kCounts>...};
}
// Scored lanes up to this many have an adder of their own.
constexpr std::size_t kUnrolledLanes = 32;
constexpr auto kLaneAdders = LaneAdders(std::make_index_sequence<kUnrolledLanes + 1>());

// The adder for `m` lanes (the same for every n-gram of a detection).
using LaneAdder = void (*)(double*, const double*);
LaneAdder LaneAdderFor(std::size_t m) {
  if (m <= kUnrolledLanes) return kLaneAdders[m];
  return nullptr;
}
// Adds the first `m` lanes of each of `count` rows to `sums`, the rows in
// order: the same adds as AddLanes row by row, with the sums held in
// registers across the rows rather than loaded and stored for each.
template <std::size_t kLanes>
void AddRowsOf(double* __restrict sums, const double* const* __restrict rows, std::size_t count) {
#if defined(__SSE2__)
  // Two lanes to a register (each lane's add is the same IEEE add).
  constexpr std::size_t kPairs = kLanes / 2;
  __m128d s[kPairs > 0 ? kPairs : 1];
  for (std::size_t p = 0; p < kPairs; ++p) s[p] = _mm_loadu_pd(sums + 2 * p);
  double odd = kLanes % 2 != 0 ? sums[kLanes - 1] : 0.0;
  for (std::size_t r = 0; r < count; ++r) {
    const double* __restrict row = rows[r];
    for (std::size_t p = 0; p < kPairs; ++p) s[p] = _mm_add_pd(s[p], _mm_loadu_pd(row + 2 * p));
    if constexpr (kLanes % 2 != 0) odd += row[kLanes - 1];
  }
  for (std::size_t p = 0; p < kPairs; ++p) _mm_storeu_pd(sums + 2 * p, s[p]);
  if constexpr (kLanes % 2 != 0) sums[kLanes - 1] = odd;
#else
  for (std::size_t r = 0; r < count; ++r) {
    for (std::size_t j = 0; j < kLanes; ++j) sums[j] += rows[r][j];
  }
#endif
}
template <std::size_t... kCounts>
constexpr auto RowAdders(std::index_sequence<kCounts...>) {
  return std::array<void (*)(double*, const double* const*, std::size_t), sizeof...(kCounts)>{
      &AddRowsOf<kCounts>...};
}
constexpr auto kRowAdders = RowAdders(std::make_index_sequence<kUnrolledLanes + 1>());
using RowAdder = void (*)(double*, const double* const*, std::size_t);

#if defined(__x86_64__) && defined(__GNUC__)
// The same adds four lanes to a register, for processors with 256-bit
// registers: each lane's add is still the same IEEE add, in the same order,
// so the sums are those of the two-lane adds bit for bit.
template <std::size_t kLanes>
__attribute__((target("avx"))) void AddRowsWideOf(double* __restrict sums, const double* const* __restrict rows,
                                                  std::size_t count) {
  constexpr std::size_t kQuads = kLanes / 4;
  constexpr bool kPair = kLanes % 4 >= 2;
  constexpr bool kOdd = kLanes % 2 != 0;
  constexpr std::size_t kPairAt = 4 * kQuads;
  __m256d s[kQuads > 0 ? kQuads : 1];
  for (std::size_t q = 0; q < kQuads; ++q) s[q] = _mm256_loadu_pd(sums + 4 * q);
  __m128d pair = kPair ? _mm_loadu_pd(sums + kPairAt) : _mm_setzero_pd();
  double odd = kOdd ? sums[kLanes - 1] : 0.0;
  for (std::size_t r = 0; r < count; ++r) {
    const double* __restrict row = rows[r];
    for (std::size_t q = 0; q < kQuads; ++q) s[q] = _mm256_add_pd(s[q], _mm256_loadu_pd(row + 4 * q));
    if constexpr (kPair) pair = _mm_add_pd(pair, _mm_loadu_pd(row + kPairAt));
    if constexpr (kOdd) odd += row[kLanes - 1];
  }
  for (std::size_t q = 0; q < kQuads; ++q) _mm256_storeu_pd(sums + 4 * q, s[q]);
  if constexpr (kPair) _mm_storeu_pd(sums + kPairAt, pair);
  if constexpr (kOdd) sums[kLanes - 1] = odd;
}
template <std::size_t... kCounts>
constexpr auto WideRowAdders(std::index_sequence<kCounts...>) {
  return std::array<RowAdder, sizeof...(kCounts)>{&AddRowsWideOf<kCounts>...};
}
constexpr auto kWideRowAdders = WideRowAdders(std::make_index_sequence<kUnrolledLanes + 1>());
bool ProcessorAddsWide() {
  static const bool wide = [] {
    __builtin_cpu_init();  // also when the first detection runs in a static constructor
    return __builtin_cpu_supports("avx") != 0;
  }();
  return wide;
}
#else
constexpr auto kWideRowAdders = kRowAdders;
bool ProcessorAddsWide() { return false; }
#endif

std::atomic<bool> narrow_adds_only{false};
std::atomic<std::size_t> kept_rows_limit{0};

// The adder of `m` lanes (at most kUnrolledLanes) for this processor.
RowAdder RowAdderFor(std::size_t m) {
  if (ProcessorAddsWide() && !narrow_adds_only.load(std::memory_order_relaxed)) return kWideRowAdders[m];
  return kRowAdders[m];
}
inline void AddRows(RowAdder add, double* sums, const double* const* rows, std::size_t count, std::size_t m) {
  if (add != nullptr) {
    add(sums, rows, count);
    return;
  }
  for (std::size_t r = 0; r < count; ++r) {
    for (std::size_t j = 0; j < m; ++j) sums[j] += rows[r][j];
  }
}

inline void AddLanes(LaneAdder add, double* sums, const double* row, std::size_t m) {
  if (add != nullptr) {
    add(sums, row);
    return;
  }
  for (std::size_t j = 0; j < m; ++j) sums[j] += row[j];
}

// Gives the scored languages lanes 0 to m - 1 in language order; every
// other language shares lane m, which is never summed. Empties the rows.
void StartBackOffRows(Scratch& scratch, const LanguageSet& scored, int longest, std::size_t expected) {
  static_assert(kLanguageCount + 1 < 255);
  std::size_t m = 0;
  for (std::size_t l = 0; l < scratch.lanes.size(); ++l) {
    if (scored[l]) scratch.lanes[l] = static_cast<std::uint8_t>(m++);
  }
  for (std::size_t l = 0; l < scratch.lanes.size(); ++l) {
    if (!scored[l]) scratch.lanes[l] = static_cast<std::uint8_t>(m);
  }
  scratch.scored_lanes = m;
  scratch.rows.assign(m + 1, 0.0);  // row 0: nothing known
  for (int k = 1; k <= longest; ++k) scratch.rows_by_length[static_cast<std::size_t>(k)].Reset(expected);
}

}  // namespace

KeptRowsResets ThreadKeptRowsResets() { return ThreadScratch().kept_resets; }

std::size_t LimitKeptRows(std::size_t rows) { return kept_rows_limit.exchange(rows, std::memory_order_relaxed); }

ScoredNgrams ScoredNgramKeys(const Words& words, int length) {
  Scratch& scratch = ThreadScratch();
  const std::span<const NgramKey> keys =
      DistinctNgramKeys(words, length, &scratch.seen, &scratch.keys, &scratch.key_hashes);
  ScoredNgrams out;
  out.keys.assign(keys.begin(), keys.end());
  out.hashes.assign(scratch.key_hashes.begin(), scratch.key_hashes.begin() + static_cast<std::ptrdiff_t>(keys.size()));
  return out;
}

bool UseNarrowRowAddsOnly(bool on) {
  narrow_adds_only.store(on, std::memory_order_relaxed);
  return ProcessorAddsWide();
}

void AddScoredRows(double* sums, const double* const* rows, std::size_t count, std::size_t lanes) {
  AddRows(lanes <= kUnrolledLanes ? RowAdderFor(lanes) : nullptr, sums, rows, count, lanes);
}

Detector::ProbabilityTable Detector::LookUpLanguageModels(std::span<const NgramKey> keys, int length,
                                                          const std::vector<Language>& languages,
                                                          const IndexesByLength& indexes, bool keep_rows) const {
  if (length <= 0) throw FatalError("zerogram detected");
  if (length > kMaxNgramLength) throw FatalError(fmt::format("unsupported ngram length detected: {}", length));
  ProbabilityTable table;
  Scratch& scratch = ThreadScratch();
  const std::size_t m = scratch.scored_lanes;
  if (m == 0 || keys.empty()) return table;
  const std::size_t width = m + 1;
  const std::uint8_t* lanes = scratch.lanes.data();
  BackOffRows rows(scratch, indexes.data());
  // Each language's sum grows in n-gram order by one back-off value per
  // n-gram, as it would with one table per language, so the double sums
  // come out the same; a language that knows no prefix of an n-gram adds
  // +0.0, which leaves its sum (+0.0 or below) as it was.
  std::vector<double>& sums = scratch.sums;
  sums.assign(width, 0.0);
  const LaneAdder add = LaneAdderFor(m);
  const NgramIndex& own = *indexes[static_cast<std::size_t>(length)];
  const std::size_t n = keys.size();
  constexpr std::size_t kSlotsAhead = 32;
  // The keys DistinctNgramKeys left in the scratch come with their hashes.
  const std::uint64_t* hashes =
      keys.data() == scratch.keys.data() && scratch.key_hashes.size() >= n ? scratch.key_hashes.data() : nullptr;
  auto hash_of = [&](std::size_t i) { return hashes != nullptr ? hashes[i] : HashNgramKey(keys[i]); };
  for (std::size_t i = 0; i < n && i < kSlotsAhead; ++i) own.PrefetchSlotHashed(hash_of(i));

  if (keep_rows) {
    // The rows of these n-grams are the prefixes of the next length's.
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kSlotsAhead < n) own.PrefetchSlotHashed(hash_of(i + kSlotsAhead));
      const double* row = rows.At(rows.Row(keys[i], length));
      AddLanes(add, sums.data(), row, m);
    }
  } else {
    // Rows kept from earlier detections answer most n-grams. The others'
    // probes of their own length wait on memory, so they run a block ahead
    // of the sums, with their runs of entries fetched, so that the misses
    // overlap with work. An n-gram that every scored language knows needs
    // no shorter prefix.
    Scratch::KeptRows& kept = scratch.kept;
    bool same = kept.length == length && kept.width == width &&
                std::equal(lanes, lanes + kLanguageCount + 1, kept.lanes.begin());
    for (std::size_t k = 1; k <= static_cast<std::size_t>(length) && same; ++k) {
      same = kept.indexes[k] == indexes[k];
    }
    // Full rows are kept while they answer most of a text's n-grams (those
    // of the texts seen first, whose common n-grams the next ones share),
    // and dropped for new ones when they no longer do.
    const bool stale_and_full = kept.rows.size() >= kept.capacity * width && kept.stale;
    if (!same || stale_and_full) {
      ++(same ? scratch.kept_resets.when_stale : scratch.kept_resets.for_other_scoring);
      constexpr std::size_t kKeptBytes = std::size_t{1} << 20;
      constexpr std::size_t kMaxKeptRows = 4096;
      kept.length = length;
      kept.indexes = {};
      for (std::size_t k = 1; k <= static_cast<std::size_t>(length); ++k) kept.indexes[k] = indexes[k];
      std::copy(lanes, lanes + kLanguageCount + 1, kept.lanes.begin());
      kept.width = width;
      kept.capacity = std::max<std::size_t>(1, std::min(kMaxKeptRows, kKeptBytes / (width * sizeof(double))));
      if (const std::size_t limit = kept_rows_limit.load(std::memory_order_relaxed); limit != 0) {
        kept.capacity = std::min(kept.capacity, limit);
      }
      kept.offsets.Reset(kept.capacity);
      kept.rows.clear();
      kept.rows.reserve(kept.capacity * width);  // rows never move while kept
    }
    constexpr std::size_t kBlock = 32;
    constexpr std::size_t kLine = 64;
    constexpr std::uint32_t kNotKept = ~std::uint32_t{0};
    // Two blocks, by i % (2 kBlock): the kept row's offset or kNotKept and
    // the n-gram's entries.
    std::array<std::uint32_t, 2 * kBlock> kept_row;
    std::array<std::span<const NgramIndex::Entry>, 2 * kBlock> found;
    // The kept rows of texts of many words are larger than the second-level
    // cache, so a kept row's lines are asked for as soon as its offset is
    // known, a block ahead of the sums.
    // The lines are counted once: a row of up to four is asked for in
    // as many prefetches, without a loop's bookkeeping for each.
    const std::size_t row_lines = (width * sizeof(double) + kLine - 1) / kLine;
    auto prefetch_row = [row_lines](const char* at) {
      switch (row_lines) {
        default:
          for (std::size_t b = 4 * kLine; b < row_lines * kLine; b += kLine) __builtin_prefetch(at + b);
          [[fallthrough]];
        case 4: __builtin_prefetch(at + 3 * kLine); [[fallthrough]];
        case 3: __builtin_prefetch(at + 2 * kLine); [[fallthrough]];
        case 2: __builtin_prefetch(at + kLine); [[fallthrough]];
        case 1: __builtin_prefetch(at);
      }
    };
    auto probe = [&](std::size_t from) {
      for (std::size_t i = from; i < std::min(n, from + kBlock); ++i) {
        const std::uint32_t* offset = kept.offsets.FindHashed(keys[i], hash_of(i));
        kept_row[i % (2 * kBlock)] = offset != nullptr ? *offset : kNotKept;
        if (offset != nullptr) {
          prefetch_row(reinterpret_cast<const char*>(kept.rows.data() + *offset));
          continue;
        }
        const std::span<const NgramIndex::Entry> entries = own.FindHashed(keys[i], hash_of(i));
        found[i % (2 * kBlock)] = entries;
        const char* at = reinterpret_cast<const char*>(entries.data());
        const char* stop = at + entries.size_bytes();
        for (; at < stop; at += kLine) __builtin_prefetch(at);
      }
    };
    scratch.row.resize(width);
    // The rows of a block are added together, in n-gram order; a row made
    // in the one spare row is added at once, with the ones before it.
    const RowAdder add_rows = m <= kUnrolledLanes ? RowAdderFor(m) : nullptr;
    std::array<const double*, kBlock> pending;
    std::size_t pending_count = 0;
    std::size_t hits = 0;  // n-grams whose kept row was there
    probe(0);
    for (std::size_t block = 0; block < n; block += kBlock) {
      probe(block + kBlock);
      for (std::size_t i = block; i < std::min(n, block + kBlock); ++i) {
        const std::uint32_t offset = kept_row[i % (2 * kBlock)];
        if (offset != kNotKept) {
          pending[pending_count++] = kept.rows.data() + offset;
          ++hits;
          continue;
        }
        // The row is made in the kept rows while there is room.
        double* row = scratch.row.data();
        if (kept.rows.size() < kept.capacity * width) {
          const auto at = static_cast<std::uint32_t>(kept.rows.size());
          kept.rows.resize(kept.rows.size() + width);
          row = kept.rows.data() + at;
          *kept.offsets.InsertHashed(keys[i], hash_of(i)).first = at;
        }
        const std::span<const NgramIndex::Entry> entries = found[i % (2 * kBlock)];
        // Fewer entries than scored languages: some language needs the prefix.
        std::size_t known = 0;
        if (entries.size() >= m) {
          for (const NgramIndex::Entry& e : entries) known += lanes[e.language] < m;
        }
        if (known < m) {
          const double* prefix = rows.At(length > 1 ? rows.Row(keys[i], length - 1) : 0);
          for (std::size_t j = 0; j < width; ++j) row[j] = prefix[j];
        }
        for (const NgramIndex::Entry& e : entries) row[lanes[e.language]] = e.log_probability;
        pending[pending_count++] = row;
        if (row == scratch.row.data()) {
          AddRows(add_rows, sums.data(), pending.data(), pending_count, m);
          pending_count = 0;
        }
      }
      AddRows(add_rows, sums.data(), pending.data(), pending_count, m);
      pending_count = 0;
    }
    kept.stale = 2 * hits < n;
  }
  for (Language l : languages) {
    const double sum = sums[scratch.lanes[Index(l)]];
    if (sum != 0.0) table.emplace_back(l, sum);
  }
  return table;
}

Detector::UnigramCounts Detector::CountUnigrams(std::span<const NgramKey> unigrams, const ProbabilityTable& table,
                                                const std::vector<Language>& languages,
                                                const NgramIndex& index) const {
  LanguageSet counted;
  if (table.empty()) {
    for (Language l : languages) counted.set(Index(l));
  } else {
    for (const auto& [l, sum] : table) counted.set(Index(l));
  }
  std::array<std::uint32_t, kLanguageCount + 1> counts{};
  for (const NgramKey& key : unigrams) {
    for (const NgramIndex::Entry& e : index.Find(key)) ++counts[e.language];
  }
  UnigramCounts out;
  for (std::size_t l = 0; l < counts.size(); ++l) {
    if (counted[l] && counts[l] > 0) out.emplace_back(static_cast<Language>(l), counts[l]);
  }
  return out;
}

std::vector<ConfidenceValue> Detector::ComputeWholeTextConfidenceValues(std::string_view text) const {
  std::vector<ConfidenceValue> values;
  values.reserve(languages_.size());
  for (Language l : languages_) values.emplace_back(l, 0.0);
  auto sorted = [&values]() {
    std::sort(values.begin(), values.end(), Less);
    return std::move(values);
  };
  auto set_value = [&values](Language l, double v) {
    for (ConfidenceValue& cv : values) {
      if (cv.Language() == l && l != Language::Unknown) cv = ConfidenceValue(l, v);
    }
  };

  Scratch& scratch = ThreadScratch();
  struct TrimOnExit {
    Scratch& scratch;
    ~TrimOnExit() { scratch.Trim(); }
  } trim{scratch};
  const Words& words = scratch.words;
  const bool ascii = SplitTextIntoWords(text, &scratch.words);
  if (words.spans.empty()) return sorted();

  std::vector<Language> filtered;
  if (!ascii || !ascii_shortcut_) {
    const Language ruled = DetectLanguageWithRules(words);
    if (ruled != Language::Unknown) {
      set_value(ruled, 1.0);
      return sorted();
    }
    filtered = FilterLanguagesByRules(words);
  }
  const std::vector<Language>& remaining = ascii && ascii_shortcut_ ? latin_candidates_ : filtered;
  if (remaining.size() == 1) {
    set_value(remaining[0], 1.0);
    return sorted();
  }

  std::size_t character_count = 0;
  for (const auto& span : words.spans) character_count += span.second;
  if (low_accuracy_ && character_count < kLowAccuracyMinimumCharacters) return sorted();

  std::vector<int> lengths;
  if (character_count >= kTrigramOnlyCharacters || low_accuracy_) {
    lengths = {3};
  } else {
    lengths = {1, 2, 3, 4, 5};
  }

  // One table per length, taken in ascending length order, so that the
  // (inexact) double sums never depend on timing. The lengths run on the
  // calling thread: five lengths are only used below 120 characters, where
  // handing work to other threads costs far more than the lookups.
  LanguageSet remaining_set;
  for (Language l : remaining) remaining_set.set(Index(l));
  IndexesByLength indexes;
  for (int k = 1; k <= lengths.back(); ++k) indexes[static_cast<std::size_t>(k)] = store_->Index(k, remaining_set);
  // Languages that some table of these lengths knows at all; the others
  // would sum nothing.
  LanguageSet known;
  for (int k = 1; k <= lengths.back(); ++k) known |= indexes[static_cast<std::size_t>(k)]->present();
  std::vector<ProbabilityTable> tables(lengths.size());
  UnigramCounts unigram_counts;
  bool has_unigram_counts = false;
  for (std::size_t t = 0; t < lengths.size(); ++t) {
    const int length = lengths[t];
    const std::span<const NgramKey> keys =
        DistinctNgramKeys(words, length, &scratch.seen, &scratch.keys, &scratch.key_hashes);
    // Room for rows of every length when the rows pass from length to
    // length, else for prefixes of the one length's n-grams.
    if (t == 0) {
      StartBackOffRows(scratch, remaining_set & known, lengths.back(),
                       lengths.size() > 1 ? character_count : keys.size());
    }
    tables[t] = LookUpLanguageModels(keys, length, remaining, indexes, t + 1 < lengths.size());
    if (length == 1) {
      unigram_counts = CountUnigrams(keys, tables[t], remaining, *indexes[1]);
      has_unigram_counts = true;
    }
  }

  // Combine: S(L) over all tables, divided by the unigram count when there is one.
  std::array<double, kLanguageCount + 1> combined{};
  for (const ProbabilityTable& table : tables) {
    for (const auto& [l, sum] : table) combined[Index(l)] += sum;
  }
  if (has_unigram_counts) {
    for (const auto& [l, n] : unigram_counts) combined[Index(l)] /= static_cast<double>(n);
  }
  std::vector<Language> combined_languages;
  std::vector<double> scores;
  for (Language l : remaining) {
    const double s = combined[Index(l)];
    if (s == 0.0) continue;
    combined_languages.push_back(l);
    scores.push_back(s);
  }
  if (combined_languages.empty()) return sorted();

  const std::vector<double> normalized = decimal::NormalizeScores(scores);
  if (!normalized.empty()) {
    for (std::size_t i = 0; i < combined_languages.size(); ++i) set_value(combined_languages[i], normalized[i]);
    return sorted();
  }
  // Every exponential is 0: the best sum of the first table that has one wins.
  for (const ProbabilityTable& table : tables) {
    if (table.empty()) continue;
    auto best = table.begin();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->second > best->second ||
          (it->second == best->second && static_cast<int>(it->first) < static_cast<int>(best->first))) {
        best = it;
      }
    }
    set_value(best->first, 1.0);
    break;
  }
  return sorted();
}

double Detector::ComputeLanguageConfidence(std::string_view text, Language language) const {
  if (!IsCandidate(language)) return 0.0;
  for (const ConfidenceValue& cv : ComputeLanguageConfidenceValues(text)) {
    if (cv.Language() == language) return cv.Value();
  }
  return 0.0;
}

std::pair<Language, bool> Detector::DetectLanguageOf(std::string_view text) const {
  const std::vector<ConfidenceValue> v = ComputeLanguageConfidenceValues(text);
  if (v.empty()) return {Language::Unknown, false};
  const double second = v.size() > 1 ? v[1].Value() : 0.0;
  const double first = v[0].Value();
  if (first == second || first - second < minimum_relative_distance_) return {Language::Unknown, false};
  return {v[0].Language(), true};
}

// --- Multi-language sections ----------------------------------------------

std::vector<DetectionResult> MergeAdjacentResults(std::vector<DetectionResult> sections,
                                                  const std::vector<int>& positions) {
  std::vector<int> order = positions;
  std::sort(order.begin(), order.end(), std::greater<>());
  for (int p : order) {
    if (sections.size() <= 1) break;
    if (p < 0 || static_cast<std::size_t>(p) >= sections.size()) continue;
    if (p > 0) {
      sections[static_cast<std::size_t>(p) - 1].end_ = sections[static_cast<std::size_t>(p)].end_;
    } else {
      sections[1].start_ = sections[0].start_;
    }
    sections.erase(sections.begin() + p);
  }
  return sections;
}

std::vector<DetectionResult> Detector::DetectMultipleLanguagesOf(std::string_view text) const {
  std::vector<DetectionResult> out;
  const auto word_spans = FindWordSpans(text);
  if (word_spans.empty()) return out;

  auto answer = [](const std::pair<Language, bool>& a) { return a.second ? a.first : Language::Unknown; };
  std::bitset<kLanguageCount + 1> present;
  present.set(Index(answer(DetectLanguageOf(text))));
  for (const auto& [start, end] : word_spans) {
    if (end - start >= 5) present.set(Index(answer(DetectLanguageOf(text.substr(start, end - start)))));
  }
  std::vector<Language> languages;
  for (std::size_t l = 0; l <= kUnknownIndex; ++l) {
    if (present[l]) languages.push_back(static_cast<Language>(l));
  }
  if (languages.size() == 1) {
    out.emplace_back(0, static_cast<int>(text.size()), static_cast<int>(word_spans.size()), languages[0]);
    return out;
  }

  const Detector token_detector = WithCandidates(languages);
  const auto tokens = FindTokenSpans(text);
  if (tokens.empty()) return out;
  std::vector<Language> token_languages;
  token_languages.reserve(tokens.size());
  for (const auto& [start, end] : tokens) {
    token_languages.push_back(answer(token_detector.DetectLanguageOf(text.substr(start, end - start))));
  }
  std::size_t section_start = 0;
  int section_tokens = 1;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    if (token_languages[i] != token_languages[i - 1]) {
      out.emplace_back(static_cast<int>(section_start), static_cast<int>(tokens[i - 1].second), section_tokens,
                       token_languages[i - 1]);
      section_start = tokens[i - 1].second;
      section_tokens = 0;
    }
    ++section_tokens;
  }
  out.emplace_back(static_cast<int>(section_start), static_cast<int>(tokens.back().second), section_tokens,
                   token_languages.back());

  if (out.size() > 1) {
    std::vector<int> single;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i].WordCount() == 1) single.push_back(static_cast<int>(i));
    }
    out = MergeAdjacentResults(std::move(out), single);
  }
  if (out.size() > 1) {
    std::vector<int> repeated;
    for (std::size_t i = 1; i < out.size(); ++i) {
      if (out[i].Language() == out[i - 1].Language()) repeated.push_back(static_cast<int>(i));
    }
    out = MergeAdjacentResults(std::move(out), repeated);
  }
  return out;
}

}  // namespace lexota
