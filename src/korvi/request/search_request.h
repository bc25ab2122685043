// The search request of the engine: what to match, which page of hits, how
// to sort them, which facets and highlights to compute, and the values a
// first search phase or score fusion bring along. Plain data without locks;
// a request is searched by one task at a time (a search may change it while
// it runs and restores it before returning).
#ifndef KORVI_REQUEST_SEARCH_REQUEST_H_
#define KORVI_REQUEST_SEARCH_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"
#include "korvi/search/document_match.h"
#include "korvi/search/document_match_json.h"
#include "korvi/search/query/extract/presearch.h"
#include "korvi/search/query/query.h"
#include "korvi/search/shared_boundary.h"
#include "korvi/search/sort/sort.h"

namespace re2 {
class RE2;
}

namespace korvi::analysis {
class DateTimeParser;
}

namespace korvi {

// Score modes of a request besides normal scoring.
inline constexpr std::string_view kScoreModeNone = "none";
inline constexpr std::string_view kScoreModeRRF = "rrf";
inline constexpr std::string_view kScoreModeRSF = "rsf";
// Defaults of the fusion parameters.
inline constexpr std::int64_t kDefaultScoreRankConstant = 60;
// The date parser of facet date ranges that name none.
inline constexpr std::string_view kDefaultFacetDateTimeParser = "dateTimeOptional";

// Ask for highlighted fragments.
struct HighlightRequest {
  // A registered highlighter name; absent means the configured default.
  std::optional<std::string> Style;
  // Fields to highlight; absent means every field with term locations.
  std::optional<std::vector<std::string>> Fields;

  // Appends a field, creating the list when absent.
  void AddField(std::string field);
};

// Default highlighter, all matched fields.
HighlightRequest NewHighlight();
HighlightRequest NewHighlightWithStyle(std::string style);

// A numeric-range bucket of a facet: Min inclusive, Max exclusive.
struct NumericRange {
  std::string Name;
  std::optional<double> Min;
  std::optional<double> Max;
};

// A date-range bucket of a facet. Given either as times (the zero time
// leaves a side open) or as texts parsed later with the named parser.
struct DateTimeRange {
  std::string Name;
  vesko::TimePoint Start = vesko::kZeroTime;
  vesko::TimePoint End = vesko::kZeroTime;
  // Empty means the default parser "dateTimeOptional".
  std::string DateTimeParser;
  std::optional<std::string> StartString;
  std::optional<std::string> EndString;

  // The start and end: the time when set, else the parsed text when there
  // is one, else the zero time. Fails with "error parsing start date '%s'
  // for date range name '%s': %v" (or "end"). The range is not changed.
  vesko::Result<std::pair<vesko::TimePoint, vesko::TimePoint>> ParseDates(
      const analysis::DateTimeParser& parser) const;
};

// One facet to compute. Which kind it is: numeric-range when NumericRanges
// is present (even empty), else date-range when DateTimeRanges is present,
// else terms.
struct FacetRequest {
  std::int64_t Size = 0;
  std::string Field;
  std::string TermPrefix;   // terms facet: count only terms with this prefix
  std::string TermPattern;  // terms facet: count only terms matching this RE2 pattern
  std::optional<std::vector<NumericRange>> NumericRanges;
  std::optional<std::vector<DateTimeRange>> DateTimeRanges;
  // Set by Validate from TermPattern; reused by the search.
  std::shared_ptr<const re2::RE2> compiledPattern;

  void AddNumericRange(std::string name, std::optional<double> min, std::optional<double> max);
  // Times; the zero time leaves a side open.
  void AddDateTimeRange(std::string name, vesko::TimePoint start, vesko::TimePoint end);
  // Texts parsed later with the default parser.
  void AddDateTimeRangeString(std::string name, std::optional<std::string> start, std::optional<std::string> end);
  void AddDateTimeRangeStringWithParser(std::string name, std::optional<std::string> start,
                                        std::optional<std::string> end, std::string parser);
  void SetPrefixFilter(std::string prefix) { TermPrefix = std::move(prefix); }
  void SetRegexFilter(std::string pattern) { TermPattern = std::move(pattern); }

  // Compiles TermPattern and checks the ranges (first broken rule).
  vesko::Status Validate();
};

// A terms facet on `field`.
FacetRequest NewFacetRequest(std::string field, std::int64_t size);

// Facet name -> facet request.
using FacetsRequest = std::map<std::string, FacetRequest, std::less<>>;

// Validates every facet request; the first failure is returned.
vesko::Status ValidateFacets(FacetsRequest& facets);

// Score-fusion parameters; a 0 field is unset (and not written).
struct RequestParams {
  std::int64_t ScoreRankConstant = 0;
  std::int64_t ScoreWindowSize = 0;

  // "score window size must be greater than 0", "score window size must be
  // greater than or equal to Size (%d)".
  vesko::Status Validate(std::int64_t size) const;
};

// {60, from + size}.
RequestParams NewDefaultParams(std::int64_t from, std::int64_t size);

class SearchRequest;

// Sorts hits in place by a sort order: Less(i, j) is Compare of the order
// with the flags cached at construction (hit number breaks ties).
class SearchHitSorter {
 public:
  SearchHitSorter(const search::SortOrder& sort, std::span<std::unique_ptr<search::DocumentMatch>> hits);

  std::size_t Len() const { return hits.size(); }
  void Swap(std::size_t i, std::size_t j) { std::swap(hits[i], hits[j]); }
  bool Less(std::size_t i, std::size_t j) const { return LessHits(*hits[i], *hits[j]); }
  bool LessHits(const search::DocumentMatch& a, const search::DocumentMatch& b) const;

