// The engine query interface and its optional capabilities.
//
// A query is a plain record that turns itself into a searcher over one index
// snapshot. Optional capabilities (boost, field, validation) are separate
// interfaces that a query type also inherits; callers find them with
// dynamic_cast. Query trees hold their children by shared_ptr: a tree built
// in code may share sub-queries, and building a searcher never changes a
// query.
#ifndef KORVI_SEARCH_QUERY_QUERY_H_
#define KORVI_SEARCH_QUERY_QUERY_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::mapping {
class IndexMappingImpl;
}

namespace korvi::search::query {

using IndexMapping = korvi::mapping::IndexMappingImpl;

class Query {
 public:
  virtual ~Query() = default;
  // Builds the query's searcher over `reader`. `ctx` (the per-search values)
  // and `mapping` may be null.
  virtual vesko::Result<std::unique_ptr<search::Searcher>> Searcher(const korvi::SearchContext* ctx,
                                                                    korvi::IndexReader& reader,
                                                                    const IndexMapping* mapping,
                                                                    const SearcherOptions& options) const = 0;
};

using QueryPtr = std::shared_ptr<Query>;

class BoostableQuery {
 public:
  virtual ~BoostableQuery() = default;
  // 1 when unset.
  virtual double Boost() const = 0;
  virtual void SetBoost(double boost) = 0;
};

class FieldableQuery {
 public:
  virtual ~FieldableQuery() = default;
  // As stored; empty means the mapping's default search field.
  virtual std::string Field() const = 0;
  virtual void SetField(std::string field) = 0;
};

// A query type defined by a user of the engine that writes its own JSON
// form; MarshalQuery uses it (ParseQuery cannot read such a form back).
class MarshalableQuery {
 public:
  virtual ~MarshalableQuery() = default;
  // One JSON object.
  virtual vesko::Result<std::string> MarshalJSON() const = 0;
};

class ValidatableQuery {
 public:
  virtual ~ValidatableQuery() = default;
  virtual vesko::Status Validate() const = 0;
};

// A query's boost; unset reads as 1.
class Boost {
 public:
  Boost() = default;
  explicit Boost(double v) : value_(v) {}
  bool IsSet() const { return value_.has_value(); }
  double Value() const { return value_.value_or(1.0); }
  // "boost unspecified" when unset, else the value with six decimals.
  std::string String() const;

 private:
  std::optional<double> value_;
};

// The field a query searches: `field` when not empty, else the mapping's
// default search field (empty without a mapping).
std::string FieldOrDefault(std::string_view field, const IndexMapping* mapping);

// Validates `q` when it offers validation.
vesko::Status ValidateIfValidatable(const Query& q);

}  // namespace korvi::search::query

#endif  // KORVI_SEARCH_QUERY_QUERY_H_
