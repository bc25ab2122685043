// The AND of several searchers: yields the documents on which all children
// agree, in increasing internal-id order, scored as the sum of the children's
// scores.
#ifndef KORVI_SEARCH_SEARCHER_CONJUNCTION_SEARCHER_H_
#define KORVI_SEARCH_SEARCHER_CONJUNCTION_SEARCHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "korvi/search/scorer/scorer.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::search::searcher {

class ConjunctionSearcher final : public Searcher {
 public:
  // The children sorted by Count, their query norm already applied.
  ConjunctionSearcher(IndexReader* reader, std::vector<std::unique_ptr<Searcher>> searchers, double query_norm,
                      const SearcherOptions& options);

  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, IndexInternalID id) override;
  vesko::Status Close() override;
  std::uint64_t Count() const override;
  int DocumentMatchPoolSize() const override;
  int Min() const override { return 0; }
  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override;
  void SetQueryNorm(double norm) override;
  std::size_t Size() const override;
  double Weight() const override;

 private:
  vesko::Status InitSearchers(SearchContext& ctx);
  vesko::Status AdvanceChild(SearchContext& ctx, std::size_t i, IndexInternalID id);

  IndexReader* index_reader_;
  std::vector<std::unique_ptr<Searcher>> searchers_;
  double query_norm_ = 1;
  std::vector<DocumentMatch*> currs_;
  std::size_t max_id_idx_ = 0;
  scorer::ConjunctionQueryScorer scorer_;
  bool initialized_ = false;
  SearcherOptions options_;
};

// Builds the conjunction of `searchers`, or the searcher the index answers
// the composite with. Takes ownership of the children.
vesko::Result<std::unique_ptr<Searcher>> NewConjunctionSearcher(const korvi::SearchContext* ctx,
                                                                korvi::IndexReader& reader,
                                                                std::vector<std::unique_ptr<Searcher>> searchers,
                                                                const SearcherOptions& options);

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_CONJUNCTION_SEARCHER_H_
