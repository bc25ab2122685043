// Documents holding a term within an edit distance of the given one.
#ifndef KORVI_SEARCH_QUERY_FUZZY_QUERY_H_
#define KORVI_SEARCH_QUERY_FUZZY_QUERY_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvi/search/query/query.h"

namespace korvi::search::query {

class FuzzyQuery final : public Query, public BoostableQuery, public FieldableQuery {
 public:
  std::string Term;
  int Prefix = 0;     // leading bytes that must match exactly
  int Fuzziness = 0;  // the edit distance, at most 2
  std::string FieldVal;
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  void SetFuzziness(int f) { Fuzziness = f; }
  // The searcher picks the distance from the term's length.
  void SetAutoFuzziness(bool a) { auto_fuzzy_ = a; }
  bool AutoFuzziness() const { return auto_fuzzy_; }
  void SetPrefix(int p) { Prefix = p; }

  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;

  // {"term","prefix_length","fuzziness" (a number, or "auto"),"field","boost"}.
  std::string MarshalJSON() const;
  // "fuzziness" may be any value: a number sets the distance (truncated),
  // the text "auto" the automatic distance; anything else changes neither.
  vesko::Status UnmarshalJSON(std::string_view json);

 private:
  bool auto_fuzzy_ = false;
};

// Fuzziness 1.
std::shared_ptr<FuzzyQuery> NewFuzzyQuery(std::string term);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_FUZZY_QUERY_H_
