#include "korvi/search/collector/store.h"

#include <algorithm>
#include <utility>

namespace korvi::search::collector {

// ---- sorted list ----

CollectStoreSlice::CollectStoreSlice(std::size_t capacity, HitCompare compare) : compare_(compare) {
  slice_.reserve(capacity);
}

DocumentMatch* CollectStoreSlice::AddNotExceedingSize(DocumentMatch* hit, std::size_t size) {
  // After every held hit that sorts before the new one or equal to it, so
  // that equal hits keep their arrival order.
  std::size_t pos = slice_.size();
  while (pos > 0 && compare_(*hit, *slice_[pos - 1]) < 0) --pos;
  slice_.insert(slice_.begin() + static_cast<std::ptrdiff_t>(pos), hit);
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
  if (!heap_.empty()) SiftDown(0);
  return worst;
}

vesko::Result<DocumentMatchCollection> CollectStoreHeap::Final(std::size_t skip, CollectorFixup fixup) {
  if (heap_.size() <= skip) return DocumentMatchCollection{};
  std::sort(heap_.begin(), heap_.end(),
            [this](const DocumentMatch* a, const DocumentMatch* b) { return compare_(*a, *b) < 0; });
  DocumentMatchCollection out(heap_.begin() + static_cast<std::ptrdiff_t>(skip), heap_.end());
  for (DocumentMatch* hit : out) VESKO_RETURN_IF_ERROR(fixup(hit));
  return out;
}

}  // namespace korvi::search::collector
