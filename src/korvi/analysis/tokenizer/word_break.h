// Word segmentation by the Unicode word-boundary rules (UAX #29), without
// dictionaries: Han ideographs and hiragana come out one character at a
// time, and Thai and Lao letters form one-character segments of no class.
#ifndef KORVI_ANALYSIS_TOKENIZER_WORD_BREAK_H_
#define KORVI_ANALYSIS_TOKENIZER_WORD_BREAK_H_

#include <cstddef>
#include <string_view>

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
  explicit WordSegmenter(std::string_view text) : text_(text) {}

  // Advances to the next segment; false at the end of the text.
  bool Next();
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
  std::string_view text_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  SegmentClass class_ = SegmentClass::None;
};

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_TOKENIZER_WORD_BREAK_H_
