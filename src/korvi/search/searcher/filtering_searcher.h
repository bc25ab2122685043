// Passes on only those hits of its child that an accept function keeps.
#ifndef KORVI_SEARCH_SEARCHER_FILTERING_SEARCHER_H_
#define KORVI_SEARCH_SEARCHER_FILTERING_SEARCHER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "korvi/search/search.h"

namespace korvi::search::searcher {

// True keeps the hit. Called once per candidate, in increasing id order.
using FilterFunc = std::function<bool(SearchContext& ctx, DocumentMatch* hit)>;
// The same for accept functions that read an index themselves and can fail;
// an error ends the search.
using FallibleFilterFunc = std::function<vesko::Result<bool>(SearchContext& ctx, DocumentMatch* hit)>;

class FilteringSearcher final : public Searcher {
 public:
  FilteringSearcher(std::unique_ptr<Searcher> child, FilterFunc accept)
      : child_(std::move(child)), accept_(std::move(accept)) {}
  // `on_close`, when set, runs after the child is closed (it releases what
  // the accept function reads); the child's error is reported first.
  FilteringSearcher(std::unique_ptr<Searcher> child, FallibleFilterFunc accept, std::function<vesko::Status()> on_close)
      : child_(std::move(child)), fallible_(std::move(accept)), on_close_(std::move(on_close)) {}

  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override;
  vesko::Status Close() override;
  std::uint64_t Count() const override { return child_->Count(); }
  int DocumentMatchPoolSize() const override { return child_->DocumentMatchPoolSize(); }
  int Min() const override { return child_->Min(); }
  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override;
  void SetQueryNorm(double norm) override { child_->SetQueryNorm(norm); }
  std::size_t Size() const override;
  double Weight() const override { return child_->Weight(); }

 private:
  vesko::Result<bool> Accept(SearchContext& ctx, DocumentMatch* hit) {
    if (accept_) return accept_(ctx, hit);
    return fallible_(ctx, hit);
  }

  std::unique_ptr<Searcher> child_;
  FilterFunc accept_;
  FallibleFilterFunc fallible_;
  std::function<vesko::Status()> on_close_;
};

std::unique_ptr<Searcher> NewFilteringSearcher(const korvi::SearchContext* ctx, std::unique_ptr<Searcher> child,
                                               FilterFunc accept);

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_FILTERING_SEARCHER_H_
