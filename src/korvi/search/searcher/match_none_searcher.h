// The searcher that matches nothing.
#ifndef KORVI_SEARCH_SEARCHER_MATCH_NONE_SEARCHER_H_
#define KORVI_SEARCH_SEARCHER_MATCH_NONE_SEARCHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "korvi/search/search.h"
#include "korvi_index_api/index.h"

namespace korvi::search::searcher {

// Holds no cursor and no scorer, so each call has a fixed answer: Next and Advance report the end
// at once, whatever the target, and Close always succeeds.
class MatchNoneSearcher final : public Searcher {
 public:
  explicit MatchNoneSearcher(korvi::IndexReader* index_reader) : index_reader_(index_reader) {}

  vesko::Result<DocumentMatch*> Next(SearchContext&) override { return nullptr; }
  vesko::Result<DocumentMatch*> Advance(SearchContext&, korvi::IndexInternalID) override { return nullptr; }
  vesko::Status Close() override { return vesko::Ok(); }
  std::uint64_t Count() const override { return 0; }
  // Zero because no match is ever produced, so no pooled match is needed on its behalf.
  int DocumentMatchPoolSize() const override { return 0; }
  int Min() const override { return 0; }
  // The norm can be ignored, since there is no score for it to scale.
  void SetQueryNorm(double) override {}
  std::size_t Size() const override;
  double Weight() const override { return 0; }

 private:
  [[maybe_unused]] korvi::IndexReader* index_reader_;
};

vesko::Result<std::unique_ptr<MatchNoneSearcher>> NewMatchNoneSearcher(korvi::IndexReader& reader);

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_MATCH_NONE_SEARCHER_H_
