/*
 * Joins hits of several child searchers when they fall under a common ancestor instead of on one
 * document. The current child hits live in currs_, with their ancestry and join key in parallel
 * vectors; a key is the id of the ancestor at the join depth. NextGroup moves lagging children
 * forward until the keys agree, gathers that group into doc_queue_ and hands it out one document
 * per call. Next and Advance both position the children through Initialize on first use. Matches
 * that are dropped or merged go back to the context's pool, while returned ones pass to the
 * caller.
 */
#include "korvi/search/searcher/nested_conjunction_searcher.h"

#include <algorithm>
#include <utility>

#include "base/size.h"
#include "korvi/search/searcher/disjunction_internal.h"
#include "korvi/search/searcher/disjunction_searcher.h"

namespace korvi::search::searcher {

// Must run after the last Enqueue and before the first Dequeue, which pops from the back and
// merges neighbours, so equal ids have to be adjacent. The sort is not stable: which of several
// hits on one document survives the merge is unspecified.
void CoalesceQueue::Finalize() {
  std::sort(order_.begin(), order_.end(), [](const DocumentMatch* a, const DocumentMatch* b) {
    return a->IndexInternalID.Compare(b->IndexInternalID) > 0;
  });
}

DocumentMatch* CoalesceQueue::Dequeue(SearchContext& ctx) {
  if (order_.empty()) return nullptr;
  DocumentMatch* rv = order_.back();
  order_.pop_back();
  while (!order_.empty() && order_.back()->IndexInternalID.Equals(rv->IndexInternalID)) {
    DocumentMatch* other = order_.back();
    order_.pop_back();
    // Hits on one document with scores 1 and 2 become one match of score 3. Explanation and
    // locations must be taken over before other returns to the pool, where it can be reused.
    rv->Score += other->Score;
    rv->Expl = Explanation::MergeWith(std::move(rv->Expl), other->Expl);
    rv->AppendLocationsOf(*other);
    ctx.DocumentMatchPool->Put(other);
  }
  return rv;
}

std::size_t CoalesceQueue::Size() const {
  std::size_t rv = sizeof(CoalesceQueue);
  for (const DocumentMatch* d : order_) rv += vesko::size::SizeOfPtr + d->Size();
  return rv;
}

// searchers_ is declared before the per-child vectors, so their sizes come from the vector already
// moved in, not from the emptied parameter. The reader is held as a raw pointer and must outlive
// this searcher.
NestedConjunctionSearcher::NestedConjunctionSearcher(korvi::NestedReader* nested_reader,
                                                     std::vector<std::unique_ptr<Searcher>> searchers, int join_idx,
                                                     const SearcherOptions& options)
    : nested_reader_(nested_reader),
      searchers_(std::move(searchers)),
      currs_(searchers_.size(), nullptr),
      curr_ancestors_(searchers_.size()),
      curr_keys_(searchers_.size(), 0),
      join_idx_(join_idx),
      options_(options) {
  query_norm_ = ApplyQueryNorm(searchers_);
}

// An ancestry runs from the document itself to its root, so the index counts back from the end.
// For the ancestry 5, 4, 3, join depth 0 gives key 3 and depth 1 gives key 4. With no ancestry the
// hit's own id is the key.
std::uint64_t NestedConjunctionSearcher::KeyOf(const std::vector<korvi::AncestorID>& ancestry,
                                               const DocumentMatch* hit) const {
  const std::size_t len = ancestry.size();
  if (len == 0) return hit->IndexInternalID.Value();
  // A hit shallower than the join depth (met after the first positioning)
  // is keyed by itself: it can only join hits on the same document.
  const std::size_t depth = std::min<std::size_t>(static_cast<std::size_t>(std::max(join_idx_, 0)), len - 1);
  return ancestry[len - 1 - depth].value();
}

// Call this whenever currs_[i] has become a new non-null hit: NextGroup compares the keys and
// Advance reads the ancestry length, so both must describe the current hit.
vesko::Status NestedConjunctionSearcher::UpdateChild(std::size_t i) {
  VESKO_ASSIGN_OR_RETURN(curr_ancestors_[i],
                         nested_reader_->Ancestors(currs_[i]->IndexInternalID, std::move(curr_ancestors_[i])));
  curr_keys_[i] = KeyOf(curr_ancestors_[i], currs_[i]);
  return vesko::Ok();
}

vesko::Result<bool> NestedConjunctionSearcher::Initialize(SearchContext& ctx) {
  for (std::size_t i = 0; i < searchers_.size(); ++i) {
    ctx.DocumentMatchPool->Put(currs_[i]);
    currs_[i] = nullptr;
    VESKO_ASSIGN_OR_RETURN(currs_[i], searchers_[i]->Next(ctx));
    if (currs_[i] == nullptr) return true;
    VESKO_ASSIGN_OR_RETURN(curr_ancestors_[i],
                           nested_reader_->Ancestors(currs_[i]->IndexInternalID, std::move(curr_ancestors_[i])));
    const int len = static_cast<int>(curr_ancestors_[i].size());
    // A first hit that is too shallow lowers the join depth for the whole searcher: an ancestry of
    // length 1 turns depth 3 into 0.
    if (len > 0 && join_idx_ >= len) join_idx_ = len - 1;
  }
  // The keys wait for the end of the loop, since a later child may still lower join_idx_ and so
  // change the keys of earlier ones.
  for (std::size_t j = 0; j < searchers_.size(); ++j) curr_keys_[j] = KeyOf(curr_ancestors_[j], currs_[j]);
  initialized_ = true;
  return false;
}

vesko::Result<DocumentMatch*> NestedConjunctionSearcher::NextGroup(SearchContext& ctx) {
  // Finish the group already gathered first, even if children ran out while it was being
  // collected.
  if (doc_queue_.Len() > 0) return doc_queue_.Dequeue(ctx);
  if (searchers_.empty()) return nullptr;
  for (;;) {
    // A null slot means that child has run out, so no further group can form. This check must
    // precede the use of curr_keys_, whose entry for such a child is stale.
    for (const DocumentMatch* c : currs_) {
      if (c == nullptr) return nullptr;
    }
    const std::uint64_t max_key = *std::max_element(curr_keys_.begin(), curr_keys_.end());
    bool all_equal = true;
    for (std::size_t i = 0; i < searchers_.size(); ++i) {
      if (curr_keys_[i] < max_key) {
        ctx.DocumentMatchPool->Put(currs_[i]);
        currs_[i] = nullptr;
        // With keys 0 and 3, the child on key 0 is sent to document 3 and may land on a descendant
        // such as 4, whose key is 3 as well.
        VESKO_ASSIGN_OR_RETURN(currs_[i], searchers_[i]->Advance(ctx, korvi::AncestorID(max_key).ToIndexInternalID()));
        if (currs_[i] == nullptr) return nullptr;
        VESKO_RETURN_IF_ERROR(UpdateChild(i));
      }
      // A child may also land beyond max_key; the next round then starts from that larger key.
      if (curr_keys_[i] != max_key) all_equal = false;
    }
    if (!all_equal) continue;
    // Every child sits under the ancestor max_key: gather the whole group.
    for (std::size_t i = 0; i < searchers_.size(); ++i) {
      // One child can have several hits under the same ancestor, so they are taken until its key
      // changes. Afterwards the slot holds the first hit of a later group, or null.
      while (currs_[i] != nullptr && curr_keys_[i] == max_key) {
        doc_queue_.Enqueue(currs_[i]);
        currs_[i] = nullptr;
        VESKO_ASSIGN_OR_RETURN(currs_[i], searchers_[i]->Next(ctx));
        if (currs_[i] != nullptr) VESKO_RETURN_IF_ERROR(UpdateChild(i));
      }
    }
    doc_queue_.Finalize();
    return doc_queue_.Dequeue(ctx);
  }
}

vesko::Result<DocumentMatch*> NestedConjunctionSearcher::Next(SearchContext& ctx) {
  if (exhausted_) return nullptr;
  if (!initialized_) {
    VESKO_ASSIGN_OR_RETURN(exhausted_, Initialize(ctx));
    if (exhausted_) return nullptr;
  }
  return NextGroup(ctx);
}

vesko::Result<DocumentMatch*> NestedConjunctionSearcher::Advance(SearchContext& ctx, korvi::IndexInternalID id) {
  if (exhausted_) return nullptr;
  if (!initialized_) {
    VESKO_ASSIGN_OR_RETURN(exhausted_, Initialize(ctx));
    if (exhausted_) return nullptr;
  }
  // Hits left over from the current group come first: with 1 and 2 still queued, advancing to 2
  // puts 1 back into the pool and returns 2.
  while (doc_queue_.Len() > 0) {
    DocumentMatch* d = doc_queue_.Dequeue(ctx);
    if (d->IndexInternalID.Compare(id) >= 0) return d;
    ctx.DocumentMatchPool->Put(d);
  }
  VESKO_ASSIGN_OR_RETURN(ancestors_, nested_reader_->Ancestors(id, std::move(ancestors_)));
  const std::size_t t = ancestors_.size();
  for (std::size_t i = 0; i < searchers_.size(); ++i) {
    if (currs_[i] == nullptr) return nullptr;
    const std::size_t c = curr_ancestors_[i].size();
    // Aim at the ancestor of `id` at the depth of the child's current hit,
    // so that no document of the group `id` belongs to is skipped.
    korvi::IndexInternalID target = id;
    // For an id with ancestry 5, 4, 3 and a child hit whose ancestry has length 2, t - c is 1 and
    // the target is 4. If id is shallower than the hit, id itself stays the target.
    if (c > 0 && t >= c) target = ancestors_[t - c].ToIndexInternalID();
    if (currs_[i]->IndexInternalID.Compare(target) < 0) {
      ctx.DocumentMatchPool->Put(currs_[i]);
      currs_[i] = nullptr;
      VESKO_ASSIGN_OR_RETURN(currs_[i], searchers_[i]->Advance(ctx, target));
      if (currs_[i] == nullptr) return nullptr;
      VESKO_RETURN_IF_ERROR(UpdateChild(i));
    }
  }
  // A target can be an ancestor of id, so the group may begin before id: when advancing to 5, a
  // hit on 4 is put back and 5 is returned.
  for (;;) {
    VESKO_ASSIGN_OR_RETURN(DocumentMatch * d, NextGroup(ctx));
    if (d == nullptr || d->IndexInternalID.Compare(id) >= 0) return d;
    ctx.DocumentMatchPool->Put(d);
  }
}

vesko::Status NestedConjunctionSearcher::Close() { return CloseEach(searchers_); }
std::uint64_t NestedConjunctionSearcher::Count() const { return SumCount(searchers_); }
int NestedConjunctionSearcher::DocumentMatchPoolSize() const { return PoolSizeOf(searchers_); }
double NestedConjunctionSearcher::Weight() const { return SumWeight(searchers_); }

void NestedConjunctionSearcher::SetQueryNorm(double norm) {
  for (auto& s : searchers_) s->SetQueryNorm(norm);
}

std::size_t NestedConjunctionSearcher::Size() const {
  std::size_t rv = sizeof(NestedConjunctionSearcher) + vesko::size::SizeOfPtr;
  for (const auto& s : searchers_) rv += s->Size();
  for (const DocumentMatch* d : currs_) {
    if (d != nullptr) rv += d->Size();
  }
  return rv;
}

vesko::Result<std::unique_ptr<Searcher>> NewNestedConjunctionSearcher(
    const korvi::SearchContext* /*ctx*/, korvi::IndexReader& reader, std::vector<std::unique_ptr<Searcher>> searchers,
    int join_idx, const SearcherOptions& options) {
  auto* nested = dynamic_cast<korvi::NestedReader*>(&reader);
  if (nested == nullptr) {
    // The children were taken over by value and the caller can no longer reach them, so they are
    // closed here before failing.
    CloseAll(searchers);
    return vesko::Fail("indexReader does not support nested documents");
  }
  return std::make_unique<NestedConjunctionSearcher>(nested, std::move(searchers), join_idx, options);
}

}  // namespace korvi::search::searcher
