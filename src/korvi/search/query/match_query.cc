/*
 * Turns match text into one child query per token and lets a compound query build the searcher.
 * MatchQuery::Searcher resolves the field, gets the analyzer from AnalyzerForQuery, and makes
 * fuzzy or exact term children that carry the boost. The operator then picks a disjunction or a
 * conjunction over them. Token positions are not used, so gaps and word order play no part.
 */
#include "korvi/search/query/match_query.h"

#include <fmt/format.h>

#include <vector>

#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/fuzzy_query.h"
#include "korvi/search/query/term_query.h"
#include "korvi/search/searcher/match_none_searcher.h"

namespace korvi::search::query {

vesko::Result<std::shared_ptr<const analysis::Analyzer>> AnalyzerForQuery(std::string_view name,
                                                                         std::string_view field,
                                                                         const IndexMapping* mapping) {
  std::string analyzer_name(name);
  if (analyzer_name.empty() && mapping != nullptr) analyzer_name = mapping->AnalyzerNameForPath(field);
  std::shared_ptr<const analysis::Analyzer> analyzer;
  if (mapping != nullptr) analyzer = mapping->AnalyzerNamed(analyzer_name);
  // Without a mapping there is no lookup, so even an explicitly named analyzer ends in this error.
  if (analyzer == nullptr) return vesko::Fail(fmt::format("no analyzer named '{}' registered", analyzer_name));
  return analyzer;
}

vesko::Result<std::unique_ptr<search::Searcher>> MatchQuery::Searcher(const korvi::SearchContext* ctx,
                                                                      korvi::IndexReader& reader,
                                                                      const IndexMapping* mapping,
                                                                      const SearcherOptions& options) const {
  const std::string field = FieldOrDefault(FieldVal, mapping);
  VESKO_ASSIGN_OR_RETURN(auto analyzer, AnalyzerForQuery(Analyzer, field, mapping));
  analysis::TokenStream tokens = analyzer->Analyze(Match);
  if (tokens.empty()) {
    VESKO_ASSIGN_OR_RETURN(auto none, searcher::NewMatchNoneSearcher(reader));
    return std::unique_ptr<search::Searcher>(std::move(none));
  }
  const double boost = Boost();
  // A negative value counts as fuzzy too, so that the fuzzy query gets to refuse it; testing for
  // values above zero would silently search -1 as exact.
  const bool fuzzy = Fuzziness != 0 || auto_fuzzy_;
  std::vector<QueryPtr> children;
  children.reserve(tokens.size());
  // The terms are moved out, so the tokens must not be read after this loop.
  for (auto& token : tokens) {
    if (fuzzy) {
      auto f = std::make_shared<FuzzyQuery>();
      f->Term = std::move(token.Term);
      f->FieldVal = field;
      f->SetPrefix(Prefix);
      // Automatic fuzziness takes precedence; Fuzziness is then not passed on.
      if (auto_fuzzy_) {
        f->SetAutoFuzziness(true);
      } else {
        f->SetFuzziness(Fuzziness);
      }
      f->SetBoost(boost);
      children.push_back(std::move(f));
    } else {
      auto t = std::make_shared<TermQuery>(std::move(token.Term));
      t->FieldVal = field;
      t->SetBoost(boost);
      children.push_back(std::move(t));
    }
  }
  switch (Operator) {
    case MatchQueryOperator::kOr: {
      DisjunctionQuery q(std::move(children));
      q.SetMin(1);
      q.SetBoost(boost);
      return q.Searcher(ctx, reader, mapping, options);
    }
    case MatchQueryOperator::kAnd: {
      ConjunctionQuery q(std::move(children));
      q.SetBoost(boost);
      return q.Searcher(ctx, reader, mapping, options);
    }
  }
  // Reached only by a value outside the enumerators, such as 7 cast to the type, since both cases
  // return.
  return vesko::Fail(fmt::format("unhandled operator {}", static_cast<int>(Operator)));
}

std::shared_ptr<MatchQuery> NewMatchQuery(std::string match) {
  return std::make_shared<MatchQuery>(std::move(match));
}

}  // namespace korvi::search::query
