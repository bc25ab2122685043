/*
 * Turns the phrase text into a multi-phrase query and hands the search to it. Searcher resolves
 * the field, gets the analyzer from AnalyzerForQuery, and groups the tokens by position with
 * TokenStreamToPhrase. When no token is left it returns a match-none searcher, not an error.
 */
#include "korvi/search/query/match_phrase_query.h"

#include <limits>

#include "korvi/search/query/match_query.h"
#include "korvi/search/query/phrase_query.h"
#include "korvi/search/searcher/match_none_searcher.h"

namespace korvi::search::query {

std::vector<std::vector<std::string>> TokenStreamToPhrase(const analysis::TokenStream& tokens) {
  // These start values give an empty stream a negative length, so it yields no positions. Token
  // positions 1, 2, 1 and 4 give first 1, last 4 and length 4, with an empty list at index 2.
  std::int64_t first = std::numeric_limits<std::int64_t>::max();
  std::int64_t last = 0;
  for (const auto& t : tokens) {
    first = std::min(first, t.Position);
    last = std::max(last, t.Position);
  }
  const std::int64_t length = last - first + 1;
  std::vector<std::vector<std::string>> positions;
  if (length <= 0) return positions;
  positions.resize(static_cast<std::size_t>(length));
  for (const auto& t : tokens) positions[static_cast<std::size_t>(t.Position - first)].push_back(t.Term);
  return positions;
}

vesko::Result<std::unique_ptr<search::Searcher>> MatchPhraseQuery::Searcher(const korvi::SearchContext* ctx,
                                                                            korvi::IndexReader& reader,
                                                                            const IndexMapping* mapping,
                                                                            const SearcherOptions& options) const {
  // Resolved once, so that the analyzer choice and the phrase search use the same field.
  const std::string field = FieldOrDefault(FieldVal, mapping);
  VESKO_ASSIGN_OR_RETURN(auto analyzer, AnalyzerForQuery(Analyzer, field, mapping));
  const analysis::TokenStream tokens = analyzer->Analyze(MatchPhrase);
  auto positions = tokens.empty() ? std::vector<std::vector<std::string>>{} : TokenStreamToPhrase(tokens);
  if (positions.empty()) {
    VESKO_ASSIGN_OR_RETURN(auto none, searcher::NewMatchNoneSearcher(reader));
    return std::unique_ptr<search::Searcher>(std::move(none));
  }
  MultiPhraseQuery q(std::move(positions), field);
  q.SetBoost(Boost());
  q.SetFuzziness(Fuzziness);
  q.SetAutoFuzziness(auto_fuzzy_);
  // q ends with this call, so the searcher must not depend on it afterwards.
  return q.Searcher(ctx, reader, mapping, options);
}

std::shared_ptr<MatchPhraseQuery> NewMatchPhraseQuery(std::string phrase) {
  return std::make_shared<MatchPhraseQuery>(std::move(phrase));
}

}  // namespace korvi::search::query
