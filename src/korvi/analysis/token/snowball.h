// Snowball stemmers (libstemmer) as token filters. A libstemmer stemmer is
// not thread-safe, so each thread keeps its own per algorithm.
#ifndef KORVI_ANALYSIS_TOKEN_SNOWBALL_H_
#define KORVI_ANALYSIS_TOKEN_SNOWBALL_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvi/analysis/analysis.h"

namespace korvi::analysis {

// Stems a term with one Snowball algorithm on the calling thread. Invalid
// UTF-8 is first replaced by U+FFFD, character by character.
class SnowballStemmer {
 public:
  // Fails when libstemmer does not know `algorithm` (e.g. "english").
  static vesko::Result<SnowballStemmer> New(std::string_view algorithm);

  // Replaces `term` by its stem; leaves it unchanged if the stemmer cannot
  // run (out of memory).
  void Stem(std::string& term) const;
  const std::string& algorithm() const { return algorithm_; }

 private:
  friend class SnowballStemmerFilter;
  SnowballStemmer(std::string algorithm, int id) : algorithm_(std::move(algorithm)), id_(id) {}
  std::string algorithm_;
  int id_;  // the algorithm's number in the per-thread stemmer table
};

// Stems every token's term, keyword tokens included; an empty result leaves
// the token with an empty term.
class SnowballStemmerFilter final : public TokenFilter {
 public:
  explicit SnowballStemmerFilter(SnowballStemmer stemmer) : stemmer_(std::move(stemmer)) {}
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
  const SnowballStemmer& stemmer() const { return stemmer_; }

 private:
  SnowballStemmer stemmer_;
};

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_TOKEN_SNOWBALL_H_
