// Chinese, Japanese and Korean analysis: width folding "cjk_width", the
// bigram filter "cjk_bigram" and the analyzer "cjk".
#ifndef KORVI_ANALYSIS_LANG_CJK_CJK_H_
#define KORVI_ANALYSIS_LANG_CJK_CJK_H_

#include "base/error.h"
#include "korvi/analysis/analysis.h"
#include "korvi/registry/cache.h"

namespace korvi::analysis::cjk {

// Folds full-width ASCII forms to ASCII and half-width katakana to ordinary
// katakana, composing a half-width (semi-)voiced sound mark with the letter
// before it where Unicode has the composed letter.
class CJKWidthFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
};

// Turns runs of ideographic characters into overlapping bigrams, and with
// `output_unigram` also into single characters; other tokens pass through
// with their positions renumbered.
class CJKBigramFilter final : public TokenFilter {
 public:
  explicit CJKBigramFilter(bool output_unigram) : output_unigram_(output_unigram) {}
  TokenStream Filter(TokenStream input) const override;
  bool output_unigram() const { return output_unigram_; }

 private:
  bool output_unigram_;
};

// The token filters of "cjk", in order; tokenizer "unicode", no character filter.
inline constexpr const char* kChain[] = {"cjk_width", "to_lower", "cjk_bigram"};

// Ignores the configuration and cache; never fails.
vesko::Result<std::shared_ptr<const TokenFilter>> CJKWidthFilterConstructor(const registry::Config& config,
                                                                           registry::Cache& cache);
// Reads the boolean "output_unigram" (false when absent or not a boolean);
// never fails.
vesko::Result<std::shared_ptr<const TokenFilter>> CJKBigramFilterConstructor(const registry::Config& config,
                                                                            registry::Cache& cache);

// Registers both filters and the analyzer "cjk". Safe to call more than once.
vesko::Status RegisterCJK();

}  // namespace korvi::analysis::cjk

#endif  // KORVI_ANALYSIS_LANG_CJK_CJK_H_
