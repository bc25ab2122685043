// The generic tokenizers: "unicode" (word boundaries of the Unicode text
// segmentation rules) and "single" (the whole input as one token).
#ifndef KORVI_ANALYSIS_TOKENIZER_TOKENIZER_H_
#define KORVI_ANALYSIS_TOKENIZER_TOKENIZER_H_

#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/analysis/analysis.h"

namespace korvi::analysis {

// Letter, number, kana and ideographic segments become tokens (positions
// from 1, byte offsets into the input); white space, punctuation, symbols,
// emoji and Thai or Lao letters yield none.
class UnicodeTokenizer final : public Tokenizer {
 public:
  TokenStream Tokenize(std::string_view input) const override;
  bool TokenSpans(std::string_view input, std::vector<TokenSpan>& out) const override;
};

// Always exactly one token holding the whole input, even an empty one.
class SingleTokenTokenizer final : public Tokenizer {
 public:
  TokenStream Tokenize(std::string_view input) const override;
  bool TokenSpans(std::string_view input, std::vector<TokenSpan>& out) const override;
};

// Registers "unicode" and "single". Safe to call more than once: later calls
// return the first call's result.
vesko::Status RegisterTokenizers();

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_TOKENIZER_TOKENIZER_H_
