/*
 * Yields each id from a whole-index id reader as a match with a constant score.
 * NewMatchAllSearcher opens the id reader and takes the document count up front. Next and Advance
 * then only move that reader and hand the id to the scorer, and an empty id ends the search as a
 * null match.
 */
#include "korvi/search/searcher/match_all_searcher.h"

#include <utility>

#include "base/size.h"

namespace korvi::search::searcher {

MatchAllSearcher::MatchAllSearcher(korvi::IndexReader* index_reader, std::unique_ptr<korvi::DocIDReader> reader,
                                   scorer::ConstantScorer scorer, std::uint64_t count)
    : index_reader_(index_reader), reader_(std::move(reader)), scorer_(std::move(scorer)), count_(count) {}

vesko::Result<DocumentMatch*> MatchAllSearcher::Next(SearchContext& ctx) {
  VESKO_ASSIGN_OR_RETURN(korvi::IndexInternalID id, reader_->Next());
  if (id.empty()) return nullptr;
  return scorer_.Score(ctx, id);
}

vesko::Result<DocumentMatch*> MatchAllSearcher::Advance(SearchContext& ctx, korvi::IndexInternalID target) {
  VESKO_ASSIGN_OR_RETURN(korvi::IndexInternalID id, reader_->Advance(target));
  // The reader does the skipping; an empty id here means nothing is left at or after the target.
  if (id.empty()) return nullptr;
  return scorer_.Score(ctx, id);
}

std::size_t MatchAllSearcher::Size() const {
  std::size_t n = sizeof(MatchAllSearcher) + vesko::size::SizeOfPtr + reader_->Size();
  n += sizeof(scorer::ConstantScorer) + vesko::size::SizeOfPtr;
  // The explanation is counted only when the scorer holds one.
  if (const auto& e = scorer_.query_weight_explanation()) n += e->Size();
  return n;
}

vesko::Result<std::unique_ptr<MatchAllSearcher>> NewMatchAllSearcher(const korvi::SearchContext* /*context*/,
                                                                     korvi::IndexReader& reader, double boost,
                                                                     const SearcherOptions& options) {
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<korvi::DocIDReader> ids, reader.DocIDReaderAll());
  auto count = reader.DocCount();
  // Ids are already open here, so a failed count must close them before returning. The close
  // result is dropped so that the caller sees the count error.
  if (!count) {
    (void)ids->Close();
    return vesko::Fail(std::move(count).error());
  }
  return std::make_unique<MatchAllSearcher>(&reader, std::move(ids), scorer::ConstantScorer(1.0, boost, options),
                                            *count);
}

}  // namespace korvi::search::searcher
