// Facet results: the counts a facet gathered over the hits of a search, their
// bucket order, the merge of results from several indexes, the final trim to
// the requested size and the JSON form.
//
// Bucket order everywhere: the higher count first, equal counts by term (or
// range name) in ascending byte order.
#ifndef KORVI_SEARCH_FACET_FACET_RESULT_H_
#define KORVI_SEARCH_FACET_FACET_RESULT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace korvi::search {

// One term bucket ("term", "count").
struct TermFacet {
  std::string Term;
  std::int64_t Count = 0;

  friend bool operator==(const TermFacet&, const TermFacet&) = default;
};

// The term buckets of one facet.
//
// The buckets in view are the ones returned, written and counted outside
// `Other`. A trim to the top n takes the buckets beyond n out of view but
// keeps them aside, out of the term lookup of the buckets in view. Merging
// adds counts over both kinds, so a term that one index cut off and another
// returned ends up with its whole count, and a later Fixup chooses the top
// buckets again over everything known. Counts held aside are always part of
// the result's `Other`.
class TermFacets {
 public:
  TermFacets() = default;

  // The buckets in view, in their current order.
  const std::vector<TermFacet>& Terms() const { return terms_; }
  // The buckets taken out of view by a trim.
  const std::vector<TermFacet>& Cut() const { return cut_; }
  std::size_t Len() const { return terms_.size(); }

  // For each bucket in order: a term already in view gets the count added;
  // otherwise the bucket is appended. Returns the sum of counts that came
  // back into view from buckets held aside (their term was cut here and is
  // now added in view), which the caller takes out of `Other`.
  std::int64_t Add(const TermFacet& bucket);
  void Add(std::initializer_list<TermFacet> buckets) {
    for (const auto& b : buckets) Add(b);
  }
  // Adds a bucket to those held aside (merged with an equal term aside).
  // When the term is in view the count goes to that bucket instead, and is
  // returned: it moved out of `Other`.
  std::int64_t AddCut(const TermFacet& bucket);

  // Keeps the first n buckets in view (n not above Len()) and takes the rest
  // aside.
  void TrimToTopN(std::size_t n);

  // Sorts the buckets in view by bucket order.
  void Sort();
  // Sorts every known bucket (in view and aside) by bucket order and keeps
  // the first `size` in view; returns the change of the sum of counts in
  // view (new minus old).
  std::int64_t Reselect(std::size_t size);

  // Bucket order of two buckets in view.
  bool Less(std::size_t i, std::size_t j) const;
  void Swap(std::size_t i, std::size_t j);

  // The JSON array of the buckets in view.
  nlohmann::json ToJSON() const;
  // Reads such an array, adding each bucket in turn (equal terms merged).
  static vesko::Result<TermFacets> FromJSON(const nlohmann::json& json);

  friend bool operator==(const TermFacets& a, const TermFacets& b) {
    return a.terms_ == b.terms_ && a.cut_ == b.cut_;
  }

 private:
  void Reindex();

  std::vector<TermFacet> terms_;
  std::vector<TermFacet> cut_;
  // term -> index into terms_ / cut_.
  std::unordered_map<std::string, std::size_t> lookup_;
  std::unordered_map<std::string, std::size_t> cut_lookup_;
};

// One numeric range bucket ("name", "min", "max", "count").
struct NumericRangeFacet {
  std::string Name;
  std::optional<double> Min;
  std::optional<double> Max;
  std::int64_t Count = 0;

  // Same bounds: both absent or both present and equal, for each bound; a
  // NaN bound is never equal.
  bool Same(const NumericRangeFacet& other) const;
  friend bool operator==(const NumericRangeFacet&, const NumericRangeFacet&) = default;
};

class NumericRangeFacets {
 public:
  // A bucket with the Same bounds as one in the list gets its count added
  // there; otherwise it is appended.
  NumericRangeFacets& Add(const NumericRangeFacet& bucket);
  std::size_t Len() const { return ranges.size(); }
  bool Less(std::size_t i, std::size_t j) const;
  void Swap(std::size_t i, std::size_t j);

  std::vector<NumericRangeFacet> ranges;
  friend bool operator==(const NumericRangeFacets&, const NumericRangeFacets&) = default;
};

// One date range bucket ("name", "start", "end", "count"); the bounds are
// RFC 3339 texts.
struct DateRangeFacet {
  std::string Name;
  std::optional<std::string> Start;
  std::optional<std::string> End;
  std::int64_t Count = 0;

  bool Same(const DateRangeFacet& other) const;
  friend bool operator==(const DateRangeFacet&, const DateRangeFacet&) = default;
};

class DateRangeFacets {
 public:
  DateRangeFacets& Add(const DateRangeFacet& bucket);
  std::size_t Len() const { return ranges.size(); }
  bool Less(std::size_t i, std::size_t j) const;
  void Swap(std::size_t i, std::size_t j);

  std::vector<DateRangeFacet> ranges;
  friend bool operator==(const DateRangeFacets&, const DateRangeFacets&) = default;
};

// The result of one facet. A result carries buckets of one kind; which kind
// is told by which list is present (a present list may be empty).
struct FacetResult {
  std::string Field;
  std::int64_t Total = 0;    // values counted
  std::int64_t Missing = 0;  // hits that gave no value
  std::int64_t Other = 0;    // counted values in no returned bucket
  std::optional<TermFacets> Terms;
  std::optional<NumericRangeFacets> NumericRanges;
  std::optional<DateRangeFacets> DateRanges;

  // Adds the result of the same facet from another index.
  void Merge(const FacetResult& other);
  // Restores bucket order and keeps at most `size` buckets, counting the
  // rest in `Other`.
  void Fixup(std::size_t size);
  std::size_t Size() const;

  nlohmann::json ToJSON() const;
  static vesko::Result<FacetResult> FromJSON(const nlohmann::json& json);

  friend bool operator==(const FacetResult&, const FacetResult&) = default;
};

// Facet name -> result; a JSON object keyed by facet name.
class FacetResults {
 public:
  // Merges each result of `other` into the result of the same name, or takes
  // it over when there is none.
  void Merge(const FacetResults& other);
  // Fixup of the named result, when there is one.
  void Fixup(std::string_view name, std::size_t size);

  nlohmann::json ToJSON() const;
  static vesko::Result<FacetResults> FromJSON(const nlohmann::json& json);

  std::map<std::string, FacetResult, std::less<>> results;
  friend bool operator==(const FacetResults&, const FacetResults&) = default;
};

}  // namespace korvi::search

#endif  // KORVI_SEARCH_FACET_FACET_RESULT_H_
