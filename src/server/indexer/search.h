// Searching: the request and answer records that travel as JSON between the
// web application, the terminal interface, the command line, the assistant
// tools and the server, the facet records, and the snippet highlighters.
// The search itself is Indexer::Search.
#ifndef VESKO_SERVER_INDEXER_SEARCH_H_
#define VESKO_SERVER_INDEXER_SEARCH_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/search/query/query.h"
#include "server/document/document.h"
#include "server/indexer/indexer.h"
#include "server/model/history.h"

namespace korvi {
class SearchRequest;
}
namespace korvi::search {
class FacetResults;
}

namespace vesko::server::indexer {

// Load flags of the hit conversion.
inline constexpr int kLoadText = 1;     // the full stored text instead of a snippet
inline constexpr int kLoadHTML = 2;     // the page's HTML
inline constexpr int kLoadFavicon = 4;  // the favicon from the content store

// One bucket of a term or numeric-range facet.
struct TermCount {
  std::string Term;
  std::int64_t Count = 0;
  std::string Label;  // display label of a range bucket
  friend bool operator==(const TermCount&, const TermCount&) = default;
};

struct TermFacet {
  std::vector<TermCount> Terms;
  std::int64_t Other = 0;  // matching documents outside the listed buckets
  friend bool operator==(const TermFacet&, const TermFacet&) = default;
};

struct RangeCount {
  std::string Name;
  std::int64_t Count = 0;
  friend bool operator==(const RangeCount&, const RangeCount&) = default;
};

struct FacetsResult {
  std::map<std::string, TermFacet> Terms;  // term and numeric-range facets
  std::vector<RangeCount> DateHistogram;   // the date-range facet
  friend bool operator==(const FacetsResult&, const FacetsResult&) = default;
};

// One search request. The search writes into it (Sort from a directive,
// DateTo, PageKey), so it must not be shared between concurrent searches.
struct Query {
  std::string Text;
  std::string Highlight;  // "HTML", "text" or "tui"; anything else: no snippets
  std::int64_t Limit = 0;  // below 1: 100
  std::string Sort;
  std::int64_t DateFrom = 0;  // Unix seconds; 0: none
  std::int64_t DateTo = 0;
  std::uint64_t UserID = 0;
  bool SemanticEnabled = false;
  double SemanticThreshold = 0;
  double SemanticWeight = 0;
  std::string PageKey;
  bool IncludeHTML = false;
  bool IncludeText = false;
  bool Facets = false;
  std::map<std::string, std::int64_t> FacetSizes;
  bool FacetsOnly = false;
  bool MatchAll = false;
  std::vector<std::string> PriorityPatterns;
  bool userScoped = false;  // not serialised
  // Ends the search when it is done: the caller left, or the server stops
  // (not serialised). The search then fails with the token's error.
  CancelToken Cancel;

  // Restricts the search to `user`'s documents (user 0: the ownerless ones).
  void ScopeToUser(std::uint64_t user) {
    UserID = user;
    userScoped = true;
  }

  // The engine query of `text` with the date, owner and priority conditions.
  Result<korvi::search::query::QueryPtr> create(std::string_view text);
  // The update-time filter of DateFrom and DateTo; none when neither is set.
  std::optional<korvi::search::query::QueryPtr> legacyDateFilterQuery() const;

  // The JSON form; empty on failure.
  std::string ToJSON() const;
  static Result<Query> FromJSON(std::string_view json);
};

struct SemanticHit {
  std::string DocID;
  double Similarity = 0;
  std::string MatchedChunk;
  std::optional<document::Document> Document;
};

// The answer to one search.
struct Results {
  std::string Error;  // set by the server when it answers a query error
  std::uint64_t Total = 0;
  struct Query Query;
  std::vector<document::Document> Documents;
  std::vector<model::URLCount> History;
  std::string SearchDuration;
  std::string QuerySuggestion;
  std::string PageKey;
  std::vector<SemanticHit> SemanticHits;
  bool SemanticEnabled = false;
  std::optional<FacetsResult> Facets;

  std::string ToJSON() const;
  static Result<Results> FromJSON(std::string_view json);
};

// The page key of a page: its last hit's sort values as a JSON array of
// strings; and back (nothing when the key is not such an array).
std::string encodePageKey(const std::vector<std::string>& values);
std::optional<std::vector<std::string>> decodePageKey(std::string_view key);

// The query wrapped so that each pattern matching a hit's URL adds 100 to
// its score. Fails with `invalid priority rule "<pattern>": <cause>`.
Result<korvi::search::query::QueryPtr> boostPriorityURLs(korvi::search::query::QueryPtr query,
                                                         const std::vector<std::string>& patterns);

// The most one hit's address may cost to match against a priority list:
// 2,000 hits then cost a search about a second at most.
inline constexpr std::chrono::microseconds kMaxPriorityMatchCost{500};
// Compiles a priority list as searches use it (so that the first search
// after it comes into force finds it compiled) and measures its cost on a
// few addresses: fails with the compile error, or with "matching the
// patterns against one address takes more than 500 microseconds".
Status CheckPriorityPatterns(const std::vector<std::string>& patterns);

// --- facets ---
// Adds the facet requests of the facet table; `sizes` maps facet names to
// wanted bucket counts of term facets.
void addFacets(korvi::SearchRequest& request, const std::map<std::string, std::int64_t>& sizes);
FacetsResult extractFacets(const korvi::search::FacetResults& results);

// --- snippets ---
inline constexpr std::string_view kSnippetHighlighterType = "marvik_snippet";
// Registers the snippet highlighter type with the engine; safe to call more
// than once.
Status RegisterSnippetHighlighter();
// Defines one highlighter per snippet style for `length` characters and
// returns style -> highlighter name.
Result<std::map<std::string, std::string, std::less<>>> snippetStyles(std::int64_t length);

}  // namespace vesko::server::indexer

#endif  // VESKO_SERVER_INDEXER_SEARCH_H_
