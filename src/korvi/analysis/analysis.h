// Analysis component interfaces and the usual analyzer.
//
// Components are built once (through the registry) and then shared by every
// task that analyses documents or query text, so they are immutable and keep
// no per-call state; every call works on its own input and stream.
#ifndef KORVI_ANALYSIS_ANALYSIS_H_
#define KORVI_ANALYSIS_ANALYSIS_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"
#include "korvi/analysis/token.h"
#include "korvi_index_api/options.h"
#include "korvi_index_api/token_frequencies.h"

namespace korvi::analysis {

// Rewrites the raw text before tokenizing.
class CharFilter {
 public:
  virtual ~CharFilter() = default;
  virtual std::string Filter(std::string input) const = 0;
};

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual TokenStream Tokenize(std::string_view input) const = 0;
  // When every token Tokenize makes has the input's bytes between its
  // offsets as its term, position one more than its index and no keyword
  // mark, a tokenizer may append where each lies to `out`, in order, and
  // return true. The others return false and leave `out` alone.
  virtual bool TokenSpans(std::string_view input, std::vector<TokenSpan>& out) const {
    (void)input;
    (void)out;
    return false;
  }
};

class TokenFilter {
 public:
  virtual ~TokenFilter() = default;
  virtual TokenStream Filter(TokenStream input) const = 0;
  // True when, for tokens not marked keyword, the filter keeps, rewrites or
  // drops each token by its term alone (not its neighbours, offsets,
  // position or type) and always alike. An analyzer whose filters all say
  // so remembers per thread what the chain makes of each word.
  virtual bool ActsOnTermsAlone() const { return false; }
};

// Analysis cannot fail: the result is a stream, possibly empty.
class Analyzer {
 public:
  virtual ~Analyzer() = default;
  virtual TokenStream Analyze(std::string_view input) const = 0;
  // The tokens of `input` counted by term as
  // TokenFrequency(Analyze(input), arrayPositions, options) counts them, with
  // the number of tokens in `*length`, within the limits of indexing
  // (limits.h): only IndexedPrefix(input) is analysed, and terms longer
  // than kMaxIndexedTermBytes are left out. Indexing needs only the counts,
  // which an analyzer may make without building the tokens.
  virtual TokenFrequencies AnalyzeFrequencies(std::string_view input, std::span<const std::uint64_t> arrayPositions,
                                              FieldIndexingOptions options, std::int64_t* length) const;
};

// An instant and the name of the layout that matched it.
struct ParsedDateTime {
  vesko::TimePoint time;
  std::string layout;
};

class DateTimeParser {
 public:
  virtual ~DateTimeParser() = default;
  // Fails when no layout fits.
  virtual vesko::Result<ParsedDateTime> ParseDateTime(std::string_view input) const = 0;
};

class SynonymSource {
 public:
  virtual ~SynonymSource() = default;
  // The analyzer name applied to synonym terms.
  virtual std::string Analyzer() const = 0;
  // The collection of synonym documents the source reads.
  virtual std::string Collection() const = 0;
};

// When every token filter acts on each term alone, each thread remembers
// what the chain made of up to this many words (at most 2 MB of them), so a
// word met again costs one lookup. Documentation, code and mail hold far
// more distinct words than prose: a smaller memo keeps forgetting them.
inline constexpr std::size_t kChainMemoWords = 65536;
inline constexpr std::size_t kChainMemoBytes = 2 * 1024 * 1024;

// Character filters in order, then the tokenizer, then token filters in order.
class DefaultAnalyzer final : public Analyzer {
 public:
  DefaultAnalyzer() = default;
  DefaultAnalyzer(std::vector<std::shared_ptr<const CharFilter>> char_filters,
                  std::shared_ptr<const analysis::Tokenizer> tokenizer,
                  std::vector<std::shared_ptr<const TokenFilter>> token_filters)
      : CharFilters(std::move(char_filters)), Tokenizer(std::move(tokenizer)), TokenFilters(std::move(token_filters)) {}

  TokenStream Analyze(std::string_view input) const override;
  TokenFrequencies AnalyzeFrequencies(std::string_view input, std::span<const std::uint64_t> arrayPositions,
                                      FieldIndexingOptions options, std::int64_t* length) const override;

  std::vector<std::shared_ptr<const CharFilter>> CharFilters;
  std::shared_ptr<const analysis::Tokenizer> Tokenizer;
  std::vector<std::shared_ptr<const TokenFilter>> TokenFilters;
};

// Sentinels of the date-time parsers, returned as they are.
// "unable to parse datetime with any of the layouts"
extern const vesko::Error ErrNoMatchingLayout;
// "unable to parse timestamp string"
extern const vesko::Error ErrBadTimestampText;
// "timestamp out of range"
extern const vesko::Error ErrTimestampOutOfRange;

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_ANALYSIS_H_
