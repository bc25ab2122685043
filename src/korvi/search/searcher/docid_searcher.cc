/*
 * Turns internal ids from an index reader into constant-score hits. The factory opens a reader
 * limited to the given external ids; Next and Advance each pull one id from it and hand that to
 * the scorer.
 */
#include "korvi/search/searcher/docid_searcher.h"

#include <utility>

#include "base/size.h"

namespace korvi::search::searcher {

vesko::Result<DocumentMatch*> DocIDSearcher::Next(SearchContext& ctx) {
  VESKO_ASSIGN_OR_RETURN(korvi::IndexInternalID id, reader_->Next());
  // An empty id becomes a null hit, so the scorer is not called for it.
  if (id.empty()) return nullptr;
  return scorer_.Score(ctx, id);
}

vesko::Result<DocumentMatch*> DocIDSearcher::Advance(SearchContext& ctx, korvi::IndexInternalID target) {
  VESKO_ASSIGN_OR_RETURN(korvi::IndexInternalID id, reader_->Advance(target));
  if (id.empty()) return nullptr;
  return scorer_.Score(ctx, id);
}

std::size_t DocIDSearcher::Size() const {
  return sizeof(DocIDSearcher) + vesko::size::SizeOfPtr + reader_->Size() + scorer_.Size();
}

vesko::Result<std::unique_ptr<Searcher>> NewDocIDSearcher(const korvi::SearchContext* /*ctx*/, korvi::IndexReader& reader,
                                                          std::span<const std::string> ids, double boost,
                                                          const SearcherOptions& options) {
  VESKO_ASSIGN_OR_RETURN(auto ids_reader, reader.DocIDReaderOnly(ids));
  // A repeated id counts each time: {a, a, b} gives a count of 3.
  return std::make_unique<DocIDSearcher>(std::move(ids_reader), boost, ids.size(), options);
}

}  // namespace korvi::search::searcher
