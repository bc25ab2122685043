// The heap form of the disjunction: the children's current hits in a binary
// min-heap on their internal ids, so each step costs a logarithm of the
// number of children. Used above DisjunctionHeapThreshold children.
#include <algorithm>
#include <utility>

#include "base/size.h"
#include "korvi/search/scorer/scorer.h"
#include "korvi/search/searcher/disjunction_internal.h"
#include "korvi/search/searcher/disjunction_searcher.h"

namespace korvi::search::searcher {
namespace {

// One child's slot. The slots live in entries_, and heap_, matching_currs_ and aside_ pass around
// pointers to them. Outside a running step, a slot whose child still has a hit sits in exactly one
// of heap_ and matching_currs_; a slot in neither list belongs to a child that is exhausted.
struct SearcherCurr {
  Searcher* searcher = nullptr;
  DocumentMatch* curr = nullptr;
  // The child's index in the vector given to the constructor, so a score breakdown can name the
  // child whatever order the heap yields it in.
  int matching_idx = 0;
  // curr's id, kept beside the entry so heap moves compare without reaching
  // into the hits.
  korvi::IndexInternalID id;
};

// std::*_heap build max-heaps; "greater id" as less-than gives the smallest
// id on top.
bool HeapBelow(const SearcherCurr* a, const SearcherCurr* b) {
  return a->id.Compare(b->id) > 0;
}

class DisjunctionHeapSearcher final : public Searcher, public korvi::Optimizable {
 public:
  // The initialisers run in member declaration order, not in the order written here.
  // num_searchers_ comes before searchers_ and must read the parameter before the move empties it;
  // entries_ comes after searchers_ and must take its size from the member. Reordering the fields
  // breaks one or the other.
  DisjunctionHeapSearcher(IndexReader* reader, std::vector<std::unique_ptr<Searcher>> searchers, int min,
                          bool breakdown, const SearcherOptions& options)
      : index_reader_(reader),
        num_searchers_(static_cast<int>(searchers.size())),
        scorer_(options),
        min_(min),
        retrieve_score_breakdown_(breakdown),
        searchers_(std::move(searchers)),
        entries_(searchers_.size()) {
    heap_.reserve(searchers_.size());
    matching_.reserve(searchers_.size());
    matching_idxs_.reserve(searchers_.size());
    matching_currs_.reserve(searchers_.size());
    query_norm_ = ApplyQueryNorm(searchers_);
  }

  ~DisjunctionHeapSearcher() override = default;

  // On entry the matching lists hold the group for the smallest pending id. A group with at least
  // min_ members is scored, a smaller one is discarded, and either way its children step forward
  // before UpdateMatches gathers the next group. With min_ 2 and current ids 4, 5, 5, the lone 4
  // is recycled and 5 is returned. Null means every child has run out.
  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override {
    if (!initialized_) VESKO_RETURN_IF_ERROR(InitSearchers(ctx));
    DocumentMatch* rv = nullptr;
    while (rv == nullptr && !matching_.empty()) {
      if (static_cast<int>(matching_.size()) >= min_) {
        if (retrieve_score_breakdown_) {
          // The entries carry the caller's positions already.
          rv = scorer_.ScoreAndExplBreakdown(ctx, matching_, matching_idxs_, {}, num_searchers_);
        } else {
          rv = scorer_.Score(ctx, matching_, static_cast<int>(matching_.size()), num_searchers_);
        }
      }
      for (SearcherCurr* entry : matching_currs_) {
        // The returned hit now belongs to the caller, so it must stay out of the pool; the other
        // hits of the group were needed only for scoring and can be reused.
        if (entry->curr != rv) ctx.DocumentMatchPool->Put(entry->curr);
        entry->curr = nullptr;
        VESKO_ASSIGN_OR_RETURN(entry->curr, entry->searcher->Next(ctx));
        if (entry->curr != nullptr) {
          // The key is refreshed before Push because HeapBelow compares the stored id, not the
          // hit.
          entry->id = entry->curr->IndexInternalID;
          Push(entry);
        }
      }
      // Entries whose child ran out are dropped for good.
      matching_currs_.clear();
      UpdateMatches();
    }
    return rv;
  }

  // The pending group has not been returned yet, so it goes back into the heap and competes again.
  // Children behind the target are then advanced, and Next scores what UpdateMatches gathers. With
  // children at 1, 2 and 3 and target 4, all three move; if they land on 5, 6 and 20, the result
  // is 5. A target at or below the smallest id moves no child here, so the pending group is simply
  // rebuilt.
  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override {
    if (!initialized_) VESKO_RETURN_IF_ERROR(InitSearchers(ctx));
    for (SearcherCurr* entry : matching_currs_) Push(entry);
    matching_.clear();
    matching_idxs_.clear();
    matching_currs_.clear();
    aside_.clear();
    // The top has the smallest id, so once it reaches the target every other entry has too.
    while (!heap_.empty() && heap_.front()->id.Compare(id) < 0) {
      SearcherCurr* entry = Pop();
      ctx.DocumentMatchPool->Put(entry->curr);
      entry->curr = nullptr;
      auto next = entry->searcher->Advance(ctx, id);
      if (!next) {
        // Keep the heap consistent for Close and Size; the caller abandons
        // the searcher anyway.
        for (SearcherCurr* e : aside_) Push(e);
        aside_.clear();
        return std::unexpected(std::move(next).error());
      }
      entry->curr = *next;
      if (entry->curr != nullptr) {
        entry->id = entry->curr->IndexInternalID;
        aside_.push_back(entry);
      }
    }
    for (SearcherCurr* e : aside_) Push(e);
    aside_.clear();
    UpdateMatches();
    return Next(ctx);
  }

