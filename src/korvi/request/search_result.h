// The result of a search: counts of the indexes searched, the page of hits,
// totals, facets and what a first search phase found; with the merge of the
// results of several indexes, a memory estimate and a plain-text rendering.
#ifndef KORVI_REQUEST_SEARCH_RESULT_H_
#define KORVI_REQUEST_SEARCH_RESULT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvi/request/search_request.h"
#include "korvi/search/document_match_json.h"
#include "korvi/search/facet/facet_result.h"
#include "korvi_index_api/context.h"

namespace korvi {

inline constexpr std::string_view kTotalRelationEq = "eq";
inline constexpr std::string_view kTotalRelationGte = "gte";

// Index name -> the error of that index.
using IndexErrMap = std::map<std::string, vesko::Error, std::less<>>;

struct SearchStatus {
  std::int64_t Total = 0;       // indexes searched
  std::int64_t Failed = 0;      // indexes that failed
  std::int64_t Successful = 0;  // indexes that answered
  IndexErrMap Errors;

  // Adds the counts; copies the other's errors, replacing equal names.
  void Merge(const SearchStatus& other);
};

class SearchResult {
 public:
  SearchResult() = default;
  SearchResult(SearchResult&&) = default;
  SearchResult& operator=(SearchResult&&) = default;

  SearchStatus Status;
  // The request, set when it asked for Explain. Points at the caller's
  // request, which must outlive the result (a result read from JSON owns the
  // request it read, see FromJSON).
  const SearchRequest* Request = nullptr;
  search::DocumentMatchList Hits;
  std::uint64_t Total = 0;                           // matching documents
  std::string TotalRelation{kTotalRelationEq};       // "eq" exact, "gte" lower bound
  std::uint64_t Cost = 0;                            // bytes read from the index
  double MaxScore = 0;
  std::chrono::nanoseconds Took{0};
  std::optional<search::FacetResults> Facets;
  std::optional<korvi::FieldTermSynonymMap> SynonymResult;
  std::optional<korvi::BM25Stats> BM25Stats;

  // Folds a member's result into this one: statuses, hits appended in their
  // order, totals and costs added, "gte" kept, the greater max score,
  // facets merged (or taken over when this result has none). Took, Request,
  // SynonymResult and BM25Stats are left alone.
  void Merge(SearchResult&& other);

  // Estimated memory in bytes.
  std::size_t Size() const;
  // The plain-text rendering.
  std::string String() const;

  // JSON form: "status", "request" (when set), "hits", "total_hits",
  // "total_relation", "cost", "max_score", "took" (nanoseconds), "facets",
  // "synonym_result" and "bm25_stats" (when present).
  vesko::Result<std::string> ToJSON() const;
  // Reads that form back. A "request" member is read into a request owned
  // by the result, which Request then points at.
  static vesko::Result<SearchResult> FromJSON(std::string_view json);

 private:
  std::unique_ptr<SearchRequest> owned_request_;
};

}  // namespace korvi

#endif  // KORVI_REQUEST_SEARCH_RESULT_H_
