// A query that analyses its text and searches the tokens as a phrase:
// tokens at one position are alternatives, positions without a token (a
// removed stop word) are gaps.
#ifndef KORVI_SEARCH_QUERY_MATCH_PHRASE_QUERY_H_
#define KORVI_SEARCH_QUERY_MATCH_PHRASE_QUERY_H_

#include <memory>
#include <string>
#include <vector>

#include "korvi/analysis/token.h"
#include "korvi/search/query/query.h"

namespace korvi::search::query {

class MatchPhraseQuery final : public Query, public BoostableQuery, public FieldableQuery {
 public:
  MatchPhraseQuery() = default;
  explicit MatchPhraseQuery(std::string phrase) : MatchPhrase(std::move(phrase)) {}

  std::string MatchPhrase;
  std::string FieldVal;
  std::string Analyzer;
  query::Boost BoostVal;
  int Fuzziness = 0;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  void SetFuzziness(int f) { Fuzziness = f; }
  void SetAutoFuzziness(bool on) { auto_fuzzy_ = on; }
  bool AutoFuzziness() const { return auto_fuzzy_; }
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;

 private:
  bool auto_fuzzy_ = false;
};

std::shared_ptr<MatchPhraseQuery> NewMatchPhraseQuery(std::string phrase);

// One list per position from the smallest to the largest token position;
// each token's term is appended to its position's list in stream order.
std::vector<std::vector<std::string>> TokenStreamToPhrase(const analysis::TokenStream& tokens);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_MATCH_PHRASE_QUERY_H_
