/*
 * Builds a searcher that has no matches and reports its size as the object plus one pointer.
 */
#include "korvi/search/searcher/match_none_searcher.h"

#include "base/size.h"

namespace korvi::search::searcher {

std::size_t MatchNoneSearcher::Size() const { return sizeof(MatchNoneSearcher) + vesko::size::SizeOfPtr; }

vesko::Result<std::unique_ptr<MatchNoneSearcher>> NewMatchNoneSearcher(korvi::IndexReader& reader) {
  return std::make_unique<MatchNoneSearcher>(&reader);
}

}  // namespace korvi::search::searcher
