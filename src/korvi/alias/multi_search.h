// The fan-out search: one request run over several indexes at once, the
// answers merged into one result and cut to the requested page.
#ifndef KORVI_ALIAS_MULTI_SEARCH_H_
#define KORVI_ALIAS_MULTI_SEARCH_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "korvi/index.h"
#include "korvi/request/search_request.h"
#include "korvi/request/search_result.h"
#include "korvi/search/query/extract/presearch.h"
#include "korvi_index_api/context.h"

namespace korvi {

class Rescorer;

// Member name -> the pre-search data of that member's request.
using PerIndexPreSearchData = std::map<std::string, search::query::PreSearchDataMap, std::less<>>;

// One member's answer in a fan-out.
struct AsyncSearchResult {
  std::string Name;
  std::optional<SearchResult> Result;
  std::optional<vesko::Error> Err;
};

struct MultiSearchParams {
  // Per-member pre-search data, or none.
  const PerIndexPreSearchData* preSearchData = nullptr;
  // Fuses the merged hits when set.
  Rescorer* rescorer = nullptr;
  // Hits a pre-search phase gathered for score fusion.
  search::DocumentMatchList fusionKnnHits;
};

// Runs `request` over `indexes` at once and merges the answers (see
// FanOutSearch for which member runs where). Each
// member is asked for the first From + Size hits; the merged hits are fused
// (with a rescorer), re-sorted and cut to the page, facets are trimmed to
// their sizes, and each failing member is recorded in the result's status
// under its name. Never fails; `request` is back as given on return.
SearchResult MultiSearch(const korvi::SearchContext& context, SearchRequest& request, MultiSearchParams& params,
                         std::span<const std::shared_ptr<IndexHandle>> indexes);

// Runs `run(i)` for each member i and hands the answers to `take` on this
// thread in the order they arrive: members of few documents one after the
// other on this thread, the others at once (see FanOut), the last of them on
// this thread too. Returns once every member delivered.
void FanOutSearch(std::span<const std::shared_ptr<IndexHandle>> indexes,
                  const std::function<vesko::Result<SearchResult>(std::size_t)>& run,
                  const std::function<void(AsyncSearchResult&&)>& take);

}  // namespace korvi

#endif  // KORVI_ALIAS_MULTI_SEARCH_H_
