/*
 * Orders hits and keeps the best of them for a top-N page. HitCompare supplies one order, first
 * differing key first and arrival number last, and both stores consult it for every placement. A
 * hit enters through AddNotExceedingSize, which hands back the hit pushed out, if there is one, so
 * the caller can reuse or remember it. After the last hit, Final cuts off the skipped ones and
 * runs the fixup on the rest. The stores hold plain pointers and free nothing.
 */
#include "korvi/search/collector/store.h"

#include <algorithm>
#include <utility>

namespace korvi::search::collector {

HitCompare::HitCompare(const SortOrder* order, const std::vector<bool>* scoring, const std::vector<bool>* desc,
                       const std::vector<bool>* id_keys, const HitIDSource* ids)
    : order_(order), scoring_(scoring), desc_(desc), id_keys_(id_keys), ids_(ids) {
  // With packed_ok_ left false, CompareWithIDs reads the vectors key by key instead; without ids
  // it is not called at all.
  if (ids_ == nullptr || scoring_->size() > kPackedKeys || desc_->size() < scoring_->size() ||
      id_keys_->size() < scoring_->size()) {
    return;
  }
  packed_count_ = static_cast<std::uint8_t>(scoring_->size());
  for (std::size_t k = 0; k < packed_count_; ++k) {
    // A descending id key packs to 2 | 4 = 6, an ascending score key to 1. The flags are copied,
    // so a later change to the vectors would not reach this path.
    packed_[k] = static_cast<std::uint8_t>(((*scoring_)[k] ? kPackedScore : 0) | ((*id_keys_)[k] ? kPackedID : 0) |
                                           ((*desc_)[k] ? kPackedDesc : 0));
  }
  packed_ok_ = true;
}

int HitCompare::CompareWithIDs(const DocumentMatch& a, const DocumentMatch& b) const {
  if (packed_ok_) {
    for (std::size_t k = 0; k < packed_count_; ++k) {
      const std::uint8_t mode = packed_[k];
      int c;
      // Score is tested first, so a key marked both ways compares by score. A NaN score is neither
      // below nor above and ties.
      if ((mode & kPackedScore) != 0) {
        c = a.Score < b.Score ? -1 : (a.Score > b.Score ? 1 : 0);
      } else if ((mode & kPackedID) != 0) {
        c = CompareSortValues(ids_->KeyID(a, k), ids_->KeyID(b, k));
      } else {
        c = CompareSortValues(k < a.Sort.size() ? std::string_view(a.Sort[k]) : std::string_view(),
                              k < b.Sort.size() ? std::string_view(b.Sort[k]) : std::string_view());
      }
      if (c != 0) return (mode & kPackedDesc) != 0 ? -c : c;
    }
    // Arrival is not turned around by a descending key: the earlier hit wins either way.
    if (a.HitNumber == b.HitNumber) return 0;
    return a.HitNumber < b.HitNumber ? -1 : 1;
  }
  // As SortOrder::Compare, the id keys' values taken from ids_.
  const std::size_t n = scoring_->size();
  for (std::size_t k = 0; k < n; ++k) {
    int c;
    if ((*scoring_)[k]) {
      c = a.Score < b.Score ? -1 : (a.Score > b.Score ? 1 : 0);
    } else {
      std::string_view x, y;
      if ((*id_keys_)[k]) {
        x = ids_->KeyID(a, k);
        y = ids_->KeyID(b, k);
      } else {
        if (k < a.Sort.size()) x = a.Sort[k];
        if (k < b.Sort.size()) y = b.Sort[k];
      }
      c = CompareSortValues(x, y);
    }
    if (c != 0) return (*desc_)[k] ? -c : c;
  }
  if (a.HitNumber == b.HitNumber) return 0;
  return a.HitNumber < b.HitNumber ? -1 : 1;
}

// ---- sorted list ----

CollectStoreSlice::CollectStoreSlice(std::size_t capacity, HitCompare compare) : compare_(compare) {
  slice_.reserve(capacity);
}

DocumentMatch* CollectStoreSlice::AddNotExceedingSize(DocumentMatch* hit, std::size_t size) {
  // After every held hit that sorts before the new one or equal to it, so
  // that equal hits keep their arrival order.
  // Most hits of a large result go last or first (hits that tie on score
  // arrive oldest first, and newest first is the usual order): the last
  // and first places are tried alone, the others by halving.
  auto pos = slice_.end();
  if (!slice_.empty() && compare_(*hit, *slice_.back()) < 0) {
    if (slice_.size() == 1 || compare_(*hit, *slice_.front()) < 0) {
      pos = slice_.begin();
    } else {
      // Both ends are already compared, so only the hits between them are searched. With two held
      // the range is empty and the new hit goes between them.
      pos = std::upper_bound(slice_.begin() + 1, slice_.end() - 1, hit, [this](const DocumentMatch* h,
                                                                               const DocumentMatch* held) {
        return compare_(*h, *held) < 0;
      });
    }
  }
  slice_.insert(pos, hit);
  // The hit returned may be the one just added, as when it sorts last in a full list or `size` is
  // 0.
  if (slice_.size() > size) {
    DocumentMatch* out = slice_.back();
    slice_.pop_back();
    return out;
  }
  return nullptr;
}

vesko::Result<DocumentMatchCollection> CollectStoreSlice::Final(std::size_t skip, CollectorFixup fixup) {
  if (slice_.size() <= skip) return DocumentMatchCollection{};
  DocumentMatchCollection out(slice_.begin() + static_cast<std::ptrdiff_t>(skip), slice_.end());
  for (DocumentMatch* hit : out) VESKO_RETURN_IF_ERROR(fixup(hit));
  return out;
}

// ---- three-way heap ----

CollectStoreHeap::CollectStoreHeap(std::size_t capacity, HitCompare compare) : compare_(compare) {
  heap_.reserve(capacity);
}

void CollectStoreHeap::SiftUp(std::size_t i) {
  while (i > 0) {
    // Children 4, 5 and 6 all give parent 1, as (4 - 1) / 3 and (6 - 1) / 3 both round down to 1.
    const std::size_t parent = (i - 1) / 3;
    if (!Greater(i, parent)) break;
    std::swap(heap_[i], heap_[parent]);
    i = parent;
  }
}

void CollectStoreHeap::SiftDown(std::size_t i) {
  const std::size_t n = heap_.size();
  while (true) {
    const std::size_t first = 3 * i + 1;
    if (first >= n) break;
    std::size_t best = first;
    // The last group of children may hold fewer than three.
    const std::size_t last = std::min(first + 3, n);
    for (std::size_t c = first + 1; c < last; ++c) {
      if (Greater(c, best)) best = c;
    }
    if (!Greater(best, i)) break;
    std::swap(heap_[i], heap_[best]);
    i = best;
  }
}

DocumentMatch* CollectStoreHeap::AddNotExceedingSize(DocumentMatch* hit, std::size_t size) {
  heap_.push_back(hit);
  SiftUp(heap_.size() - 1);
  if (heap_.size() <= size) return nullptr;
  DocumentMatch* worst = heap_.front();
  heap_.front() = heap_.back();
  heap_.pop_back();
  // With `size` 0 the added hit was the only one, and nothing is left to sift.
  if (!heap_.empty()) SiftDown(0);
  return worst;
}

vesko::Result<DocumentMatchCollection> CollectStoreHeap::Final(std::size_t skip, CollectorFixup fixup) {
  if (heap_.size() <= skip) return DocumentMatchCollection{};
  // Best first puts the worst hit at the end, not at the top, so no hit may be added after this.
  std::sort(heap_.begin(), heap_.end(),
            [this](const DocumentMatch* a, const DocumentMatch* b) { return compare_(*a, *b) < 0; });
  DocumentMatchCollection out(heap_.begin() + static_cast<std::ptrdiff_t>(skip), heap_.end());
  for (DocumentMatch* hit : out) VESKO_RETURN_IF_ERROR(fixup(hit));
  return out;
}

}  // namespace korvi::search::collector
