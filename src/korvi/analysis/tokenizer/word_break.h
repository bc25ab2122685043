// Word segmentation by the Unicode word-boundary rules (UAX #29), without
// dictionaries: Han ideographs and hiragana come out one character at a
// time, and Thai and Lao letters form one-character segments of no class.
#ifndef KORVI_ANALYSIS_TOKENIZER_WORD_BREAK_H_
#define KORVI_ANALYSIS_TOKENIZER_WORD_BREAK_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvi::analysis {

// What a segment holds, which decides whether and as what it is a token.
enum class SegmentClass {
  None,         // white space, punctuation, symbols, emoji, Thai/Lao letters
  Number,       // digits with "," "." "_" between them
  Letter,       // words holding a letter (digits and inner punctuation included)
  Kana,         // runs of katakana
  Ideographic,  // a single Han ideograph or hiragana character
};

// Walks `text` segment by segment. Invalid UTF-8 bytes are one-byte
// characters of no class.
class WordSegmenter {
 public:
  // Per byte, what the fast path needs: whether it is an ASCII letter or
  // digit, or a character that no rule joins to a preceding letter or digit
  // (white space, line ends and most punctuation), which ends a word at
  // once. Non-ASCII bytes are 0.
  static constexpr std::uint8_t kAsciiLetter = 1;
  static constexpr std::uint8_t kAsciiDigit = 2;
  static constexpr std::uint8_t kAsciiEndsWord = 4;
  // At the start of a segment, no rule joins it to an ASCII character that
  // follows: punctuation of class Other, or a mid-word or quotation mark,
  // which joins only what stands on both sides of it.
  static constexpr std::uint8_t kAsciiStandsAlone = 8;
  // A mark that joins letters or digits on both sides of it (". , : ; '"):
  // after a letter or digit, it ends the word unless one follows it.
  static constexpr std::uint8_t kAsciiMidWord = 16;
  // "_", which joins letters, digits and itself on either side.
  static constexpr std::uint8_t kAsciiConnector = 32;

  explicit WordSegmenter(std::string_view text) : text_(text), ascii_(AsciiClasses()) {}

  // Advances to the next segment; false at the end of the text.
  //
  // Most segments of most text are a run of ASCII letters, digits and
  // underscores that ends at a blank or punctuation, or one such
  // punctuation character with ASCII after it. Both are settled here, inline, without the full rules,
  // which give the same result for them.
  bool Next() {
    const std::size_t n = text_.size();
    if (end_ >= n) return false;
    const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t i = end_;
    constexpr std::uint8_t kInWord = kAsciiLetter | kAsciiDigit | kAsciiConnector;
    if (const std::uint8_t a0 = ascii_[s[i]]; a0 & kInWord) {
      std::size_t j = i + 1;
      std::uint8_t seen = a0;
      bool ended = false;
#if defined(__SSE2__)
      // Sixteen bytes at a time while they last: most words end within the
      // first sixteen, found without a branch per byte.
      while (j + 16 <= n) {
        const WordRun run = AsciiWordRun(s + j);
        seen |= run.seen;
        j += run.length;
        if (run.length < 16) {
          ended = true;
          break;
        }
      }
#endif
      std::uint8_t k;
      while (!ended && j < n && ((k = ascii_[s[j]]) & kInWord) != 0) {
        seen |= k;
        ++j;
      }
      // A mid-word mark ends the word too when no letter or digit follows.
      if (j == n || (ascii_[s[j]] & kAsciiEndsWord) ||
          ((ascii_[s[j]] & kAsciiMidWord) &&
           (j + 1 == n || (s[j + 1] < 0x80 && (ascii_[s[j + 1]] & (kAsciiLetter | kAsciiDigit)) == 0)))) {
        start_ = i;
        end_ = j;
        // A connector alone makes a word of no letter or digit.
        class_ = (seen & (kAsciiLetter | kAsciiDigit)) == kAsciiDigit ? SegmentClass::Number : SegmentClass::Letter;
        return true;
      }
    } else if ((a0 & kAsciiStandsAlone) && (i + 1 == n || s[i + 1] < 0x80)) {
      start_ = i;
      end_ = i + 1;
      class_ = SegmentClass::None;
      return true;
    }
    return NextByRules();
  }
  // Moves past ASCII blanks (space, tab, line ends) that follow the current
  // segment. They form segments of no class, and the next segment starts
  // just after them either way, so a caller that only wants the segments
  // with a class may skip them for speed.
  void SkipAsciiBlanks() {
    while (end_ < text_.size() &&
           (text_[end_] == ' ' || text_[end_] == '\t' || text_[end_] == '\n' || text_[end_] == '\r')) {
      ++end_;
    }
  }
  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }
  SegmentClass segment_class() const { return class_; }

 private:
  // The 256 entries of the classes above, derived once from the full
  // property table so that both always agree.
  static const std::uint8_t* AsciiClasses();

#if defined(__SSE2__)
  struct WordRun {
    std::size_t length;  // of the run of ASCII letters, digits and "_" at p, at most 16
    std::uint8_t seen;   // kAsciiLetter and kAsciiDigit, as found in the run
  };
  // The bytes in [lo, hi]: shifted so that the range starts at the lowest
  // signed byte, they compare below its end, which no other byte does.
  static __m128i InRange(__m128i v, char lo, char hi) {
    const __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(-128 - lo)));
    return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + (hi - lo) + 1)));
  }
  // The classes agree with the table for every byte (a test compares them).
  static WordRun AsciiWordRun(const unsigned char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i letter = InRange(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
    const __m128i digit = InRange(v, '0', '9');
    const __m128i word = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    const unsigned stop = ~static_cast<unsigned>(_mm_movemask_epi8(word)) & 0xFFFFu;
    const unsigned before = stop == 0 ? 0xFFFFu : (stop & (0u - stop)) - 1;  // the bits ahead of the first stop
    std::uint8_t seen = 0;
    if (static_cast<unsigned>(_mm_movemask_epi8(letter)) & before) seen |= kAsciiLetter;
    if (static_cast<unsigned>(_mm_movemask_epi8(digit)) & before) seen |= kAsciiDigit;
    return {stop == 0 ? std::size_t{16} : static_cast<std::size_t>(std::countr_zero(stop)), seen};
  }
#endif

  friend class WordSegmenterPeer;  // tests compare the shortcuts with the rules

  // The segment from end_ on by the full rules.
  bool NextByRules();

  std::string_view text_;
  const std::uint8_t* ascii_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  SegmentClass class_ = SegmentClass::None;
};

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_TOKENIZER_WORD_BREAK_H_
