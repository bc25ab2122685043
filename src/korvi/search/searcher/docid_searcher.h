// Matches a given set of documents by their external ids, with a constant
// score.
#ifndef KORVI_SEARCH_SEARCHER_DOCID_SEARCHER_H_
#define KORVI_SEARCH_SEARCHER_DOCID_SEARCHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "korvi/search/scorer/scorer.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::search::searcher {

// Keeps no position of its own: the reader is the only cursor, so Next and Advance both carry on
// from where the last call left it.
class DocIDSearcher final : public Searcher {
 public:
  // Takes over the reader, which must not be null, as Close and Size use it unchecked. The count
  // is only reported, not compared with what the reader finds.
  DocIDSearcher(std::unique_ptr<korvi::DocIDReader> reader, double boost, std::uint64_t count,
                const SearcherOptions& options)
      : reader_(std::move(reader)), scorer_(1.0, boost, options), boost_(boost), count_(count) {}

  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override;
  vesko::Status Close() override { return reader_->Close(); }
  // The number of ids asked for, found or not.
  std::uint64_t Count() const override { return count_; }
  int DocumentMatchPoolSize() const override { return 1; }
  int Min() const override { return 0; }
  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override;
  // Reaches the scorer only; Weight stays the same whatever norm is set.
  void SetQueryNorm(double norm) override { scorer_.SetQueryNorm(norm); }
  std::size_t Size() const override;
  // The square of constant 1.0 times boost: a boost of 3 gives 9. Leaving the norm out lets a
  // parent sum weights first and derive the norm from them.
  double Weight() const override { return boost_ * boost_; }

 private:
  std::unique_ptr<korvi::DocIDReader> reader_;
  scorer::ConstantScorer scorer_;
  double boost_;
  std::uint64_t count_;
};

vesko::Result<std::unique_ptr<Searcher>> NewDocIDSearcher(const korvi::SearchContext* ctx, korvi::IndexReader& reader,
                                                          std::span<const std::string> ids, double boost,
                                                          const SearcherOptions& options);

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_DOCID_SEARCHER_H_
