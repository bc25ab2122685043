// The searcher over every live document, with a constant score.
#ifndef KORVI_SEARCH_SEARCHER_MATCH_ALL_SEARCHER_H_
#define KORVI_SEARCH_SEARCHER_MATCH_ALL_SEARCHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "korvi/search/scorer/scorer.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::search::searcher {

// Pairs an owned id reader with a constant scorer. The id reader decides which documents come out
// and in what order; the scorer supplies the weight and takes the query norm. Closing the searcher
// closes only the id reader.
class MatchAllSearcher final : public Searcher {
 public:
  MatchAllSearcher(korvi::IndexReader* index_reader, std::unique_ptr<korvi::DocIDReader> reader,
                   scorer::ConstantScorer scorer, std::uint64_t count);

  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override;
  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override;
  vesko::Status Close() override { return reader_->Close(); }
  // Fixed when the searcher was built, so it does not shrink as matches are consumed.
  std::uint64_t Count() const override { return count_; }
  int DocumentMatchPoolSize() const override { return 1; }
  int Min() const override { return 0; }
  void SetQueryNorm(double norm) override { scorer_.SetQueryNorm(norm); }
  std::size_t Size() const override;
  double Weight() const override { return scorer_.Weight(); }

 private:
  // A raw pointer that this class never closes or deletes; the caller of the factory keeps
  // ownership of the index reader.
  korvi::IndexReader* index_reader_;
  // Must not be null: Next, Advance, Close and Size all use it unchecked.
  std::unique_ptr<korvi::DocIDReader> reader_;
  scorer::ConstantScorer scorer_;
  std::uint64_t count_;
};

vesko::Result<std::unique_ptr<MatchAllSearcher>> NewMatchAllSearcher(const korvi::SearchContext* context,
                                                                     korvi::IndexReader& reader, double boost,
                                                                     const SearcherOptions& options);

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_MATCH_ALL_SEARCHER_H_
