// Croatian analysis: the ending rewriter "hr_suffix_transformation_filter",
// the rule-based stemmer "stemmer_hr" and the analyzer "hr". Both filters
// expect lower-case input.
#ifndef KORVI_ANALYSIS_LANG_HR_CROATIAN_H_
#define KORVI_ANALYSIS_LANG_HR_CROATIAN_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "korvi/analysis/analysis.h"
#include "korvi/registry/cache.h"

namespace korvi::analysis::hr {

// Rewrites the first listed ending that ends the term into the form the
// stemming rules expect.
class SuffixTransformationFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// Cuts the inflectional ending off with the first rule whose stem keeps a vowel.
class CroatianStemmerFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// The stem of one word; the word itself when no rule yields one.
std::string stem(std::string_view word);
// The same stem, found by matching every rule in turn, without first ruling
// out the rules whose endings the word lacks.
std::string stemTryingEveryRule(std::string_view word);
// Whether `text` has a vowel, counting an "r" between non-vowels as one.
bool hasVowel(std::string_view text);

// The token filters of "hr", in order; tokenizer "unicode", no character filter.
inline constexpr const char* kChain[] = {"to_lower", "stop_hr", "hr_suffix_transformation_filter", "stemmer_hr"};

// Ignore the configuration and cache; never fail.
vesko::Result<std::shared_ptr<const TokenFilter>> SuffixTransformationFilterConstructor(const registry::Config& config,
                                                                                       registry::Cache& cache);
vesko::Result<std::shared_ptr<const TokenFilter>> CroatianStemmerFilterConstructor(const registry::Config& config,
                                                                                  registry::Cache& cache);

// Compiles the rules (a rule that does not compile fails here) and registers
// both filters and the analyzer "hr". Safe to call more than once.
vesko::Status RegisterCroatian();

}  // namespace korvi::analysis::hr

#endif  // KORVI_ANALYSIS_LANG_HR_CROATIAN_H_
