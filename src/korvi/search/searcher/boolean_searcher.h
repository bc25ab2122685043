// Merges a must, a should and a must-not child into one stream of hits:
// every must hit is a candidate (without a must child the should hits are),
// the should child adds its score and is required when its minimum is not 0,
// the must-not child removes candidates.
#ifndef KORVI_SEARCH_SEARCHER_BOOLEAN_SEARCHER_H_
#define KORVI_SEARCH_SEARCHER_BOOLEAN_SEARCHER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "korvi/search/scorer/scorer.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::search::searcher {

class BooleanSearcher final : public Searcher {
 public:
  // Any child may be null.
  BooleanSearcher(IndexReader* reader, std::unique_ptr<Searcher> must, std::unique_ptr<Searcher> should,
                  std::unique_ptr<Searcher> must_not, const SearcherOptions& options);

  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override;
  // Closes every present child; the first error in the order must, should,
  // must-not.
  vesko::Status Close() override;
  std::uint64_t Count() const override;
  int DocumentMatchPoolSize() const override;
  int Min() const override { return 0; }
  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override;
  void SetQueryNorm(double norm) override;
  std::size_t Size() const override;
  double Weight() const override;
  double MaxScore() override;
  // Handed to the must child for the documents before the should child's
  // next match: there a hit scores what the must child's does.
  void SetFloor(double floor, korvi::IndexInternalID until) override;

 private:
  void PushMustFloor();

  vesko::Status InitSearchers(SearchContext& ctx);
  void UpdateCurrentID();
  vesko::Status AdvanceNextMust(SearchContext& ctx, DocumentMatch* returned);
  DocumentMatch* Join(SearchContext& ctx, bool with_should);
  // Whether the current must hit, scored, stays below the floor whatever
  // the should child adds on its document (asked of the should child's
  // BoundAt, which leaves it unmoved for Advance).
  vesko::Result<bool> ShouldOutOfReach(SearchContext& ctx);

  IndexReader* index_reader_;
  std::unique_ptr<Searcher> must_searcher_;
  std::unique_ptr<Searcher> should_searcher_;
  std::unique_ptr<Searcher> must_not_searcher_;
  double query_norm_ = 1;
  DocumentMatch* curr_must_ = nullptr;
  DocumentMatch* curr_should_ = nullptr;
  DocumentMatch* curr_must_not_ = nullptr;
  korvi::IndexInternalID current_id_;  // empty: no further candidate
  scorer::ConjunctionQueryScorer scorer_;
  std::array<DocumentMatch*, 2> matches_{};
  bool initialized_ = false;
  bool done_ = false;
  double floor_ = kNoScoreFloor;
  korvi::IndexInternalID until_;
  double top_floor_ = kNoScoreFloor;
  // An optional should child beside a must child, bounds on.
  bool bound_should_ = false;
};

// Never fails; the Result form matches the other searcher constructors.
vesko::Result<std::unique_ptr<Searcher>> NewBooleanSearcher(const korvi::SearchContext* ctx, korvi::IndexReader& reader,
                                                            std::unique_ptr<Searcher> must,
                                                            std::unique_ptr<Searcher> should,
                                                            std::unique_ptr<Searcher> must_not,
                                                            const SearcherOptions& options);

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_BOOLEAN_SEARCHER_H_
