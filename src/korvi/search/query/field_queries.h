// Small query types that each turn into one searcher: documents by external
// id, documents whose boolean field holds a value, and the custom filter and
// custom score queries that hand each hit of a child query to an application
// callback.
#ifndef KORVI_SEARCH_QUERY_FIELD_QUERIES_H_
#define KORVI_SEARCH_QUERY_FIELD_QUERIES_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "korvi/search/query/query.h"
#include "korvi/search/searcher/custom_searcher.h"

namespace korvi::search::query {

class DocIDQuery final : public Query, public BoostableQuery {
 public:
  DocIDQuery() = default;
  explicit DocIDQuery(std::vector<std::string> ids) : IDs(std::move(ids)) {}

  std::vector<std::string> IDs;
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;
};

// Boolean fields are indexed with the one-letter terms "T" and "F".
class BoolFieldQuery final : public Query, public BoostableQuery, public FieldableQuery {
 public:
  BoolFieldQuery() = default;
  explicit BoolFieldQuery(bool value) : Bool(value) {}

  bool Bool = false;
  std::string FieldVal;
  query::Boost BoostVal;

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  std::string Field() const override { return FieldVal; }
  void SetField(std::string field) override { FieldVal = std::move(field); }
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;
};

// Hits of the child query pass through the accept callback, which sees the
// doc values of `fields` ("*": every field of the index).
class CustomFilterQuery final : public Query, public BoostableQuery {
 public:
  CustomFilterQuery(QueryPtr query, std::vector<std::string> fields, searcher::CustomFilterFunc filter)
      : query_(std::move(query)), fields_(std::move(fields)), filter_(std::move(filter)) {}

  const QueryPtr& query() const { return query_; }
  const std::vector<std::string>& fields() const { return fields_; }

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;

  query::Boost BoostVal;

 private:
  QueryPtr query_;
  std::vector<std::string> fields_;
  searcher::CustomFilterFunc filter_;
};

// The score of every hit of the child query is replaced by the callback's
// result; the callback sees the doc values of `Fields`. `Payload` keeps the
// other members of the query's JSON form for the application that scores
// (name to compact JSON text).
class CustomScoreQuery final : public Query, public BoostableQuery, public ValidatableQuery {
 public:
  CustomScoreQuery() = default;
  CustomScoreQuery(QueryPtr query, std::vector<std::string> fields, searcher::CustomScoreFunc score)
      : Query(std::move(query)), Fields(std::move(fields)), score_func_(std::move(score)) {}

  QueryPtr Query;
  std::vector<std::string> Fields;
  std::map<std::string, std::string> Payload;
  query::Boost BoostVal;

  void SetScoreFunc(searcher::CustomScoreFunc score) { score_func_ = std::move(score); }

  double Boost() const override { return BoostVal.Value(); }
  void SetBoost(double boost) override { BoostVal = query::Boost(boost); }
  // Fails without a child or a callback, then validates the child.
  vesko::Status Validate() const override;
  vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                            korvi::IndexReader& reader, const IndexMapping* mapping,
                                                            const SearcherOptions& options) const override;

 private:
  searcher::CustomScoreFunc score_func_;
};

std::shared_ptr<DocIDQuery> NewDocIDQuery(std::vector<std::string> ids);
std::shared_ptr<CustomFilterQuery> NewCustomFilterQueryWithFilter(QueryPtr query, std::vector<std::string> fields,
                                                                  searcher::CustomFilterFunc filter);
std::shared_ptr<CustomScoreQuery> NewCustomScoreQueryWithScorer(QueryPtr query, std::vector<std::string> fields,
                                                                searcher::CustomScoreFunc score);

// Every field name of the index except "_all" and "_id" when any name is
// exactly "*" (the other names are then dropped); otherwise `names`.
vesko::Result<std::vector<std::string>> ExpandFieldWildcard(const std::vector<std::string>& names,
                                                           korvi::IndexReader& reader);

// Each name's type in the mapping, leaving out names whose type is empty;
// none without a mapping, without names, or when nothing is left.
std::optional<searcher::FieldTypes> ResolveFieldTypes(const std::vector<std::string>& names,
                                                      const IndexMapping* mapping);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_FIELD_QUERIES_H_