  std::span<std::unique_ptr<search::DocumentMatch>> hits;
  const search::SortOrder* sort;
  std::vector<bool> cachedScoring;
  std::vector<bool> cachedDesc;
};

inline SearchHitSorter NewSearchHitSorter(const search::SortOrder& sort,
                                          std::span<std::unique_ptr<search::DocumentMatch>> hits) {
  return SearchHitSorter(sort, hits);
}

// A routine that sorts the sorter's hits.
using HitSortFunc = std::function<void(SearchHitSorter&)>;
// The standard routine: an unstable comparison sort.
void StandardHitSort(SearchHitSorter& sorter);

class SearchRequest {
 public:
  SearchRequest();
  SearchRequest(SearchRequest&&) = default;
  SearchRequest& operator=(SearchRequest&&) = default;

  // A caller's label; written, never read back from JSON.
  std::string ClientContextID;
  search::query::QueryPtr Query;
  std::int64_t Size = 10;
  std::int64_t From = 0;
  std::optional<HighlightRequest> Highlight;
  // Stored fields to load into each hit; "*" loads all.
  std::vector<std::string> Fields;
  // Stored fields left out of the hits whatever Fields says (never from
  // JSON), so that a caller that shows only some reads none of the others
  // from the stored documents. Highlighting still reads the fields it cuts.
  std::vector<std::string> OmitFields;
  std::optional<FacetsRequest> Facets;
  bool Explain = false;
  // [score descending] by default.
  search::SortOrder Sort;
  bool IncludeLocations = false;
  // "" normal scoring, "none", "rrf" or "rsf".
  std::string Score;
  // Given as soon as present, even when empty.
  std::optional<std::vector<std::string>> SearchAfter;
  std::optional<std::vector<std::string>> SearchBefore;
  search::query::PreSearchDataMap PreSearchData;
  std::optional<RequestParams> Params;
  // Set by a fan-out search for its members' collectors (never from JSON).
  std::shared_ptr<search::SharedBoundary> Boundary;
  // Set by a fan-out search for its members (never from JSON): the hits come
  // back with their stored values and highlights still to load
  // (DocumentMatch::FieldsPending), and the fan-out loads those of its page.
  bool DeferFields = false;

  // Creates Facets when absent; replaces a facet of the same name.
  void AddFacet(std::string name, FacetRequest facet);
  // "-" prefix descending, "+" or none ascending; "_id", "_score" special.
  void SortBy(std::span<const std::string> sort);
  void SortBy(std::initializer_list<std::string> sort) {
    SortBy(std::span<const std::string>(sort.begin(), sort.size()));
  }
  void SortByCustom(search::SortOrder order) { Sort = std::move(order); }
  void SetSearchAfter(std::vector<std::string> after) { SearchAfter = std::move(after); }
  void SetSearchBefore(std::vector<std::string> before) { SearchBefore = std::move(before); }
  void AddParams(const RequestParams& params) { Params = params; }
  void SetSortFunc(HitSortFunc fn) { sortFunc_ = std::move(fn); }
  // The routine set, or StandardHitSort.
  HitSortFunc SortFunc() const;

  // Score is "rrf" or "rsf".
  bool IsScoreFusionRequested() const;

  // The first rule the request breaks (compiles facet term patterns on the
  // way, hence not const).
  vesko::Status Validate();
  // Checks the search-after (else search-before) values against the types
  // of the sort keys.
  vesko::Status ValidatePagination() const;

  // JSON form. Reading applies the defaults (size 10, from 0, sort by score
  // descending, match-none query) and the fusion parameters.
  static vesko::Result<SearchRequest> FromJSON(std::string_view json);
  vesko::Result<std::string> ToJSON() const;

 private:
  HitSortFunc sortFunc_;
};

// A request of `size` hits after skipping `from`, sorted by score
// descending; every other field empty.
SearchRequest NewSearchRequestOptions(search::query::QueryPtr query, std::int64_t size, std::int64_t from,
                                      bool explain);
// NewSearchRequestOptions(query, 10, 0, false).
SearchRequest NewSearchRequest(search::query::QueryPtr query);

// Reads "score_rank_constant" and "score_window_size" over the defaults
// {60, From + Size} of `request` and validates them against its Size. Empty
// `raw` keeps the defaults.
vesko::Result<RequestParams> ParseParams(const SearchRequest& request, std::string_view raw);

// The request one member index of a fan-out search runs: the page becomes
// the first From + Size hits, the sort keys are copied, the pre-search data
// is `pre_search_data`; the label, the fusion parameters and the sort
// routine are not carried over.
SearchRequest CopySearchRequest(const SearchRequest& request, search::query::PreSearchDataMap pre_search_data);

// Sorts `hits` by the request's sort keys (with its sort routine) when it
// has keys, then cuts them to the page [From, From + Size).
search::DocumentMatchList HitsInCurrentPage(const SearchRequest& request, search::DocumentMatchList hits);

// Turns a search-before request around (reversed sort, the position as
// search-after: the hits that precede the position are those that follow it
// in the reversed order) and back again on every way out of the search.
class SearchBeforeReversal {
 public:
  explicit SearchBeforeReversal(SearchRequest& req);
  ~SearchBeforeReversal() { Restore(nullptr); }
  SearchBeforeReversal(const SearchBeforeReversal&) = delete;
  SearchBeforeReversal& operator=(const SearchBeforeReversal&) = delete;
  bool active() const { return active_; }
  // Restores the request; with `hits`, puts them back into the request's
  // own order.
  void Restore(search::DocumentMatchList* hits);

 private:
  SearchRequest& req_;
  bool active_ = false;
};

}  // namespace korvi

#endif  // KORVI_REQUEST_SEARCH_REQUEST_H_
