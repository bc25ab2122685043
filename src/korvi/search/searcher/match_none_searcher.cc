#include "korvi/search/searcher/match_none_searcher.h"

#include "korvi/size/size.h"

namespace korvi::search::searcher {

std::size_t MatchNoneSearcher::Size() const { return sizeof(MatchNoneSearcher) + size::SizeOfPtr; }

vesko::Result<std::unique_ptr<MatchNoneSearcher>> NewMatchNoneSearcher(korvi::IndexReader& reader) {
  return std::make_unique<MatchNoneSearcher>(&reader);
}

}  // namespace korvi::search::searcher
