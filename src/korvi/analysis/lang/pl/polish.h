// Polish analysis: the table-driven stemmer "stemmer_pl" and the analyzer "pl".
#ifndef KORVI_ANALYSIS_LANG_PL_POLISH_H_
#define KORVI_ANALYSIS_LANG_PL_POLISH_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvi/analysis/analysis.h"
#include "korvi/analysis/lang/pl/stem_table.h"
#include "korvi/registry/cache.h"

namespace korvi::analysis::pl {

// Stems every term (keyword-flagged ones too) by one table walk and one
// command application.
class PolishStemmerFilter final : public TokenFilter {
 public:
  explicit PolishStemmerFilter(std::shared_ptr<const Trie> trie) : trie_(std::move(trie)) {}
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }

 private:
  std::shared_ptr<const Trie> trie_;
};

// The token filters of "pl", in order; tokenizer "unicode", no character filter.
inline constexpr const char* kChain[] = {"to_lower", "stop_pl", "stemmer_pl"};

// The stemming table built into the program, gzip-compressed; empty when the
// build carries none.
std::string_view EmbeddedTable();

// Inflates a gzip-compressed table; fails on damaged data or data that would
// inflate beyond `limit` bytes.
vesko::Result<std::string> InflateTable(std::string_view compressed, std::size_t limit = std::size_t{64} << 20);

// Loads the built-in table; fails when there is none or it is damaged.
vesko::Result<std::unique_ptr<Trie>> LoadTrie();

// Loads the table anew for every construction and fails with its error.
vesko::Result<std::shared_ptr<const TokenFilter>> PolishStemmerFilterConstructor(const registry::Config& config,
                                                                                registry::Cache& cache);

// Registers "stemmer_pl" and the analyzer "pl". Safe to call more than once.
vesko::Status RegisterPolish();

}  // namespace korvi::analysis::pl

#endif  // KORVI_ANALYSIS_LANG_PL_POLISH_H_