  // Works on searchers_ rather than on the heap, so children whose entries were dropped are closed
  // as well.
  vesko::Status Close() override { return CloseEach(searchers_); }
  std::uint64_t Count() const override { return SumCount(searchers_); }
  int DocumentMatchPoolSize() const override { return PoolSizeOf(searchers_); }
  int Min() const override { return min_; }
  void SetQueryNorm(double norm) override {
    for (auto& s : searchers_) s->SetQueryNorm(norm);
  }
  double Weight() const override { return SumWeight(searchers_); }

  std::size_t Size() const override {
    std::size_t rv = sizeof(DisjunctionHeapSearcher) + vesko::size::SizeOfPtr + scorer_.Size();
    for (const auto& s : searchers_) rv += s->Size();
    for (const DocumentMatch* d : matching_) {
      if (d != nullptr) rv += d->Size();
    }
    for (const SearcherCurr* e : heap_) {
      rv += sizeof(SearcherCurr);
      if (e->curr != nullptr) rv += e->curr->Size();
    }
    // The hits of the current group were already added through matching_, so just the slots and
    // positions are counted here.
    rv += matching_currs_.size() * sizeof(SearcherCurr) + matching_idxs_.size() * vesko::size::SizeOfInt;
    return rv;
  }

  vesko::Result<std::shared_ptr<korvi::OptimizableContext>> Optimize(
      std::string_view kind, std::shared_ptr<korvi::OptimizableContext> octx) override {
    return OptimizeSingleChild(searchers_, kind, std::move(octx));
  }

 private:
  // The entry's id must already be that of its current hit and must not change while the entry is
  // in the heap, or the heap order breaks.
  void Push(SearcherCurr* entry) {
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), HeapBelow);
  }
  // Needs a non-empty heap. pop_heap moves the entry with the smallest id to the back, where it
  // can be removed without disturbing the rest.
  SearcherCurr* Pop() {
    std::pop_heap(heap_.begin(), heap_.end(), HeapBelow);
    SearcherCurr* top = heap_.back();
    heap_.pop_back();
    return top;
  }

  vesko::Status InitSearchers(SearchContext& ctx) {
    for (std::size_t i = 0; i < searchers_.size(); ++i) {
      VESKO_ASSIGN_OR_RETURN(DocumentMatch * curr, searchers_[i]->Next(ctx));
      if (curr == nullptr) continue;  // a child without a first hit is dropped
      SearcherCurr& entry = entries_[i];
      entry.searcher = searchers_[i].get();
      entry.curr = curr;
      entry.matching_idx = static_cast<int>(i);
      entry.id = curr->IndexInternalID;
      Push(&entry);
    }
    UpdateMatches();
    // Set even when no child had a hit: the matching lists are then empty and Next returns null
    // without asking the children again.
    initialized_ = true;
    return vesko::Ok();
  }

  // Moves every entry that shares the smallest id from the heap to the matching lists. With ids 4,
  // 6, 4 the two 4s form the group and 6 stays behind. An empty heap leaves the lists empty, which
  // is how Next recognises the end.
  void UpdateMatches() {
    matching_.clear();
    matching_currs_.clear();
    matching_idxs_.clear();
    if (heap_.empty()) return;
    SearcherCurr* first = Pop();
    matching_.push_back(first->curr);
    matching_currs_.push_back(first);
    matching_idxs_.push_back(first->matching_idx);
    while (!heap_.empty() && heap_.front()->id.Equals(first->id)) {
      SearcherCurr* e = Pop();
      matching_.push_back(e->curr);
      matching_currs_.push_back(e);
      matching_idxs_.push_back(e->matching_idx);
    }
  }

  IndexReader* index_reader_;
  int num_searchers_;
  scorer::DisjunctionQueryScorer scorer_;
  // A value of 0 acts like 1, since a group that reaches the test has at least one member.
  int min_;
  double query_norm_ = 1;
  bool retrieve_score_breakdown_;
  bool initialized_ = false;
  std::vector<std::unique_ptr<Searcher>> searchers_;
  std::vector<SearcherCurr> entries_;  // one per child, never reallocated
  std::vector<SearcherCurr*> heap_;
  // matching_, matching_idxs_ and matching_currs_ run in parallel: the same index in each refers
  // to the same child.
  std::vector<DocumentMatch*> matching_;
  std::vector<int> matching_idxs_;
  std::vector<SearcherCurr*> matching_currs_;
  // Holds entries already moved by the running Advance; empty between calls.
  std::vector<SearcherCurr*> aside_;
};

}  // namespace

vesko::Result<std::unique_ptr<Searcher>> NewDisjunctionHeapSearcher(
    const korvi::SearchContext* ctx, korvi::IndexReader& reader, std::vector<std::unique_ptr<Searcher>> searchers,
    double min, const SearcherOptions& options, bool limit) {
  if (limit && TooManyClauses(searchers.size())) {
    // The children were handed over by value and are destroyed on return, so a refusal has to
    // close them first.
    CloseAll(searchers);
    return std::unexpected(TooManyClausesErr("", searchers.size()));
  }
  const bool breakdown = ctx != nullptr && ctx->include_score_breakdown;
  return std::make_unique<DisjunctionHeapSearcher>(&reader, std::move(searchers), MinClauses(min), breakdown,
                                                   options);
}

}  // namespace korvi::search::searcher
