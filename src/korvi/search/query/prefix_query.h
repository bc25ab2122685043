// Documents holding a term of the field that begins with a prefix.
#ifndef KORVI_SEARCH_QUERY_PREFIX_QUERY_H_
#define KORVI_SEARCH_QUERY_PREFIX_QUERY_H_

#include <memory>
#include <string>

#include "korvi/search/query/query.h"

namespace korvi::search::query {

// The public members and the capability interfaces reach the same storage, so a value set either
// way is seen by the other.
class PrefixQuery final : public Query, public BoostableQuery, public FieldableQuery {
 public:
  PrefixQuery() = default;
  explicit PrefixQuery(std::string prefix) : Prefix(std::move(prefix)) {}

  // Handed on exactly as given, with no analysis or check in this class; a default-constructed
  // query holds an empty one.
  std::string Prefix;
  // Stays empty when a search falls back to the default field, since the fallback is worked out
  // per search.
  std::string FieldVal;
  // Keeps "unset" apart from an explicit 1, although Boost() returns 1 for both.
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;
};

std::shared_ptr<PrefixQuery> NewPrefixQuery(std::string prefix);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_PREFIX_QUERY_H_
