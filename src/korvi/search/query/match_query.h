// A query that analyses its text with the field's analyzer and searches the
// resulting terms, any of them (operator "or") or all of them ("and").
#ifndef KORVI_SEARCH_QUERY_MATCH_QUERY_H_
#define KORVI_SEARCH_QUERY_MATCH_QUERY_H_

#include <memory>
#include <string>

#include "korvi/mapping/mapping.h"
#include "korvi/search/query/query.h"

namespace korvi::search::query {

// 0 is "or", 1 is "and"; other values are refused when a searcher is built.
enum class MatchQueryOperator : int { kOr = 0, kAnd = 1 };

class MatchQuery final : public Query, public BoostableQuery, public FieldableQuery {
 public:
  MatchQuery() = default;
  explicit MatchQuery(std::string match) : Match(std::move(match)) {}

  std::string Match;
  std::string FieldVal;
  std::string Analyzer;
  query::Boost BoostVal;
  // Leading bytes that fuzzy candidates must share with each term.
  int Prefix = 0;
  int Fuzziness = 0;
  MatchQueryOperator Operator = MatchQueryOperator::kOr;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  void SetFuzziness(int f) { Fuzziness = f; }
  void SetAutoFuzziness(bool on) { auto_fuzzy_ = on; }
  bool AutoFuzziness() const { return auto_fuzzy_; }
  void SetPrefix(int p) { Prefix = p; }
  void SetOperator(MatchQueryOperator op) { Operator = op; }

  // One term (or fuzzy) query per token, joined by a disjunction (minimum 1)
  // or a conjunction; no tokens match nothing.
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;

 private:
  bool auto_fuzzy_ = false;
};

std::shared_ptr<MatchQuery> NewMatchQuery(std::string match);

// The analyzer a match or match-phrase query uses for `field`: `name` when
// not empty, else the mapping's analyzer for the field. Fails with "no
// analyzer named '%s' registered".
vesko::Result<std::shared_ptr<const analysis::Analyzer>> AnalyzerForQuery(std::string_view name,
                                                                         std::string_view field,
                                                                         const IndexMapping* mapping);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_MATCH_QUERY_H_
