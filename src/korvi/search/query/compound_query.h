// The compound queries: ConjunctionQuery (all children must match),
// DisjunctionQuery (at least Min children must match) and BooleanQuery (must,
// should, must-not and filter clauses). Each builds its children's searchers,
// drops children that can match nothing where that is allowed, and picks the
// cheapest searcher that gives the same result.
//
// Their boost is stored and reported but takes no part in their searchers.
#ifndef KORVI_SEARCH_QUERY_COMPOUND_QUERY_H_
#define KORVI_SEARCH_QUERY_COMPOUND_QUERY_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "korvi/search/query/query.h"

namespace korvi::search::query {

class ConjunctionQuery final : public Query, public BoostableQuery, public ValidatableQuery {
 public:
  ConjunctionQuery() = default;
  explicit ConjunctionQuery(std::vector<QueryPtr> conjuncts) : Conjuncts(std::move(conjuncts)) {}

  std::vector<QueryPtr> Conjuncts;
  query::Boost BoostVal;

  // Appends the given children (absent ones are skipped).
  void AddQuery(std::vector<QueryPtr> queries);

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  // Validates each child that offers validation, in order.
  vesko::Status Validate() const override;
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;

  // Set for queries made by the query-string parser: children that match
  // nothing are then dropped instead of kept.
  bool query_string_mode() const { return query_string_mode_; }
  void set_query_string_mode(bool on) { query_string_mode_ = on; }

 private:
  bool query_string_mode_ = false;
};

class DisjunctionQuery final : public Query, public BoostableQuery, public ValidatableQuery {
 public:
  DisjunctionQuery() = default;
  explicit DisjunctionQuery(std::vector<QueryPtr> disjuncts) : Disjuncts(std::move(disjuncts)) {}

  std::vector<QueryPtr> Disjuncts;
  query::Boost BoostVal;
  // The minimum number of children that must match (cut toward zero).
  double Min = 0;

  void AddQuery(std::vector<QueryPtr> queries);
  void SetMin(double min) { Min = min; }
  // Asks the searcher for a per-child score breakdown.
  void RetrieveScoreBreakdown(bool on) { retrieve_score_breakdown_ = on; }
  bool retrieve_score_breakdown() const { return retrieve_score_breakdown_; }

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  // Fails when fewer children than Min exist, then validates the children.
  vesko::Status Validate() const override;
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;

  bool query_string_mode() const { return query_string_mode_; }
  void set_query_string_mode(bool on) { query_string_mode_ = on; }

 private:
  bool retrieve_score_breakdown_ = false;
  bool query_string_mode_ = false;
};

class BooleanQuery final : public Query, public BoostableQuery, public ValidatableQuery {
 public:
  // Each clause may be absent. Must is always a conjunction, Should and
  // MustNot always disjunctions; Filter may be any query and never scores.
  std::shared_ptr<ConjunctionQuery> Must;
  std::shared_ptr<DisjunctionQuery> Should;
  std::shared_ptr<DisjunctionQuery> MustNot;
  QueryPtr Filter;
  query::Boost BoostVal;

  // Adding no queries changes nothing; otherwise the clause is created (with
  // this query's query-string mode) when absent and the queries appended.
  void AddMust(std::vector<QueryPtr> queries);
  void AddShould(std::vector<QueryPtr> queries);
  void AddMustNot(std::vector<QueryPtr> queries);
  // Sets (replaces) the filter; an absent query changes nothing.
  void AddFilter(QueryPtr query);
  // Sets Min of the Should clause; fails when there is no Should clause.
  vesko::Status SetMinShould(double min);

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  vesko::Status Validate() const override;
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;

  bool query_string_mode() const { return query_string_mode_; }
  void set_query_string_mode(bool on) { query_string_mode_ = on; }

 private:
  bool query_string_mode_ = false;
};

std::shared_ptr<ConjunctionQuery> NewConjunctionQuery(std::vector<QueryPtr> conjuncts);
// Min 0.
std::shared_ptr<DisjunctionQuery> NewDisjunctionQuery(std::vector<QueryPtr> disjuncts);
// Each non-empty list becomes its clause; an empty list leaves it absent.
std::shared_ptr<BooleanQuery> NewBooleanQuery(std::vector<QueryPtr> must, std::vector<QueryPtr> should,
                                              std::vector<QueryPtr> must_not);
// The same in query-string mode, the lists added with AddMust, AddShould and
// AddMustNot.
std::shared_ptr<BooleanQuery> NewBooleanQueryForQueryString(std::vector<QueryPtr> must, std::vector<QueryPtr> should,
                                                            std::vector<QueryPtr> must_not);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_COMPOUND_QUERY_H_
