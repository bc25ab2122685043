/*
 * Pulls hits from the child and returns those that Accept keeps, handing each rejected one back to
 * the context's pool.
 */
#include "korvi/search/searcher/filtering_searcher.h"

#include <utility>

#include "base/size.h"

namespace korvi::search::searcher {

vesko::Result<DocumentMatch*> FilteringSearcher::Next(SearchContext& ctx) {
  VESKO_ASSIGN_OR_RETURN(DocumentMatch * next, child_->Next(ctx));
  while (next != nullptr) {
    VESKO_ASSIGN_OR_RETURN(bool keep, Accept(ctx, next));
    if (keep) return next;
    // Rejected hits go back before the next pull, so a long run of them doesn't drain the pool.
    ctx.DocumentMatchPool->Put(next);
    VESKO_ASSIGN_OR_RETURN(next, child_->Next(ctx));
  }
  return nullptr;
}

vesko::Result<DocumentMatch*> FilteringSearcher::Advance(SearchContext& ctx, korvi::IndexInternalID id) {
  VESKO_ASSIGN_OR_RETURN(DocumentMatch * adv, child_->Advance(ctx, id));
  if (adv == nullptr) return nullptr;
  VESKO_ASSIGN_OR_RETURN(bool keep, Accept(ctx, adv));
  if (keep) return adv;
  ctx.DocumentMatchPool->Put(adv);
  // The hit Advance landed on was rejected, so the search goes on from the child's new position.
  return Next(ctx);
}

vesko::Status FilteringSearcher::Close() {
  vesko::Status st = child_->Close();
  // Runs even when the child failed to close; its error is reported only if the child closed
  // without one.
  if (on_close_) {
    vesko::Status extra = on_close_();
    if (st && !extra) return extra;
  }
  return st;
}

std::size_t FilteringSearcher::Size() const {
  return sizeof(FilteringSearcher) + vesko::size::SizeOfPtr + child_->Size();
}

std::unique_ptr<Searcher> NewFilteringSearcher(const korvi::SearchContext* /*ctx*/, std::unique_ptr<Searcher> child,
                                               FilterFunc accept) {
  return std::make_unique<FilteringSearcher>(std::move(child), std::move(accept));
}

}  // namespace korvi::search::searcher
