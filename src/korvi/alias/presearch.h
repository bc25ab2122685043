// The statistics phase before a fan-out search: scoring that needs numbers
// of the whole alias (BM25 with global scoring: document count and field
// cardinalities; synonym search: the synonyms of the query's terms in any
// member) first asks every member for them, sums and unites the answers,
// and hands every member the same data with its request.
#ifndef KORVI_ALIAS_PRESEARCH_H_
#define KORVI_ALIAS_PRESEARCH_H_

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "korvi/alias/multi_search.h"
#include "korvi/index.h"
#include "korvi/mapping/mapping.h"
#include "korvi/request/search_request.h"
#include "korvi/request/search_result.h"
#include "korvi_index_api/context.h"

namespace korvi {

class Rescorer;

// The search type that asks for BM25 statistics of the whole alias.
inline constexpr std::string_view kGlobalScoring = "_global_scoring";

// What a pre-search phase collects.
struct PreSearchFlags {
  bool knn = false;  // vector hits; this engine has no vector queries
  bool synonyms = false;
  bool bm25 = false;

  std::string String() const;
};

using IndexList = std::span<const std::shared_ptr<IndexHandle>>;

bool IsMatchNoneQuery(const search::query::QueryPtr& query);
bool IsBM25Enabled(const mapping::IndexMappingImpl* mapping);

// Whether a search over several members needs a pre-search phase, and
// which data it collects; none when it needs none.
vesko::Result<std::optional<PreSearchFlags>> PreSearchRequired(const korvi::SearchContext& context,
                                                               const SearchRequest& request,
                                                               const mapping::IndexMappingImpl* mapping);

// Runs the pre-search phase: the request's query alone, marked as a
// pre-search in the context, over every member.
SearchResult PreSearch(const korvi::SearchContext& context, const SearchRequest& request,
                       const PreSearchFlags& flags, IndexList indexes);

// The pre-search fan-out: every member's statistics, summed into one result
// without hits. When any member fails, the result counts every member as
// failed and holds no statistics.
SearchResult PreSearchDataSearch(const korvi::SearchContext& context, const SearchRequest& request,
                                 const PreSearchFlags& flags, IndexList indexes);

// Folds members' pre-search answers into the aggregate.
class PreSearchResultProcessor {
 public:
  virtual ~PreSearchResultProcessor() = default;
  virtual void Add(SearchResult& result, std::string_view index_name) = 0;
  virtual void Finalize(SearchResult& result) = 0;
};

// The processor for `flags`; none without flags or request, or when no flag
// is set.
std::unique_ptr<PreSearchResultProcessor> CreatePreSearchResultProcessor(const SearchRequest* request,
                                                                         const PreSearchFlags* flags);

// Every member's data from the pre-search answer. Fails with "invalid
// input, flags: ..., preSearchResult: ..." without flags or answer.
vesko::Result<PerIndexPreSearchData> ConstructPreSearchData(const SearchRequest& request,
                                                            const PreSearchFlags* flags,
                                                            const SearchResult* pre_search_result,
                                                            IndexList indexes);

// ConstructPreSearchData, with the answer's hits taken out as fusion hits
// when a rescorer is given and vector hits were collected.
vesko::Result<std::pair<PerIndexPreSearchData, search::DocumentMatchList>> ConstructPreSearchDataAndFusionKnnHits(
    const SearchRequest& request, const PreSearchFlags* flags, SearchResult* pre_search_result,
    const Rescorer* rescorer, IndexList indexes);

// Passes the request's pre-search data on to the members of a nested alias:
// synonyms and BM25 statistics as they are, vector hits as empty lists,
// anything else dropped.
PerIndexPreSearchData RedistributePreSearchData(const SearchRequest& request, IndexList indexes);

}  // namespace korvi

#endif  // KORVI_ALIAS_PRESEARCH_H_
