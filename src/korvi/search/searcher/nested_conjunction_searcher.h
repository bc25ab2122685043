// The AND over nested documents: the children must match documents that
// share one ancestor at the join depth (0 = the root document), not one
// document. When every child has a hit under the same ancestor, all those
// hits are yielded, one per document, in increasing internal-id order, hits
// of several children on one document merged (scores summed, not
// coordinated).
#ifndef KORVI_SEARCH_SEARCHER_NESTED_CONJUNCTION_SEARCHER_H_
#define KORVI_SEARCH_SEARCHER_NESTED_CONJUNCTION_SEARCHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::search::searcher {

// The hits of one ancestor's group, handed out smallest id first with the
// hits of one document merged into one.
class CoalesceQueue {
 public:
  void Enqueue(DocumentMatch* hit) { order_.push_back(hit); }
  // Sorts the queue, largest id first, so the smallest is at the end.
  void Finalize();
  // The smallest queued hit with every other hit of the same document merged
  // into it (and put back into the pool); null when empty.
  DocumentMatch* Dequeue(SearchContext& ctx);
  std::size_t Len() const { return order_.size(); }
  std::size_t Size() const;

 private:
  std::vector<DocumentMatch*> order_;
};

class NestedConjunctionSearcher final : public Searcher {
 public:
  NestedConjunctionSearcher(korvi::NestedReader* nested_reader, std::vector<std::unique_ptr<Searcher>> searchers,
                            int join_idx, const SearcherOptions& options);

  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override;
  vesko::Status Close() override;
  std::uint64_t Count() const override;
  int DocumentMatchPoolSize() const override;
  int Min() const override { return 0; }
  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override;
  void SetQueryNorm(double norm) override;
  std::size_t Size() const override;
  double Weight() const override;

  int join_idx() const { return join_idx_; }

 private:
  // The first positioning; true when some child has no hit at all.
  vesko::Result<bool> Initialize(SearchContext& ctx);
  // Reads the ancestry of child i's current hit and its key.
  vesko::Status UpdateChild(std::size_t i);
  std::uint64_t KeyOf(const std::vector<korvi::AncestorID>& ancestry, const DocumentMatch* hit) const;
  vesko::Result<DocumentMatch*> NextGroup(SearchContext& ctx);

  korvi::NestedReader* nested_reader_;
  std::vector<std::unique_ptr<Searcher>> searchers_;
  double query_norm_ = 1;
  std::vector<DocumentMatch*> currs_;
  std::vector<std::vector<korvi::AncestorID>> curr_ancestors_;
  std::vector<std::uint64_t> curr_keys_;
  bool initialized_ = false;
  // Some child had no hit at all at the first positioning: nothing can match,
  // and the children are not asked again.
  bool exhausted_ = false;
  int join_idx_;
  SearcherOptions options_;
  CoalesceQueue doc_queue_;
  std::vector<korvi::AncestorID> ancestors_;
};

// Fails with "indexReader does not support nested documents" when the reader
// lacks the nested capability. Takes ownership of the children (closed when
// construction fails).
vesko::Result<std::unique_ptr<Searcher>> NewNestedConjunctionSearcher(
    const korvi::SearchContext* ctx, korvi::IndexReader& reader, std::vector<std::unique_ptr<Searcher>> searchers,
    int join_idx, const SearcherOptions& options);

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_NESTED_CONJUNCTION_SEARCHER_H_
